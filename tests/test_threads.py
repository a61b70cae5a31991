"""Eight threads calling every operation in a mix get exactly what one thread gets.

Every case of the call catalogue that leaves the module's namespace alone runs in each thread,
shuffled differently per thread, with the interpreter switching threads as often as it can; the
catalogue's yielding arguments give up the interpreter lock in the middle of a call, so calls
into the module interleave. Randomised results (key generation, public-key encryption) are
compared after normalising them (a generated pair's shape, the decryption of a block).
"""

import ctypes
import os
import random
import select
import subprocess
import sys
import sysconfig
import threading
import time

import pytest

import Vesperline
from reliability import calls
from reliability import rebinding as rebinding_module
from reliability import shrinking as shrinking_module

THREADS = 8
ROUNDS = 2  # each case per thread; key generation once per thread
REBIND_SECONDS = 2.0
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.fixture(scope="module")
def catalogue(tmp_path_factory):
    return calls.build_cases(str(tmp_path_factory.mktemp("catalogue")))


@pytest.fixture
def fast_switching():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def test_eight_threads_give_the_results_of_one(catalogue, fast_switching):
    cases = [case for case in catalogue if not case.shared_state]
    expected = {case.name: case.outcome() for case in cases}
    start = threading.Barrier(THREADS)
    mismatches, crashes, calls_made = [], [], []

    def worker(seed):
        order = [case for case in cases if case.cost != calls.GENKEY] * ROUNDS
        order += [case for case in cases if case.cost == calls.GENKEY]
        random.Random(seed).shuffle(order)
        try:
            start.wait()
            for case in order:
                got = case.outcome()
                if got != expected[case.name]:
                    mismatches.append((case.name, got, expected[case.name]))
            calls_made.append(len(order))
        except BaseException as error:  # noqa: BLE001 - reported below, not lost in the thread
            crashes.append(repr(error))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not [thread for thread in threads if thread.is_alive()], "a thread did not finish"
    assert crashes == []
    assert mismatches[:10] == []
    assert len(calls_made) == THREADS


def test_rebinding_thread_leaves_no_call_stale_or_torn(fast_switching):
    rebinding = rebinding_module.Rebinding()
    stop = threading.Event()
    crashes = []

    def prober():
        aes = Vesperline.Aes()
        try:
            while not stop.is_set():
                rebinding.probe(aes)
        except BaseException as error:  # noqa: BLE001 - reported below, not lost in the thread
            crashes.append(repr(error))

    def rebinder():
        while not stop.is_set():
            rebinding.rebind()

    threads = [threading.Thread(target=prober) for _ in range(THREADS - 1)]
    threads.append(threading.Thread(target=rebinder))
    try:
        for thread in threads:
            thread.start()
        time.sleep(REBIND_SECONDS)
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=60)
        rebinding.restore()
    assert crashes == []
    assert rebinding.counts["probes"] > 0 and rebinding.counts["rebinds"] > 0
    assert rebinding.faults() == {}, rebinding.counts


