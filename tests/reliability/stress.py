"""Thread stress for builds without the GIL: many threads at once on shared instances, every
result compared with the one a single thread got first.

    python -X gil=0 tests/reliability/stress.py [--threads 8] [--seconds 10] [--fresh 20]

For the given time, THREADS workers go round the call catalogue's cases that leave the namespace
alone (success and failure paths of every callable), calls on one shared Aes and one shared Rsa
instance, private-key operations taking their keys in turn from more pairs than the parsed-key
cache holds, and decryptions of a bytearray that another thread keeps resizing between two
ciphertexts under the array's own lock (as 3.14's methods take it), and of one that another
thread shrinks without any lock (as 3.13's methods do; tests/reliability/shrinking.py). Meanwhile one thread
rebinds the module's AesType and __to_algmtype__ to fresh equal objects, and every worker's probe
checks that no call used a binding older than the last finished rebind, nor two bindings of one
name. Then, FRESH times, a new process starts THREADS threads that all make their first call, a
failing one, at the same moment. Exits non-zero on any crash, mismatch or unexpected exception,
and prints the figures.
"""

import argparse
import ctypes
import hashlib
import os
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

import Vesperline
from Vesperline import Aes, AesType, Rsa, hash as vhash

from reliability import calls
from reliability.rebinding import Rebinding
from reliability.shrinking import RESIZE_RACES_ITS_CHECK, ShrinkingArray

# Under ThreadSanitizer on 3.13 the unlocked shrinker is left out: there its storage can be freed
# under a reader that took its export just after the shrink's own check, a race inside 3.13's
# bytearray that TSan rightly reports and no rule could name without hiding the module's own
# copy. The plain stress counts it instead; the locked resizer runs under TSan as everywhere.
SHRINK_UNDER_TSAN_RACES = RESIZE_RACES_ITS_CHECK and "--with-thread-sanitizer" in (
    sysconfig.get_config_var("CONFIG_ARGS") or "")
KEY_PAIRS = 6  # the parsed-key cache holds 4
PLAIN_SHORT = b"short plaintext"
PLAIN_LONG = bytes(range(256)) * 16
KEY, IV = "0123456789abcdef", "fedcba9876543210"
CBC128 = AesType.evp_aes_128_cbc


class Equal:
    """Compares equal to one variant's code, so the selector looks AesType up on every call."""

    def __init__(self, code):
        self.code = code

    def __eq__(self, other):
        return other == self.code

    __hash__ = None


def critical_resizer():
    """A resize that holds the bytearray's own lock, as every bytearray method does from 3.14
    on. 3.13's bytearray takes no lock, so a snapshot there can only be consistent against a
    writer that takes it; ctypes.pythonapi calls keep the thread attached, so the section holds
    while the slice assignment runs."""
    api = ctypes.pythonapi
    if sys.version_info >= (3, 14) or not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return lambda array, content: array.__setitem__(slice(None), content)
    begin, end = api.PyCriticalSection_Begin, api.PyCriticalSection_End
    begin.argtypes, begin.restype = [ctypes.c_void_p, ctypes.py_object], None
    end.argtypes, end.restype = [ctypes.c_void_p], None

    def resize(array, content):
        section = ctypes.create_string_buffer(64)  # a PyCriticalSection is two pointers
        begin(section, array)
        try:
            array[:] = content
        finally:
            end(section)

    return resize


def scenario_tasks(catalogue):
    aes, rsa = Aes(), Rsa()
    pairs = [Rsa.genkey() for _ in range(KEY_PAIRS)]
    tasks = []  # (name, call, expected outcome)

    def add(name, call):
        tasks.append((name, call, outcome(call)))

    for case in catalogue:
        if not case.shared_state and case.cost != calls.GENKEY:
            tasks.append((case.name, case.outcome, ("ok", case.outcome())))
    for code in range(6):
        key = calls.KEYS[calls.KEY_BYTES[code]]
        sealed = aes.encrypt("shared instance", code, key, IV)
        add(f"shared Aes encrypt {code}", lambda c=code, k=key: aes.encrypt("shared instance", c, k, IV))
        add(f"shared Aes decrypt {code}", lambda c=code, k=key, s=sealed: aes.decrypt(s, c, k, IV))
        add(f"shared Aes selector {code}",
            lambda c=code, k=key: aes.encrypt("selector", Equal(c), k, IV))
        add(f"shared Aes bad padding {code}",
            lambda c=code, k=key, s=sealed: aes.decrypt(s[:-16] + bytes(16), c, k, IV))
    for index, (public, private) in enumerate(pairs):
        block = rsa.pub_encrypt(f"pair {index}", public)
        signed = rsa.pri_encrypt(f"signed {index}", private)
        add(f"shared Rsa pri_decrypt pair {index}", lambda b=block, p=private: rsa.pri_decrypt(b, p))
        add(f"shared Rsa pri_encrypt pair {index}",
            lambda i=index, p=private: rsa.pri_encrypt(f"signed {i}", p))
        add(f"shared Rsa pub_decrypt pair {index}", lambda s=signed, p=public: rsa.pub_decrypt(s, p))
        add(f"shared Rsa wrong key pair {index}",
            lambda b=block, p=pairs[(index + 1) % KEY_PAIRS][1]: rsa.pri_decrypt(b, p))
    add("shared Rsa broken key", lambda: rsa.pri_decrypt(b"\0" * 256, "-----BEGIN RSA PRIVATE KEY-----"))
    for text in ("", "abc", "x" * 5000):
        tasks.append((f"md5 {len(text)}", lambda t=text: vhash.md5(t),
                      ("ok", hashlib.md5(text.encode()).digest())))
        tasks.append((f"sha256 {len(text)}", lambda t=text: vhash.sha256(t),
                      ("ok", hashlib.sha256(text.encode()).digest())))
    return tasks


