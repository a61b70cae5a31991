"""A process whose threads are inside the module when it exits ends with its own exit status.

Daemon threads loop over one engine's calls while the main thread exits at a random moment.
CPython 3.9 to 3.13 end such threads with pthread_exit when they next wake, which can fall inside
OpenSSL's exit cleanup; an ending thread that frees its OpenSSL state then crashed the process.
The runs rotate through the import orders beside the other OpenSSL users of the standard library
and of `cryptography`, since whichever sets OpenSSL up first decides the order of the exit
handlers.

On a free-threaded interpreter a call that runs detached (key generation, a file, a large
digest or cipher) goes on inside OpenSSL while the interpreter finalises; OpenSSL's teardown must
wait for it, not tear down under it.

A thread that is ended while it runs Python code the module called (an argument's encode(), a
rebound __to_algmtype__, an AesType whose lookup runs Python) unwinds through the module's own
frames: each of those routes has its own program, and must exit as cleanly.

From 3.14 CPython ends none of these threads: one that wakes once the interpreter is finalising
hangs until the process is gone, so no thread ends during the exit and no unwind runs through the
module's frames. Every run checks what must hold on every interpreter: the process exits with its
own status, and does not hang. Each program also counts the threads that ended by the time it is
gone, which from 3.14 on must be none. Before 3.14 the count depends on the release and on where
the exit finds the threads, and is not checked: in six runs each of the three engine loops and
three of the Python-code routes, 3.8 ended none, 3.11 all in nearly every run of the routes and
one thread in the eighteen runs of the engine loops, 3.9, 3.12 and 3.13 some in most runs, and
3.13t few (there a thread in detached engine work waits, by the module's choice).
"""

import os
import re
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor

import pytest

import Vesperline
from conftest import HAVE_CRYPTOGRAPHY, build_embedding_program, build_shared_library

RUNS = 30
EXIT_STATUS = 7
PATIENCE = 60  # seconds a program may take before it counts as hung
THREADS = 8  # daemon threads in each program
# Two key generations hold the lock long enough, where there is one, to keep an exit waiting.
THREADS_OF_ENGINE = {"genkey": 2}

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# From 3.14 CPython leaves a daemon thread that wakes during finalisation hanging until the
# process is gone, where 3.9 to 3.13 may end it (pthread_exit).
DAEMON_THREADS_HANG_AT_EXIT = sys.version_info >= (3, 14)