# Another extension's watcher on the module namespace that lets another thread run before the
# dict stores a rebinding: that thread's calls run between the change being announced and made.
WATCHER_LETS_A_THREAD_RUN = r"""
import ctypes, gc, threading
import Vesperline

api = ctypes.pythonapi
Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.c_void_p,
                            ctypes.c_void_p)
api.PyDict_AddWatcher.argtypes, api.PyDict_AddWatcher.restype = [Callback], ctypes.c_int
api.PyDict_Watch.argtypes = api.PyDict_Unwatch.argtypes = [ctypes.c_int, ctypes.py_object]
api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]

def other_thread_calls():  # with whichever binding it meets: only the later calls are checked
    Vesperline.__to_algmtype__(3)
    try:
        Vesperline.Aes().encrypt("x", 3, "k" * 16, "")
    except TypeError:
        pass

def watcher(event, namespace, key, value):
    if key and ctypes.cast(key, ctypes.py_object).value in ("AesType", "__to_algmtype__"):
        thread = threading.Thread(target=other_thread_calls)
        thread.start()
        thread.join()
    return 0

callback = Callback(watcher)
watcher_id = api.PyDict_AddWatcher(callback)
namespace = vars(Vesperline)
api.PyDict_Watch(watcher_id, namespace)
original_type, original_selector = Vesperline.AesType, Vesperline.__to_algmtype__
try:
    for round in range(20):
        codes = {name: getattr(original_type, name) for name in dir(original_type)
                 if name.startswith("evp_")}
        Vesperline.AesType = type("AesType", (), codes)
        Vesperline.__to_algmtype__ = lambda t, select=original_selector: select(t)
        gc.collect()  # the bindings just replaced are freed here, unless something holds them
        assert Vesperline.__to_algmtype__(3) == 3
        assert Vesperline.Aes().encrypt("x", 3, "k" * 16, "")
        Vesperline.AesType = type("AesType", (), {name: -1 for name in codes})
        assert Vesperline.__to_algmtype__(3) is None, "a call after the rebind used the old AesType"
finally:
    api.PyDict_Unwatch(watcher_id, namespace)
    api.PyDict_ClearWatcher(watcher_id)
    Vesperline.AesType, Vesperline.__to_algmtype__ = original_type, original_selector
print("ok")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers come with 3.12")
def test_rebinding_while_another_watcher_lets_a_thread_run():
    done = subprocess.run([sys.executable, "-c", WATCHER_LETS_A_THREAD_RUN],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


# A thread reads a FIFO whose writer waits (here: the parent, until the collection is over)
# while the main thread collects garbage, which stops every attached thread.
COLLECT_WHILE_A_READ_WAITS = r"""
import gc, hashlib, sys, threading, time
from Vesperline import hash as vhash

path = sys.argv[1]
digests = []
reader = threading.Thread(target=lambda: digests.append(vhash.md5withfile(path)))
reader.start()
time.sleep(0.2)  # the reader is waiting in its open() by now
start = time.perf_counter()
gc.collect()
print(f"collected in {time.perf_counter() - start:.6f} s", flush=True)
reader.join()
print("digest ok" if digests == [hashlib.md5(b"written").digest()] else digests, flush=True)
"""


@pytest.mark.skipif(not FREE_THREADED,
                    reason="with the GIL a call holds the lock throughout, by contract")
def test_collection_returns_while_another_thread_waits_in_a_file_read(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", COLLECT_WHILE_A_READ_WAITS, str(fifo)],
                             stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([child.stdout], [], [], 30)
        collected = child.stdout.readline() if ready else "(nothing: the collection waits)"
    finally:
        with open(fifo, "wb") as writer:  # lets the reader, and so a waiting collection, go on
            writer.write(b"written")
        rest, _ = child.communicate(timeout=60)
    assert collected.startswith("collected in ") and rest == "digest ok\n", collected + rest
    # Generous: a collection with nothing to wait for takes milliseconds.
    assert float(collected.split()[2]) < 2.0, collected


def shared_callables():
    """Every function and static method that calls go through, with the objects that calls from
    many threads take references to: a static method's wrapper and the function it wraps."""
    found = {"__to_algmtype__": Vesperline.__to_algmtype__}
    for cls in (Vesperline.Aes, Vesperline.Rsa, Vesperline.hash):
        for name, member in vars(cls).items():
            if isinstance(member, staticmethod):
                found[f"{cls.__name__}.{name} (static method)"] = member
                found[f"{cls.__name__}.{name}"] = member.__func__
            elif callable(member) and not name.startswith("__"):
                found[f"{cls.__name__}.{name}"] = member
    assert {"hash.md5", "hash.md5 (static method)", "Aes.encrypt", "Rsa.genkey"} <= set(found)
    return found


@pytest.mark.skipif(not FREE_THREADED, reason="with the GIL a reference count is never shared")
def test_threads_share_no_reference_count_of_the_module_functions():
    # Threads that took references to them in every call would contend for their counts, as
    # they would not for CPython's own module-level functions, and small calls would not scale.
    counted = []
    for name, member in shared_callables().items():
        before = sys.getrefcount(member)
        references = [member] * 100
        if sys.getrefcount(member) != before:
            counted.append(name)
        del references
    assert counted == []


