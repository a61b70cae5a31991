"""Every call leaves OpenSSL's per-thread error queue as it found it.

The queue is shared by everything in the process that uses libcrypto (ssl, hashlib, other
extensions): a reason left behind by one of our failed calls would be read by the next of them
as its own. The call catalogue drives every public callable down each of its paths; after every
call the calling thread's queue is checked through libcrypto itself.
"""

import ctypes
import os

import pytest

import Vesperline
from reliability import calls


def _module_libcrypto():
    """The libcrypto mapped into this process next to the module."""
    paths = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and os.path.basename(fields[5]).startswith("libcrypto.so"):
                paths.add(os.path.realpath(fields[5]))
    if len(paths) == 1:
        return ctypes.CDLL(paths.pop())
    # Several copies mapped: the one found by its soname is the one the module was bound to.
    return ctypes.CDLL("libcrypto.so.3", mode=os.RTLD_NOLOAD)


_libcrypto = _module_libcrypto()
_libcrypto.ERR_peek_error.restype = ctypes.c_ulong
_libcrypto.ERR_get_error.restype = ctypes.c_ulong
_libcrypto.ERR_new.restype = None
_libcrypto.ERR_set_debug.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p]
_libcrypto.ERR_set_error.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p]


def _queued_errors():
    """Drains the queue; the packed codes it held, oldest first."""
    codes = []
    while (code := _libcrypto.ERR_get_error()) != 0:
        codes.append(code)
    return codes


def _queue_own_error(reason):
    """Puts an error of a library code nobody else uses on the queue, as another user would."""
    _libcrypto.ERR_new()
    _libcrypto.ERR_set_debug(b"test_error_queue.py", 1, b"queue_own_error")
    _libcrypto.ERR_set_error(128, reason, None)  # ERR_LIB_USER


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