# Programs run side by side, as many as the CPUs this process may use can keep busy: with the
# GIL a program's threads take turns on about one CPU, without it each of them takes one. More
# would only wait for each other.
AT_ONCE = max(1, len(os.sched_getaffinity(0)) // (THREADS if FREE_THREADED else 1))

# Loaded by every program: a thread that calls count_its_end() sets a thread key whose destructor
# runs when the thread ends, also by pthread_exit; the library's destructor, which runs after
# every exit handler, writes how many did.
CENSUS_LIBRARY = r"""
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

static pthread_key_t key;
static atomic_int ended;

static void count(void* unused) {
    (void)unused;
    atomic_fetch_add(&ended, 1);
}

void count_its_end(void) { pthread_setspecific(key, &key); }

__attribute__((constructor)) static void start(void) { pthread_key_create(&key, count); }
__attribute__((destructor)) static void report(void) {
    dprintf(2, "threads ended: %d\n", atomic_load(&ended));
}
"""
ENDED = re.compile(r"^threads ended: (\d+)$", re.MULTILINE)

# The end of every program, after it has defined call(): THREADS daemon threads call it over and
# over, and the main thread exits at a random moment after letting them go. They are all started
# before any of them calls: a thread started while its siblings call is slow to start (on 3.13t
# pinned to 2 CPUs, eight threads that each called as soon as it started took 3.7 s to start,
# against 2 ms). The exit may still come before a thread's first call, or during it.
EXIT_AMID_CALLS = """
census = ctypes.CDLL({census!r})
go = threading.Event()

def thread():
    census.count_its_end()
    go.wait()
    while True:
        call()

for _ in range({threads}):
    threading.Thread(target=thread, daemon=True).start()
go.set()
time.sleep(random.uniform(0.0, 0.03))
sys.exit({status})
"""

PROGRAM = """
import ctypes, random, sys, threading, time
{first}
from Vesperline import Aes, Rsa, hash

key, iv = "0123456789abcdef", "fedcba9876543210"
sealed = Aes().encrypt("x" * 40, 0, key, iv)
pub, pri = Rsa.genkey() if {engine!r} == "rsa" else (None, None)
block = Rsa().pub_encrypt("secret", pub) if pub else None

def aes():
    Aes().decrypt(sealed, 0, key, iv)

def rsa():
    Rsa().pub_encrypt("secret", pub)
    Rsa().pri_decrypt(block, pri)

def file_digest():
    hash.md5withfile(sys.executable)

def genkey():
    Rsa.genkey()

# Calls large enough to run with a free-threaded interpreter let go.
large_text = "x" * (1 << 16)
large_sealed = Aes().encrypt(large_text, 0, key, iv)

def large():
    hash.sha256(large_text)
    Aes().encrypt(large_text, 0, key, iv)
    Aes().decrypt(large_sealed, 0, key, iv)

call = {{"aes": aes, "rsa": rsa, "file": file_digest, "genkey": genkey,
         "large": large}}[{engine!r}]
"""

# cryptography's order is left out where it has no wheel (free-threaded 3.13).
IMPORTS_FIRST = ["", "import ssl", "import hashlib; hashlib.sha256(b'')"] + (
    ["from cryptography.hazmat.primitives import hashes"] if HAVE_CRYPTOGRAPHY else [])


# CPython 3.10 itself can crash here: a daemon thread woken in take_gil after finalisation reads
# the freed interpreter state (the same program with hashlib in the threads crashes as often).
INTERPRETER_CRASHES_AT_EXIT = sys.version_info[:2] == (3, 10)


@pytest.fixture(scope="module")
def census(tmp_path_factory):
    return build_shared_library(CENSUS_LIBRARY, tmp_path_factory.mktemp("census"))


def run_at_exit(program, census, threads=THREADS):
    """program, which defines call(), with EXIT_AMID_CALLS after it."""
    return program + EXIT_AMID_CALLS.format(census=str(census), threads=threads,
                                            status=EXIT_STATUS)


def assert_exits(runs):
    """Runs each (label, program) in its own interpreter, AT_ONCE at a time. Every run must exit
    with EXIT_STATUS within PATIENCE, and from 3.14 on end none of its threads."""
    def run(program):
        process = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        try:
            _, err = process.communicate(timeout=PATIENCE)
            status = process.returncode
        except subprocess.TimeoutExpired:
            process.kill()
            _, err = process.communicate()
            status = "hung"
        err = err.decode(errors="replace")
        ended = ENDED.findall(err)
        return status, int(ended[-1]) if ended else None, err[-300:]

    with ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(run, [program for _, program in runs]))
    assert [(label, status, err) for (label, _), (status, ended, err) in zip(runs, outcomes)
            if status != EXIT_STATUS or ended is None] == []
    if DAEMON_THREADS_HANG_AT_EXIT:
        assert [ended for _, ended, _ in outcomes] == [0] * len(runs), \
            "a daemon thread ended during the exit"


@pytest.mark.skipif(INTERPRETER_CRASHES_AT_EXIT,
                    reason="CPython 3.10 crashes at exit with daemon threads whatever they call")
@pytest.mark.parametrize("engine", ["aes", "rsa", "file", "genkey", "large"])
def test_daemon_threads_inside_an_engine_at_exit(engine, census):
    firsts = [IMPORTS_FIRST[run % len(IMPORTS_FIRST)] for run in range(RUNS)]
    threads = THREADS_OF_ENGINE.get(engine, THREADS)
    assert_exits([(first, run_at_exit(PROGRAM.format(first=first, engine=engine), census,
                                      threads)) for first in firsts])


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
import ctypes, random, sys, threading, time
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

def call():
    {call}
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
def test_daemon_threads_in_python_code_a_call_runs_at_exit(route, key_pair, census):
    setup, call = PYTHON_CODE_ROUTES[route]
    program = PYTHON_CODE_PROGRAM.format(setup=setup, call=call, pub=key_pair[0],
                                         pri=key_pair[1])
    assert_exits([(route, run_at_exit(program, census))] * RUNS)
