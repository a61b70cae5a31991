"""Every call leaves OpenSSL's per-thread error queue as it found it, and decides nothing by it.

Built from source, the module shares the system's libcrypto, and so the queue, with everything
else in the process that uses it (ssl, hashlib, other extensions): a reason left behind by one of
our failed calls would be read by the next of them as its own, and an error another user left
queued must neither change our result nor be lost. The call catalogue drives every public
callable down each of its paths; after every call the calling thread's queue is checked through
that very libcrypto.

A wheel computes with its own static libcrypto, whose queue nothing outside the module can reach
(libcrypto_route.py): there the same tests check the queue of the process's shared libcrypto,
the one ssl uses, which must come through every call untouched; the module's own queue is
checked by the source-build stages.
"""

import ctypes
import os
import subprocess
import sys

import pytest

import Vesperline
import libcrypto_route
from reliability import calls

_libcrypto = libcrypto_route.shared_libcrypto()
_libcrypto.ERR_peek_error.restype = ctypes.c_ulong
_libcrypto.ERR_get_error.restype = ctypes.c_ulong
_libcrypto.ERR_new.restype = None
_libcrypto.ERR_set_debug.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p]
_libcrypto.ERR_set_error.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
_libcrypto.ERR_get_error_all.restype = ctypes.c_ulong
_libcrypto.ERR_get_error_all.argtypes = [ctypes.POINTER(ctypes.c_char_p),
                                         ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_char_p),
                                         ctypes.POINTER(ctypes.c_char_p),
                                         ctypes.POINTER(ctypes.c_int)]

# OpenSSL's queue is a ring of 16 slots, one always free.
QUEUE_CAPACITY = 15


def _queued_errors():
    """Drains the queue; the packed codes it held, oldest first."""
    codes = []
    while (code := _libcrypto.ERR_get_error()) != 0:
        codes.append(code)
    return codes


def _queue_own_error(reason, text=None):
    """Puts an error of a library code nobody else uses on the queue, as another user would."""
    _libcrypto.ERR_new()
    _libcrypto.ERR_set_debug(b"test_error_queue.py", reason, b"queue_own_error")
    _libcrypto.ERR_set_error(128, reason, text)  # ERR_LIB_USER


def _drain_whole():
    """Drains the queue; every entry whole (code, file, line, function, text), oldest first."""
    entries = []
    while True:
        file, func, data = ctypes.c_char_p(), ctypes.c_char_p(), ctypes.c_char_p()
        line, flags = ctypes.c_int(), ctypes.c_int()
        code = _libcrypto.ERR_get_error_all(ctypes.byref(file), ctypes.byref(line),
                                            ctypes.byref(func), ctypes.byref(data),
                                            ctypes.byref(flags))
        if code == 0:
            return entries
        entries.append((code, file.value, line.value, func.value, data.value))


def _queue_many(count):
    for reason in range(1, count + 1):
        _queue_own_error(reason, b"left by the caller %d" % reason)


@pytest.fixture(scope="module")
def catalogue(tmp_path_factory):
    return calls.build_cases(str(tmp_path_factory.mktemp("catalogue")))


def test_the_catalogue_reaches_the_engines_failures(catalogue):
    # The paths that matter are the engines' refusals; the catalogue must still hold them.
    engine_failures = [case for case in catalogue if isinstance(case.expect, calls.Raises)
                       and case.expect.exc_type is RuntimeError]
    targets = {case.target for case in engine_failures}
    assert {"Aes.encrypt", "Aes.decrypt", "Rsa.pub_encrypt", "Rsa.pri_encrypt",
            "Rsa.pub_decrypt", "Rsa.pri_decrypt", "hash.md5withfile"} <= targets


def test_no_call_leaves_an_error_on_the_queue(catalogue):
    _queued_errors()
    left = {}
    for case in catalogue:
        case.outcome()
        codes = _queued_errors()
        if codes:
            left[case.name] = [hex(code) for code in codes]
    assert left == {}