def test_bytearray_shrunk_by_another_thread_is_read_as_one_of_its_states():
    array = shrinking_module.ShrinkingArray()
    stop = threading.Event()
    crashes = []

    def reader():
        aes = Vesperline.Aes()
        try:
            while not stop.is_set():
                array.read(aes)
        except BaseException as error:  # noqa: BLE001 - reported below, not lost in the thread
            crashes.append(repr(error))

    def resizer():
        while not stop.is_set():
            array.resize()

    threads = [threading.Thread(target=reader) for _ in range(THREADS - 1)]
    threads.append(threading.Thread(target=resizer))
    for thread in threads:
        thread.start()
    time.sleep(REBIND_SECONDS)
    stop.set()
    for thread in threads:
        thread.join(timeout=60)
    assert crashes == []
    assert array.counts["reads"] > 0 and array.counts["shrinks"] > 0
    if FREE_THREADED:
        # Every reader holds an export while it copies: shrinks meet it and are refused.
        assert array.counts["refused shrinks"] > 0, array.counts
    if not shrinking_module.RESIZE_RACES_ITS_CHECK:
        assert array.counts["torn reads"] == 0, array.counts
    else:
        print(f"3.13t bytearray, unlocked shrinks: {array.counts}")


class ThreadStateHead(ctypes.Structure):
    """The leading fields of CPython 3.13's PyThreadState, up to the one that says whether the
    thread is attached."""
    _fields_ = [("prev", ctypes.c_void_p), ("next", ctypes.c_void_p),
                ("interp", ctypes.c_void_p), ("eval_breaker", ctypes.c_size_t),
                ("status", ctypes.c_uint), ("whence", ctypes.c_int), ("state", ctypes.c_int)]


THREAD_DETACHED = 0
DETACH_AT_BYTES = 2048  # docs/performance.md: calls of fewer bytes stay attached


def seen_detached(call, seconds):
    """Whether another thread that repeats `call` is ever seen detached in `seconds`."""
    this_thread_state = ctypes.PYFUNCTYPE(ctypes.c_void_p)(("PyThreadState_Get", ctypes.pythonapi))
    states, stop = [], threading.Event()

    def repeat():
        states.append(ThreadStateHead.from_address(this_thread_state()))
        while not stop.is_set():
            call()

    thread = threading.Thread(target=repeat)
    thread.start()
    try:
        while not states:
            time.sleep(0.001)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(states[0].state == THREAD_DETACHED for _ in range(10000)):
                return True
        return False
    finally:
        stop.set()
        thread.join()


@pytest.fixture(scope="module")
def detach_probe():
    if sys.version_info[:2] != (3, 13):
        pytest.fail("the thread-state layout the probe reads is 3.13's")
    # The probe itself: a sleeping thread is detached, a thread running Python code never is.
    assert seen_detached(lambda: time.sleep(0.001), 2.0)
    assert not seen_detached(lambda: None, 0.5)
    return seen_detached


KEY_16, IV_16 = "0123456789abcdef", "fedcba9876543210"


def detaching_calls(size):
    """Each call whose input is `size` bytes (a multiple of 16 for a decryption)."""
    text = "x" * size
    sealed = Vesperline.Aes().encrypt("x" * (size - 1), 0, KEY_16, IV_16)
    assert len(sealed) == size
    return {
        "hash.md5": lambda: Vesperline.hash.md5(text),
        "hash.sha256": lambda: Vesperline.hash.sha256(text),
        "Aes.encrypt": lambda: Vesperline.Aes().encrypt(text, 0, KEY_16, IV_16),
        "Aes.decrypt": lambda: Vesperline.Aes().decrypt(sealed, 0, KEY_16, IV_16),
    }


@pytest.mark.skipif(not FREE_THREADED,
                    reason="with the GIL a call holds the lock throughout, by contract")
@pytest.mark.parametrize("name", ["hash.md5", "hash.sha256", "Aes.encrypt", "Aes.decrypt"])
def test_calls_from_the_detach_size_on_let_the_interpreter_go(detach_probe, name):
    # A collection or any other pause of every thread need not wait for such a call; smaller
    # calls stay attached, where detaching would cost about what they do.
    assert detach_probe(detaching_calls(DETACH_AT_BYTES)[name], 5.0)
    assert not detach_probe(detaching_calls(DETACH_AT_BYTES - 16)[name], 0.5)
