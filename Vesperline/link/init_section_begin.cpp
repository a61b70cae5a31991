// The start of the module's .init function, linked first of all objects when libcrypto goes into
// the module (the wheels' route). A static library's load-time code can be a fragment of .init:
// OpenSSL's x86-64 CPU detection is one `call OPENSSL_cpuid_setup`. The C library's crti.o and
// crtn.o wrap those fragments into a function, `_init`, that the dynamic loader runs through
// DT_INIT; a linker that makes a shared module without them (zig's) leaves the fragments
// unreachable, and OpenSSL then runs its generic code until something initialises it. This file
// and init_section_end.cpp are that wrapper, so every fragment runs when the module is loaded.
// Nothing here may be compiled into a module whose libcrypto is a shared library of the system.
#if defined(__x86_64__)
// Keeps the stack 16-byte aligned for the calls the fragments make.
#define VESPERLINE_FRAME_PROLOGUE "    push %rax\n"
#elif defined(__aarch64__)
#define VESPERLINE_FRAME_PROLOGUE "    stp x29, x30, [sp, #-16]!\n    mov x29, sp\n"
#else
#error "no .init prologue for this architecture"
#endif

#define VESPERLINE_FRAME_START(section, name) \
    ".section " section ",\"ax\",@progbits\n" \
    ".globl " name "\n" \
    ".hidden " name "\n" \
    ".type " name ",@function\n" \
    name ":\n" VESPERLINE_FRAME_PROLOGUE

asm(VESPERLINE_FRAME_START(".init", "_init")
    VESPERLINE_FRAME_START(".fini", "_fini")
    ".text\n");