@pytest.mark.parametrize("label", [
    "Rsa.pri_decrypt[garbage-key]", "Rsa.pub_decrypt[not-signed-block]",
    "Rsa.pub_encrypt[246-bytes]", "Aes.decrypt[bad-padding]", "Aes.encrypt[short-iv]",
    "hash.md5withfile[missing-file]", "Rsa.pub_encrypt[ok]", "Aes.encrypt[empty]"])
def test_an_error_queued_before_a_failing_call_is_kept(catalogue, label):
    by_name = {case.name: case for case in catalogue}
    case = by_name[label]
    _queued_errors()
    _queue_own_error(7)
    case.outcome()
    codes = _queued_errors()
    assert len(codes) == 1 and (codes[0] & 0x7FFFFF) == 7 and (codes[0] >> 23) & 0xFF == 128


@pytest.mark.parametrize("queued", [12, 14, QUEUE_CAPACITY])
def test_the_callers_errors_survive_every_call_whole(catalogue, queued):
    # The call's own errors would push the caller's oldest out of the ring; each must come back
    # with its text, file, line and function, on success as on failure.
    _queued_errors()
    _queue_many(queued)
    expected = _drain_whole()
    assert len(expected) == queued
    changed = {}
    for case in catalogue:
        _queue_many(queued)
        case.outcome()
        got = _drain_whole()
        if got != expected:
            changed[case.name] = len(got)
    assert changed == {}


@pytest.mark.parametrize("label", [
    "Aes.decrypt[code-0]", "Rsa.pub_encrypt[ok]", "Rsa.pri_encrypt[ok]", "Rsa.pub_decrypt[ok]",
    "Rsa.pri_decrypt[ok]", "Aes.decrypt[bad-padding]", "Rsa.pri_decrypt[garbage-key]"])
@pytest.mark.parametrize("marked_before", [1, 2], ids=["mark-on-newest", "mark-below-newest"])
def test_a_callers_mark_around_a_call_still_bounds_its_pop(catalogue, label, marked_before):
    # The caller marks its queue, calls us, and pops back to its mark: the pop must stop at that
    # mark, not beyond it (a mark left or lost by the call would move where it stops).
    case = {case.name: case for case in catalogue}[label]
    _queued_errors()
    _queue_own_error(1)
    _queue_own_error(2)
    if marked_before == 2:
        _libcrypto.ERR_set_mark()
        _queue_own_error(3)
    else:
        _queue_own_error(3)
        _libcrypto.ERR_set_mark()
    _queue_own_error(4)
    case.outcome()
    assert _libcrypto.ERR_pop_to_mark() == 1
    reasons = [code & 0x7FFFFF for code in _queued_errors()]
    assert reasons == ([1, 2, 3] if marked_before == 1 else [1, 2])


_libcrypto.ERR_peek_last_error_all.restype = ctypes.c_ulong
_libcrypto.ERR_peek_last_error_all.argtypes = _libcrypto.ERR_get_error_all.argtypes

# Where the caller's marks stand, by the index of the entry they sit on (oldest is 0).
MARK_PATTERNS = {
    "no-marks": lambda count: {},
    "mark-on-newest": lambda count: {count - 1: 1},
    "marks-throughout": lambda count: {i: 1 + i % 2 for i in [0, *range(3, count, 4)]},
}
QUEUE_SHAPES = [(0, "no-marks")] + [(count, pattern) for count in (1, 12, 14, QUEUE_CAPACITY)
                                    for pattern in MARK_PATTERNS]


def _queue_shape(count, pattern):
    marks = MARK_PATTERNS[pattern](count)
    for i in range(count):
        _queue_own_error(i + 1, b"left by the caller %d" % (i + 1))
        for _ in range(marks.get(i, 0)):
            assert _libcrypto.ERR_set_mark() == 1


