// The end of the module's .init and .fini functions begun in init_section_begin.cpp: linked
// after every library, so that all their fragments lie between the two. The build asks for
// vesperline_init_section_end, which is what makes the linker take this file in.
#if defined(__x86_64__)
#define VESPERLINE_FRAME_EPILOGUE "    pop %rax\n    ret\n"
#elif defined(__aarch64__)
#define VESPERLINE_FRAME_EPILOGUE "    ldp x29, x30, [sp], #16\n    ret\n"
#else
#error "no .init epilogue for this architecture"
#endif

asm(".globl vesperline_init_section_end\n"
    ".hidden vesperline_init_section_end\n"
    ".section .init,\"ax\",@progbits\n"
    "vesperline_init_section_end:\n" VESPERLINE_FRAME_EPILOGUE
    ".section .fini,\"ax\",@progbits\n" VESPERLINE_FRAME_EPILOGUE
    ".text\n");
