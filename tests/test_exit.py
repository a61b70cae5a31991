"""A process whose threads are inside the module when it exits ends with its own exit status.

Daemon threads loop over one engine's calls while the main thread exits at a random moment.
CPython ends such threads with pthread_exit when they next wake, which can fall inside OpenSSL's
exit cleanup; an ending thread that frees its OpenSSL state then crashed the process. The runs
rotate through the import orders beside the other OpenSSL users of the standard library and of
`cryptography`, since whichever sets OpenSSL up first decides the order of the exit handlers.

On a free-threaded interpreter a call that runs detached (key generation, a file, a large
digest or cipher) goes on inside OpenSSL while the interpreter finalises; OpenSSL's teardown must
wait for it, not tear down under it.

A thread that is ended while it runs Python code the module called (an argument's encode(), a
rebound __to_algmtype__, an AesType whose lookup runs Python) unwinds through the module's own
frames: each of those routes has its own program, and must exit as cleanly.
"""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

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

def genkey():
    while True:
        Rsa.genkey()

# Calls large enough to run with a free-threaded interpreter let go.
large_text = "x" * (1 << 16)
large_sealed = Aes().encrypt(large_text, 0, key, iv)

def large():
    while True:
        hash.sha256(large_text)
        Aes().encrypt(large_text, 0, key, iv)
        Aes().decrypt(large_sealed, 0, key, iv)

work = {{"aes": aes, "rsa": rsa, "file": file_digest, "genkey": genkey,
         "large": large}}[{engine!r}]
# Two key generations hold the lock long enough, where there is one, to keep an exit waiting.
for _ in range(2 if {engine!r} == "genkey" else 8):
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


def failed_exits(programs):
    """Runs each program in its own interpreter, AT_ONCE at a time; (program index, status,
    stderr tail) for every run that did not exit with EXIT_STATUS."""
    def run(program):
        process = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        try:
            _, err = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            _, err = process.communicate()
        return process.returncode, err.decode(errors="replace")[-300:]

    with ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(run, programs))
    return [(index, status, err) for index, (status, err) in enumerate(outcomes)
            if status != EXIT_STATUS]


@pytest.mark.skipif(INTERPRETER_CRASHES_AT_EXIT,
                    reason="CPython 3.10 crashes at exit with daemon threads whatever they call")
@pytest.mark.parametrize("engine", ["aes", "rsa", "file", "genkey", "large"])
def test_daemon_threads_inside_an_engine_at_exit(engine):
    programs = [PROGRAM.format(first=IMPORTS_FIRST[run % len(IMPORTS_FIRST)], engine=engine,
                               status=EXIT_STATUS) for run in range(RUNS)]
    failures = [(IMPORTS_FIRST[run % len(IMPORTS_FIRST)], status, err)
                for run, status, err in failed_exits(programs)]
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


# Every route by which a call runs Python code before it returns. The threads sit in that code
# most of the time, so the exit finds them there.
PYTHON_CODE_PROGRAM = """
import random, sys, threading, time
import Vesperline
from Vesperline import Aes, AesType, Rsa

# The lock changes hands often: the main thread gets it back soon to exit, and the threads are
# stopped at many more points of the code they run.
sys.setswitchinterval(0.0005)

LOOPS = 50

def python_code():
    for _ in range(LOOPS):
        pass

class Raw:
    # The docs' way in for binary keys and data, its encode() doing a little more.
    def __init__(self, data):
        self.data = data
    def encode(self, encoding):
        python_code()
        return self.data

T = AesType.evp_aes_128_cbc
text, key, iv = "attack at dawn", "0123456789abcdef", "fedcba9876543210"
sealed = Aes().encrypt(text, T, key, iv)
pub, pri = {pub!r}, {pri!r}
block = Rsa().pub_encrypt(text, pub)
signed = Rsa().pri_encrypt(text, pri)
{setup}

def work():
    while True:
        {call}

for _ in range(8):
    threading.Thread(target=work, daemon=True).start()
time.sleep(random.uniform(0.0, 0.03))
sys.exit({status})
"""