def _pop_to_each_mark():
    """Drains the queue one ERR_pop_to_mark at a time: before each pop the newest entry whole,
    and whether the pop found a mark. That sequence shows every mark and how many sit there."""
    steps = []
    while True:
        file, func, data = ctypes.c_char_p(), ctypes.c_char_p(), ctypes.c_char_p()
        line, flags = ctypes.c_int(), ctypes.c_int()
        code = _libcrypto.ERR_peek_last_error_all(ctypes.byref(file), ctypes.byref(line),
                                                  ctypes.byref(func), ctypes.byref(data),
                                                  ctypes.byref(flags))
        newest = (code, file.value, line.value, func.value, data.value)  # before the pop frees it
        found = _libcrypto.ERR_pop_to_mark()
        steps.append(newest + (found,))
        if not found:
            return steps


@pytest.mark.parametrize("count, pattern", QUEUE_SHAPES,
                         ids=[f"{count}-{pattern}" for count, pattern in QUEUE_SHAPES])
def test_the_callers_queue_comes_back_with_its_marks(catalogue, count, pattern):
    # Each entry whole, each mark where it stood and as many times, after success and failure.
    by_name = {case.name: case for case in catalogue}
    labels = ["Aes.encrypt[empty]", "Aes.encrypt[short-iv]", "Aes.decrypt[code-0]",
              "Aes.decrypt[bad-padding]", "Rsa.pub_encrypt[ok]", "Rsa.pri_decrypt[ok]",
              "Rsa.pri_decrypt[garbage-key]", "Rsa.pub_decrypt[not-signed-block]",
              "hash.md5withfile[missing-file]"]
    _queued_errors()
    _queue_shape(count, pattern)
    entries = _drain_whole()
    _queue_shape(count, pattern)
    marks = _pop_to_each_mark()
    assert len(entries) == count
    changed = {}
    for label in labels:
        _queue_shape(count, pattern)
        by_name[label].outcome()
        got_entries = _drain_whole()
        _queue_shape(count, pattern)
        by_name[label].outcome()
        got_marks = _pop_to_each_mark()
        if (got_entries, got_marks) != (entries, marks):
            changed[label] = (len(got_entries), got_marks)
    assert changed == {}


def verdicts_on_a_text_of_two_blocks():
    """pri_decrypt with a key text whose first block's DER does not decode and whose second is
    the key: once per text that is new to the cache, once again now that it may be cached, each
    with and without an unrelated error queued first. The verdict, as a list of outcomes."""
    import base64
    from Vesperline import Rsa

    pub, pri = Rsa.genkey()
    block = Rsa().pub_encrypt("secret", pub)
    undecodable = ("-----BEGIN RSA PRIVATE KEY-----\n" + base64.b64encode(b"\x30\x03\x02\x01\x05")
                   .decode() + "\n-----END RSA PRIVATE KEY-----\n")
    outcomes = []
    for leftover_first in (True, False):
        text = f"text {leftover_first}\n" + undecodable + pri
        for leftover in (leftover_first, not leftover_first, leftover_first):
            _queued_errors()
            if leftover:
                _queue_own_error(7)
            try:
                outcomes.append(Rsa().pri_decrypt(block, text))
            except RuntimeError as error:
                outcomes.append(str(error))
            assert [code & 0x7FFFFF for code in _queued_errors()] == ([7] if leftover else [])
    return outcomes


@pytest.mark.parametrize("retain", ["1", "0"])
def test_a_key_texts_verdict_depends_on_no_queued_error_nor_on_the_cache(retain):
    program = ("import test_error_queue as t; "
               "print(repr(t.verdicts_on_a_text_of_two_blocks()))")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          cwd=os.path.dirname(os.path.abspath(__file__)),
                          env=dict(os.environ, VESPERLINE_RETAIN_KEYS=retain))
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = eval(done.stdout)  # noqa: S307 - the repr of a list of bytes and str
    # OpenSSL's general reader passes over the undecodable block and finds the key after it.
    assert outcomes == [b"secret"] * 6