def outcome(call):
    try:
        return ("ok", call())
    except Exception as error:  # noqa: BLE001 - the outcome is compared, type and message
        return (type(error).__name__, str(error))


def run_shared(threads, seconds):
    catalogue = calls.build_cases(tempfile.mkdtemp(prefix="vesperline-stress-"))
    tasks = scenario_tasks(catalogue)
    aes = Aes()
    short_sealed = aes.encrypt(PLAIN_SHORT.decode(), CBC128, KEY, IV)
    long_sealed = aes.encrypt(PLAIN_LONG.decode("latin-1"), CBC128, KEY, IV)
    long_plain = PLAIN_LONG.decode("latin-1").encode()
    array = bytearray(short_sealed)
    resize = critical_resizer()
    stop = threading.Event()
    start = threading.Barrier(threads + 3)
    counts = {"calls": 0, "bytearray decryptions": 0, "resizes": 0}
    shrinking = ShrinkingArray()
    rebinding = Rebinding()
    problems = []
    lock = threading.Lock()

    def worker(seed):
        done = torn = 0
        bad = []
        start.wait()
        index = seed
        while not stop.is_set():
            name, call, expected = tasks[index % len(tasks)]
            index += 7
            got = outcome(call)
            if got != expected:
                bad.append((name, got, expected))
            done += 1
            result = outcome(lambda: aes.decrypt(array, CBC128, KEY, IV))
            if result not in (("ok", PLAIN_SHORT), ("ok", long_plain)):
                bad.append(("bytearray decrypt", result[0], result[1][:40]))
            torn += 1
            rebinding.probe(aes)
            shrinking.read(aes)
        with lock:
            counts["calls"] += done
            counts["bytearray decryptions"] += torn
            problems.extend(bad[:5])

    def resizer():
        start.wait()
        flips = 0
        while not stop.is_set():
            resize(array, long_sealed if flips % 2 == 0 else short_sealed)
            flips += 1
        counts["resizes"] = flips

    def shrinker():
        start.wait()
        while not stop.is_set() and not SHRINK_UNDER_TSAN_RACES:
            shrinking.resize()

    def rebinder():
        start.wait()
        while not stop.is_set():
            rebinding.rebind()

    workers = [threading.Thread(target=worker, args=(seed,)) for seed in range(threads)]
    helpers = [threading.Thread(target=resizer), threading.Thread(target=rebinder),
               threading.Thread(target=shrinker)]
    for thread in workers + helpers:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in workers + helpers:
        thread.join(timeout=120)
    if any(thread.is_alive() for thread in workers + helpers):
        problems.append(("a thread did not finish", None, None))
    rebinding.restore()  # once no probe runs, or the probes would see it as a stale binding
    counts.update(rebinding.counts)
    counts.update(shrinking.counts)
    problems.extend(("rebinding", name, count) for name, count in rebinding.faults().items())
    if shrinking.counts["torn reads"] and not RESIZE_RACES_ITS_CHECK:
        problems.append(("shrunk bytearray", "torn reads", shrinking.counts["torn reads"]))
    return len(tasks), counts, problems


FIRST_ERRORS = r"""
import sys, threading
from Vesperline import Aes, Rsa
threads = int(sys.argv[1])
start = threading.Barrier(threads)
results = [None] * threads
def first(index):
    aes, rsa = Aes(), Rsa()
    start.wait()
    got = []
    for call in (lambda: rsa.pri_decrypt(b"\0" * 256, "not a key"),
                 lambda: aes.decrypt(b"\0" * 16, 0, "0123456789abcdef", "fedcba9876543210"),
                 lambda: aes.encrypt("x", 0, "short", "fedcba9876543210")):
        try:
            call()
            got.append(("ok",))
        except Exception as error:
            got.append((type(error).__name__, str(error)))
    got.append(aes.decrypt(aes.encrypt("after", 0, "0123456789abcdef", "fedcba9876543210"),
                           0, "0123456789abcdef", "fedcba9876543210"))
    results[index] = got
workers = [threading.Thread(target=first, args=(i,)) for i in range(threads)]
for w in workers: w.start()
for w in workers: w.join()
print(repr(results))
"""


def run_first_errors(threads, processes):
    expected = [("RuntimeError", "failed to load private key."),
                ("RuntimeError", "decryption failed"),
                ("RuntimeError", "key loading failed, please check the key length"),
                b"after"]
    problems = []
    for _ in range(processes):
        done = subprocess.run([sys.executable, "-c", FIRST_ERRORS, str(threads)],
                              capture_output=True, text=True, timeout=120, env=os.environ)
        if done.returncode != 0:
            problems.append(("fresh process", done.returncode, done.stderr[-400:]))
            continue
        for got in eval(done.stdout):  # noqa: S307 - our own child's repr of plain values
            if got != expected:
                problems.append(("first errors", got, expected))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--fresh", type=int, default=20)
    args = parser.parse_args()
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print(f"python {sys.version.split()[0]}, GIL {'on' if gil else 'off'}, {args.threads} threads")
    t0 = time.monotonic()
    task_count, counts, problems = run_shared(args.threads, args.seconds)
    print(f"shared: {task_count} distinct calls for {args.seconds:g}s: "
          + ", ".join(f"{value} {name}" for name, value in counts.items()))
    problems += run_first_errors(args.threads, args.fresh)
    print(f"first errors: {args.fresh} fresh processes x {args.threads} threads at one moment")
    print(f"{len(problems)} problems in {time.monotonic() - t0:.1f}s")
    for problem in problems[:20]:
        print("  ", problem)
    if gil and sysconfig.get_config_var("Py_GIL_DISABLED"):
        print("the GIL is on in a free-threaded build: the module turned it back on?")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