SELECTOR_SETUP = {
    "rebound": "Vesperline.__to_algmtype__ = lambda t: python_code() or 0",
    "lookup": """
class Lookup:
    def __getattr__(self, name):
        python_code()
        return getattr(AesType, name)
Vesperline.AesType = Lookup()""",
    "int": """
class Code:
    def __int__(self):
        python_code()
        return 0
Vesperline.__to_algmtype__ = {T: Code()}.get""",
}

# An RSA call spends its time in the engine: its encode() runs as long, to be found in as often.
RSA_LOOPS = "LOOPS = 20000"

# name: (set-up, the call each thread repeats)
PYTHON_CODE_ROUTES = {
    "aes encrypt data": ("", "Aes().encrypt(Raw(b'attack at dawn'), T, key, iv)"),
    "aes encrypt key": ("", "Aes().encrypt(text, T, Raw(key.encode()), iv)"),
    "aes encrypt iv": ("", "Aes().encrypt(text, T, key, Raw(iv.encode()))"),
    "aes decrypt key": ("", "Aes().decrypt(sealed, T, Raw(key.encode()), iv)"),
    "aes decrypt iv": ("", "Aes().decrypt(sealed, T, key, Raw(iv.encode()))"),
    "rsa pub_encrypt data": (RSA_LOOPS, "Rsa().pub_encrypt(Raw(b'secret'), pub)"),
    "rsa pub_encrypt key": (RSA_LOOPS, "Rsa().pub_encrypt(text, Raw(pub.encode()))"),
    "rsa pri_encrypt data": (RSA_LOOPS, "Rsa().pri_encrypt(Raw(b'secret'), pri)"),
    "rsa pri_encrypt key": (RSA_LOOPS, "Rsa().pri_encrypt(text, Raw(pri.encode()))"),
    "rsa pub_decrypt key": (RSA_LOOPS, "Rsa().pub_decrypt(signed, Raw(pub.encode()))"),
    "rsa pri_decrypt key": (RSA_LOOPS, "Rsa().pri_decrypt(block, Raw(pri.encode()))"),
    # __to_algmtype__ rebound to Python code, through the call the selector makes.
    "rebound __to_algmtype__": (SELECTOR_SETUP["rebound"], "Aes().encrypt(text, T, key, iv)"),
    # The module's own __to_algmtype__, called straight, looking its variants up on Python code.
    "AesType lookup": (SELECTOR_SETUP["lookup"], "Aes().encrypt(text, T, key, iv)"),
    # A variant that compares itself in Python code.
    "variant __eq__": ("""
class Variant:
    def __eq__(self, other):
        python_code()
        return other == 0""", "Aes().encrypt(text, Variant(), key, iv)"),
    # A cipher code whose __int__ is Python code.
    "code __int__": (SELECTOR_SETUP["int"], "Aes().encrypt(text, T, key, iv)"),
    # A keyword that the binder compares by its Python __eq__.
    "keyword __eq__": ("""
class Name(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        python_code()
        return str.__eq__(self, other)
keywords = {Name("data"): text, "type": T, "key": key, "iv": iv}""",
                       "Aes().encrypt(**keywords)"),
}


@pytest.fixture(scope="module")
def key_pair():
    from Vesperline import Rsa
    pair = Rsa.genkey()
    assert pair is not None
    return pair


@pytest.mark.skipif(INTERPRETER_CRASHES_AT_EXIT,
                    reason="CPython 3.10 crashes at exit with daemon threads whatever they call")
@pytest.mark.parametrize("route", list(PYTHON_CODE_ROUTES))
def test_daemon_threads_in_python_code_a_call_runs_at_exit(route, key_pair):
    setup, call = PYTHON_CODE_ROUTES[route]
    program = PYTHON_CODE_PROGRAM.format(setup=setup, call=call, pub=key_pair[0],
                                         pri=key_pair[1], status=EXIT_STATUS)
    assert failed_exits([program] * RUNS) == []
