"""Key material: the module wipes the copies it makes of keys and IVs, never an object Python
code can still see, and with VESPERLINE_RETAIN_KEYS=0 it keeps no key between calls while every
call gives what it gives by default."""

import os
import pathlib
import subprocess
import sys

import pytest

from Vesperline import Aes, Rsa

TESTS = pathlib.Path(__file__).resolve().parent

KEY = "0123456789abcdef"
IV = "fedcba9876543210"


class EncodeGives:
    """A key whose encoding is an object the caller keeps."""

    def __init__(self, encoded):
        self.encoded = encoded

    def encode(self, encoding):
        return self.encoded


@pytest.fixture(scope="module")
def key_pair():
    return Rsa.genkey()


def _aes_encrypt(key_like):
    return Aes().encrypt("attack at dawn", 0, key_like, IV)


def _aes_iv(iv_like):
    return Aes().encrypt("attack at dawn", 0, KEY, iv_like)


@pytest.mark.parametrize("call", [_aes_encrypt, _aes_iv], ids=["aes-key", "aes-iv"])
@pytest.mark.parametrize("make", [lambda text: text.encode(), lambda text: bytearray(text.encode())],
                         ids=["bytes", "bytearray"])
def test_an_encoding_the_caller_keeps_is_left_intact(call, make):
    text = KEY if call is _aes_encrypt else IV
    encoded = make(text)
    expected = call(text)
    assert call(EncodeGives(encoded)) == expected
    assert encoded == text.encode()
    # And again: a wiped cache would now give another result.
    assert call(EncodeGives(encoded)) == expected


@pytest.mark.parametrize("operation", ["pub_encrypt", "pri_encrypt"])
def test_an_rsa_key_encoding_the_caller_keeps_is_left_intact(key_pair, operation):
    pub, pri = key_pair
    key = pub if operation == "pub_encrypt" else pri
    encoded = key.encode()
    block = getattr(Rsa(), operation)("secret", EncodeGives(encoded))
    assert len(block) == 256
    assert encoded == key.encode()


@pytest.mark.parametrize("key", ["\u00e9" * 8, "\u4e2d" * 6 + "ab"], ids=["latin", "cjk"])
def test_a_non_ascii_key_gives_the_same_result_call_after_call(key):
    # The UTF-8 copy of such a key is wiped after each call; the next call encodes afresh.
    first = Aes().encrypt("x" * 40, 0, key, IV)
    assert all(Aes().encrypt("x" * 40, 0, key, IV) == first for _ in range(3))
    assert Aes().decrypt(first, 0, key, IV) == b"x" * 40


def test_the_aes_and_rsa_suites_pass_without_kept_keys(tmp_path):
    env = dict(os.environ, VESPERLINE_RETAIN_KEYS="0")
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
         "test_aes.py", "test_rsa.py"],
        cwd=TESTS, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert " passed" in done.stdout


IMPORT_AND_REPORT = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import Vesperline
print(repr([(w.category.__name__, str(w.message)) for w in caught]))
"""


@pytest.mark.parametrize("value, warns", [
    ("0", False), ("false", False), ("No", False), (" OFF\t", False),
    ("1", False), ("TRUE", False), ("yes", False), (" on ", False),
    ("", True), ("00", True), ("maybe", True), ("o n", True),
])
def test_the_retention_setting_takes_its_spellings_and_reports_any_other(value, warns):
    # Which spellings turn retention off and which leave it on is the engine's
    # (tests/engine/test_keptstate.cpp); here, that an unknown value is reported at import,
    # naming the variable and the value, and that a known one is not.
    done = subprocess.run([sys.executable, "-c", IMPORT_AND_REPORT], capture_output=True,
                          text=True, env=dict(os.environ, VESPERLINE_RETAIN_KEYS=value))
    assert done.returncode == 0, done.stderr[-2000:]
    caught = eval(done.stdout)  # noqa: S307 - the repr of a list of pairs of str
    if not warns:
        assert caught == []
    else:
        assert len(caught) == 1
        category, message = caught[0]
        assert category == "RuntimeWarning"
        assert f"VESPERLINE_RETAIN_KEYS='{value}'" in message
        assert "no key material is kept" in message
