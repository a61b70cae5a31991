"""A process whose threads are inside the module when it exits ends with its own exit status.

Daemon threads loop over one engine's calls while the main thread exits at a random moment.
CPython ends such threads with pthread_exit when they next wake, which can fall inside OpenSSL's
exit cleanup; an ending thread that frees its OpenSSL state then crashed the process. The runs
rotate through the import orders beside the other OpenSSL users of the standard library and of
`cryptography`, since whichever sets OpenSSL up first decides the order of the exit handlers.
"""

import subprocess
import sys

import pytest

from conftest import HAVE_CRYPTOGRAPHY

RUNS = 30
AT_ONCE = 6
EXIT_STATUS = 7

PROGRAM = """
import random, sys, threading, time
{first}
from Vesperline import Aes, Rsa, hash

key, iv = "0123456789abcdef", "fedcba9876543210"
sealed = Aes().encrypt("x" * 40, 0, key, iv)
pub, pri = Rsa.genkey() if {engine!r} == "rsa" else (None, None)

def aes():
    while True:
        Aes().decrypt(sealed, 0, key, iv)

def rsa():
    block = Rsa().pub_encrypt("secret", pub)
    while True:
        Rsa().pub_encrypt("secret", pub)
        Rsa().pri_decrypt(block, pri)

def file_digest():
    while True:
        hash.md5withfile(sys.executable)

work = {{"aes": aes, "rsa": rsa, "file": file_digest}}[{engine!r}]
for _ in range(8):
    threading.Thread(target=work, daemon=True).start()
time.sleep(random.uniform(0.0, 0.03))
sys.exit({status})
"""

# cryptography's order is left out where it has no wheel (free-threaded 3.13).
IMPORTS_FIRST = ["", "import ssl", "import hashlib; hashlib.sha256(b'')"] + (
    ["from cryptography.hazmat.primitives import hashes"] if HAVE_CRYPTOGRAPHY else [])


# CPython 3.10 itself can crash here: a daemon thread woken in take_gil after finalisation reads
# the freed interpreter state (the same program with hashlib in the threads crashes as often).
INTERPRETER_CRASHES_AT_EXIT = sys.version_info[:2] == (3, 10)


@pytest.mark.skipif(INTERPRETER_CRASHES_AT_EXIT,
                    reason="CPython 3.10 crashes at exit with daemon threads whatever they call")
@pytest.mark.parametrize("engine", ["aes", "rsa", "file"])
def test_daemon_threads_inside_an_engine_at_exit(engine):
    programs = [PROGRAM.format(first=IMPORTS_FIRST[run % len(IMPORTS_FIRST)], engine=engine,
                               status=EXIT_STATUS) for run in range(RUNS)]
    failures = []
    for start in range(0, RUNS, AT_ONCE):
        batch = [subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
                 for program in programs[start:start + AT_ONCE]]
        for run, process in enumerate(batch, start):
            try:
                _, err = process.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                _, err = process.communicate()
            if process.returncode != EXIT_STATUS:
                failures.append((IMPORTS_FIRST[run % len(IMPORTS_FIRST)], process.returncode,
                                 err.decode(errors="replace")[-300:]))
    assert failures == []
