"""A process whose threads are inside the module when it exits ends with its own exit status.

Daemon threads loop over one engine's calls while the main thread exits at a random moment.
CPython ends such threads with pthread_exit when they next wake, which can fall inside OpenSSL's
exit cleanup; an ending thread that frees its OpenSSL state then crashed the process. The runs
rotate through the import orders beside the other OpenSSL users of the standard library and of
`cryptography`, since whichever sets OpenSSL up first decides the order of the exit handlers.
"""

import os
import subprocess
import sys

import pytest

import Vesperline
from conftest import HAVE_CRYPTOGRAPHY, build_embedding_program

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


# A host thread of an embedding program uses the module, then waits; an exit handler that the
# program registered before the interpreter set anything up ends it and joins it, so the thread
# ends after every exit handler that the interpreter, OpenSSL and the module registered. The
# import before the module's decides who sets OpenSSL up first, and with it the order of those
# handlers. The thread must end and the process exit with its own status.
JOINED_AT_EXIT_PROGRAM = r"""
#include <Python.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <unistd.h>

static pthread_t worker;
static sem_t used, may_end;

static void* work(void* unused) {
    (void)unused;
    PyGILState_STATE gil = PyGILState_Ensure();
    int failed = PyRun_SimpleString(
        "from Vesperline import Aes, AesType, hash\n"
        "Aes().encrypt('abc', AesType.evp_aes_128_cbc, 'k' * 16, 'i' * 16)\n"
        "hash.md5('abc')\n");
    PyGILState_Release(gil);
    sem_post(&used);
    sem_wait(&may_end);
    return failed ? (void*)1 : NULL;
}

static void end_worker(void) {
    void* failed = NULL;
    sem_post(&may_end);
    pthread_join(worker, &failed);
    printf("joined%s\n", failed ? ", its calls failed" : "");
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    sem_init(&used, 0, 0);
    sem_init(&may_end, 0, 0);
    atexit(end_worker);
    Py_InitializeEx(0);
    if (PyRun_SimpleString(argv[1]) != 0) {
        return 3;
    }
    PyThreadState* main_thread = PyEval_SaveThread();
    pthread_create(&worker, NULL, work, NULL);
    sem_wait(&used);
    PyEval_RestoreThread(main_thread);
    if (Py_FinalizeEx() < 0) {
        return 4;
    }
    return 7;
}
"""

JOINED_AT_EXIT_RUNS = 5


@pytest.fixture(scope="module")
def joined_at_exit_program(tmp_path_factory):
    return build_embedding_program(JOINED_AT_EXIT_PROGRAM, tmp_path_factory.mktemp("exit"))


@pytest.mark.parametrize("first", ["", "import hashlib; hashlib.sha256(b'')", "import ssl"],
                         ids=["module first", "hashlib first", "ssl first"])
def test_a_host_thread_joined_at_exit_ends(joined_at_exit_program, first):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(Vesperline.__file__),
               PYTHONHOME=sys.base_prefix)
    outcomes = []
    for _ in range(JOINED_AT_EXIT_RUNS):
        try:
            completed = subprocess.run([str(joined_at_exit_program), first], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       universal_newlines=True, timeout=30)
            outcomes.append((completed.returncode, completed.stdout, completed.stderr[-300:]))
        except subprocess.TimeoutExpired:
            outcomes.append(("hung", "", ""))
    assert outcomes == [(EXIT_STATUS, "joined\n", "")] * JOINED_AT_EXIT_RUNS
