"""Harnesses that drive every public callable at scale: the call catalogue shared by the leak,
memory and thread checks, the valgrind loop and the argument fuzzer. Nothing here is collected
by the normal pytest run; tests/test_memory.py and tests/test_threads.py use the catalogue."""
