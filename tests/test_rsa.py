"""Rsa: key pairs as PKCS#1 PEM texts and the four PKCS#1 v1.5 key operations, checked against
the `cryptography` package."""

import json
import os
import random
import select
import sys
import time

import pytest

from conftest import CRYPTOGRAPHY_MISSING

pytest.importorskip("cryptography", reason=CRYPTOGRAPHY_MISSING)
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa as crypto_rsa
from hypothesis import given, settings, strategies as st

import Vesperline

from conftest import callable_entry, module_entries, position, raised

Rsa = Vesperline.Rsa
PKCS1 = padding.PKCS1v15()
MODULE_SOURCE = position("<module>")[0]
PUBLIC_HEADER = "-----BEGIN RSA PUBLIC KEY-----\n"
PUBLIC_FOOTER = "-----END RSA PUBLIC KEY-----\n"
PRIVATE_HEADER = "-----BEGIN RSA PRIVATE KEY-----\n"
PRIVATE_FOOTER = "-----END RSA PRIVATE KEY-----\n"

# method -> (key parameter, uses the private key, takes text data)
METHODS = {
    "pub_decrypt": ("pub_key", False, False),
    "pri_decrypt": ("pri_key", True, False),
    "pub_encrypt": ("pub_key", False, True),
    "pri_encrypt": ("pri_key", True, True),
}
PUBLIC_METHODS = ["pub_encrypt", "pub_decrypt"]


def entry(method, step="body"):
    """The method's entry: at the line of every failing step after binding, or at its header
    line (step None)."""
    return callable_entry(f"Rsa.{method}", step)


def assert_fails_in(error, method):
    """The method's own entry is the outermost one the module added; a conversion may add its
    entry beneath it, but no second entry in the module source."""
    entries = module_entries(error)
    assert entries and entries[0] == entry(method), entries
    assert all(e[0] != MODULE_SOURCE for e in entries[1:]), entries


class Encoded:
    """Hands the module arbitrary bytes through its `encode` protocol, UTF-8 or not."""

    def __init__(self, data):
        self.data = data

    def encode(self, encoding):
        if encoding != "utf-8":
            raise AssertionError(f"encode called with {encoding!r}")
        return self.data


# ---------------------------------------------------------------- keys

class Keys:
    def __init__(self, pub, pri):
        self.pub, self.pri = pub, pri
        self.oracle = serialization.load_pem_private_key(pri.encode("ascii"), None)
        self.oracle_public = serialization.load_pem_public_key(pub.encode("ascii"))
        self.size = self.oracle.key_size // 8
        self.modulus = self.oracle.public_key().public_numbers().n


@pytest.fixture(scope="module")
def keys():
    return Keys(*Rsa.genkey())


@pytest.fixture(scope="module")
def instance_pair():
    return Rsa().genkey()


def oracle_keys(size):
    """A key made by the oracle as PKCS#1 texts."""
    key = crypto_rsa.generate_private_key(public_exponent=65537, key_size=size)
    pri = pem(key, serialization.PrivateFormat.TraditionalOpenSSL)
    pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.PKCS1).decode("ascii")
    return Keys(pub, pri)


@pytest.fixture(scope="module")
def foreign():
    """A key made by the oracle, of another size than genkey's."""
    return oracle_keys(1024)


@pytest.fixture(scope="module")
def foreign_4096():
    return oracle_keys(4096)


@pytest.fixture(scope="module")
def rsa():
    return Rsa()


def pem(key, private_format, encryption=None):
    return key.private_bytes(serialization.Encoding.PEM, private_format,
                             encryption or serialization.NoEncryption()).decode("ascii")


def spki(key):
    return key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")


def valid_call(rsa, keys, method):
    """(data, key) that `method` accepts."""
    private = METHODS[method][1]
    key = keys.pri if private else keys.pub
    if method == "pub_decrypt":
        return rsa.pri_encrypt("signed", keys.pri), key
    if method == "pri_decrypt":
        return rsa.pub_encrypt("sealed", keys.pub), key
    return "plain", key


# ---------------------------------------------------------------- genkey

@pytest.mark.parametrize("source", ["class", "instance"])
def test_genkey_writes_pkcs1_pem_texts_of_one_2048_bit_key(keys, instance_pair, source):
    pair = (keys.pub, keys.pri) if source == "class" else instance_pair
    assert type(pair) is tuple and len(pair) == 2
    pub, pri = pair
    assert type(pub) is str and type(pri) is str

    assert len(pub) == 426
    assert pub.startswith(PUBLIC_HEADER) and pub.endswith(PUBLIC_FOOTER)
    assert [len(line) for line in pub.split("\n")] == [30, 64, 64, 64, 64, 64, 40, 28, 0]
    assert pri.startswith(PRIVATE_HEADER) and pri.endswith(PRIVATE_FOOTER)
    body = pri.split("\n")[1:-2]
    assert all(len(line) == 64 for line in body[:-1]) and 1 <= len(body[-1]) <= 64
    assert "\r" not in pub + pri and "\0" not in pub + pri

    private = serialization.load_pem_private_key(pri.encode("ascii"), None)
    public = serialization.load_pem_public_key(pub.encode("ascii"))
    assert private.key_size == 2048
    assert public.public_numbers() == private.public_key().public_numbers()
    assert public.public_numbers().e == 65537
    # Exactly the PKCS#1 texts, byte for byte, as the oracle writes them for the same key.
    assert pem(private, serialization.PrivateFormat.TraditionalOpenSSL) == pri
    assert public.public_bytes(serialization.Encoding.PEM,
                               serialization.PublicFormat.PKCS1).decode("ascii") == pub


def test_two_genkey_calls_give_different_pairs(keys, instance_pair):
    assert instance_pair[0] != keys.pub and instance_pair[1] != keys.pri


@pytest.mark.parametrize("target", ["class", "instance"])
@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "genkey() takes exactly 0 positional arguments (1 given)"),
    ((), {"x": 1}, "genkey() got an unexpected keyword argument 'x'"),
])
def test_genkey_with_arguments_fails_without_module_entry(target, args, kwargs, message):
    owner = Rsa if target == "class" else Rsa()
    error = raised(owner.genkey, *args, **kwargs)
    assert type(error) is TypeError
    assert str(error) == message
    assert module_entries(error) == []


# ---------------------------------------------------------------- round trips

TEXTS = [
    pytest.param("", id="empty"),
    pytest.param("A", id="1"),
    pytest.param("".join(chr(32 + i % 95) for i in range(100)), id="100"),
    pytest.param("".join(chr(32 + i * 7 % 95) for i in range(245)), id="245"),
    pytest.param("a\0b\0", id="nuls"),
    pytest.param("\u00e9", id="latin1"),
    pytest.param("\u0101\u4e2d\u6587 \U0001f600", id="bmp-astral"),
    pytest.param("\u00e9" * 122 + "a", id="245-bytes-two-byte-chars"),
    pytest.param("\U0001f600" * 61 + "z", id="245-bytes-four-byte-chars"),
]


@pytest.mark.parametrize("text", TEXTS)
def test_pub_encrypt_block_opens_with_the_private_key(rsa, keys, text):
    data = text.encode("utf-8")
    block = rsa.pub_encrypt(text, keys.pub)
    assert type(block) is bytes and len(block) == 256
    assert keys.oracle.decrypt(block, PKCS1) == data
    plain = rsa.pri_decrypt(block, keys.pri)
    assert type(plain) is bytes and plain == data


@pytest.mark.parametrize("text", TEXTS)
def test_pri_encrypt_block_opens_with_the_public_key(rsa, keys, text):
    data = text.encode("utf-8")
    block = rsa.pri_encrypt(text, keys.pri)
    assert type(block) is bytes and len(block) == 256
    if data:  # the oracle takes an empty recovery for a bad signature
        assert keys.oracle_public.recover_data_from_signature(block, PKCS1, None) == data
    plain = rsa.pub_decrypt(block, keys.pub)
    assert type(plain) is bytes and plain == data


@pytest.mark.parametrize("text", TEXTS)
def test_oracle_encryption_opens_with_pri_decrypt(rsa, keys, text):
    data = text.encode("utf-8")
    assert rsa.pri_decrypt(keys.oracle_public.encrypt(data, PKCS1), keys.pri) == data


def test_pri_encrypt_is_the_oracle_signature_and_pub_decrypt_recovers_it(rsa, keys):
    signature = keys.oracle.sign(b"message", PKCS1, hashes.SHA256())
    digest_info = keys.oracle_public.recover_data_from_signature(signature, PKCS1, None)
    assert rsa.pub_decrypt(signature, keys.pub) == digest_info
    assert rsa.pri_encrypt(Encoded(digest_info), keys.pri) == signature


@settings(max_examples=40, deadline=None)
@given(data=st.binary(max_size=245))
def test_any_bytes_round_trip_both_ways(rsa, keys, data):
    block = rsa.pub_encrypt(Encoded(data), keys.pub)
    assert keys.oracle.decrypt(block, PKCS1) == data
    assert rsa.pri_decrypt(block, keys.pri) == data
    block = rsa.pri_encrypt(Encoded(data), keys.pri)
    assert rsa.pub_decrypt(block, keys.pub) == data


def test_block_with_leading_zero_bytes_keeps_its_full_length(rsa, keys):
    # At least one block in 256 begins with a zero byte; the encryption is randomised, so look.
    for _ in range(16384):
        block = rsa.pub_encrypt("lead", keys.pub)
        assert len(block) == 256
        if block[0] == 0:
            break
    else:
        pytest.fail("no block began with a zero byte")
    assert keys.oracle.decrypt(block, PKCS1) == b"lead"
    assert rsa.pri_decrypt(block, keys.pri) == b"lead"


def test_pub_encrypt_is_randomised_and_pri_encrypt_is_not(rsa, keys):
    sealed = [rsa.pub_encrypt("same text", keys.pub) for _ in range(3)]
    assert len(set(sealed)) == 3
    assert all(rsa.pri_decrypt(block, keys.pri) == b"same text" for block in sealed)
    signed = [rsa.pri_encrypt("same text", keys.pri) for _ in range(2)]
    signed.append(Rsa().pri_encrypt("same text", keys.pri))
    assert len(set(signed)) == 1


@pytest.mark.parametrize("convert", [bytearray, type("BytesChild", (bytes,), {}),
                                     type("BytearrayChild", (bytearray,), {})],
                         ids=["bytearray", "bytes-subclass", "bytearray-subclass"])
def test_decrypt_data_may_be_any_bytes_like_type(rsa, keys, convert):
    sealed = rsa.pub_encrypt("sealed", keys.pub)
    signed = rsa.pri_encrypt("signed", keys.pri)
    assert rsa.pri_decrypt(convert(sealed), keys.pri) == b"sealed"
    assert rsa.pub_decrypt(convert(signed), keys.pub) == b"signed"


# ---------------------------------------------------------------- sizes

SIZE_CASES = [
    # (text for a key of k bytes, fits); for genkey's keys k-10 bytes of two-byte characters
    # are 123 of them
    pytest.param(lambda k: "a" * (k - 11), True, id="k-11-ascii"),
    pytest.param(lambda k: "a" * (k - 10), False, id="k-10-ascii"),
    pytest.param(lambda k: "\u00e9" * ((k - 11) // 2) + "a" * ((k - 11) % 2), True,
                 id="k-11-bytes-two-byte-chars"),
    pytest.param(lambda k: "\u00e9" * ((k - 10) // 2) + "a" * ((k - 10) % 2), False,
                 id="k-10-bytes-two-byte-chars"),
    pytest.param(lambda k: "a" * (4 * k), False, id="4k-ascii"),
]


@pytest.mark.parametrize("method", ["pub_encrypt", "pri_encrypt"])
@pytest.mark.parametrize("make_text, fits", SIZE_CASES)
@pytest.mark.parametrize("keyset", ["keys", "foreign", "foreign_4096"],
                         ids=["genkey", "foreign-1024", "foreign-4096"])
def test_encryption_takes_up_to_key_size_less_11_bytes(request, rsa, method, make_text, fits,
                                                       keyset):
    chosen = request.getfixturevalue(keyset)
    key = chosen.pri if METHODS[method][1] else chosen.pub
    text = make_text(chosen.size)
    if fits:
        block = getattr(rsa, method)(text, key)
        assert len(block) == chosen.size
        opened = (rsa.pri_decrypt(block, chosen.pri) if method == "pub_encrypt"
                  else rsa.pub_decrypt(block, chosen.pub))
        assert opened == text.encode("utf-8")
    else:
        error = raised(getattr(rsa, method), text, key)
        assert type(error) is RuntimeError and str(error) == "encryption failed"
        assert module_entries(error) == [entry(method)]


# ---------------------------------------------------------------- blocks that do not decrypt

def _random_below_modulus(keys, seed):
    value = random.Random(seed).getrandbits(2048) % keys.modulus
    return value.to_bytes(256, "big")


# Blocks that fail for both decryptions on every OpenSSL: the wrong size or a value not below
# the modulus. A 256-byte block below the modulus with bad type-2 padding may come back as
# substitute bytes from pri_decrypt on newer OpenSSL, so those are only asserted for pub_decrypt.
BAD_SIZE_OR_VALUE = {
    "300-zero-bytes": lambda rsa, keys: bytes(300),
    "257-bytes-zero-appended": lambda rsa, keys: rsa.pub_encrypt("x", keys.pub) + b"\0",
    "257-bytes-zero-prepended": lambda rsa, keys: b"\0" + rsa.pub_encrypt("x", keys.pub),
    "modulus": lambda rsa, keys: keys.modulus.to_bytes(256, "big"),
    "all-ones": lambda rsa, keys: b"\xff" * 256,
}
NOT_SIGNED = {
    "random-below-modulus-0": lambda rsa, keys: _random_below_modulus(keys, 0),
    "random-below-modulus-1": lambda rsa, keys: _random_below_modulus(keys, 1),
    "random-below-modulus-2": lambda rsa, keys: _random_below_modulus(keys, 2),
    "sealed-not-signed": lambda rsa, keys: rsa.pub_encrypt("x", keys.pub),
    "signature-cut-short": lambda rsa, keys: rsa.pri_encrypt("x", keys.pri)[:-1],
    "empty": lambda rsa, keys: b"",
    "zero-block": lambda rsa, keys: bytes(256),
}


@pytest.mark.parametrize("method, case", [
    *[(m, c) for m in ("pub_decrypt", "pri_decrypt") for c in BAD_SIZE_OR_VALUE],
    *[("pub_decrypt", c) for c in NOT_SIGNED],
])
def test_block_that_does_not_decrypt_fails(rsa, keys, method, case):
    block = {**BAD_SIZE_OR_VALUE, **NOT_SIGNED}[case](rsa, keys)
    key = keys.pri if METHODS[method][1] else keys.pub
    error = raised(getattr(rsa, method), block, key)
    assert type(error) is RuntimeError and str(error) == "decryption failed"
    assert module_entries(error) == [entry(method)]


def test_signature_of_another_key_does_not_decrypt(rsa, keys, foreign):
    signature = foreign.oracle.sign(b"message", PKCS1, hashes.SHA256())
    error = raised(rsa.pub_decrypt, signature.rjust(256, b"\0"), keys.pub)
    assert type(error) is RuntimeError and str(error) == "decryption failed"


# ---------------------------------------------------------------- key texts

def _replace_in_body(text, line, start, new):
    lines = text.split("\n")
    lines[line] = lines[line][:start] + new + lines[line][start + len(new):]
    return "\n".join(lines)


def _header_and_footer(text):
    lines = text.split("\n")
    return lines[0] + "\n" + lines[-2] + "\n"


BAD_KEY_TEXTS = {
    "empty": lambda own, other: "",
    "not-pem": lambda own, other: "this is no key\n",
    "wrong-kind": lambda own, other: other,
    "header-and-footer-only": lambda own, other: _header_and_footer(own),
    "bad-base64-character": lambda own, other: _replace_in_body(own, 2, 10, "*"),
    "bad-der-tag": lambda own, other: _replace_in_body(own, 1, 0, "AAAA"),
    "last-base64-line-dropped": lambda own, other: "\n".join(
        own.split("\n")[:-3] + own.split("\n")[-2:]),
    "nul-before-key": lambda own, other: "\0\n" + own,
    # Texts that hold no PEM block at all, refused before any reader looks at them.
    "armour-lines-dropped": lambda own, other: "\n".join(
        line for line in own.split("\n") if not line.startswith("-----")),
    "begin-without-space": lambda own, other: own.replace("-----BEGIN ", "-----BEGIN"),
}


@pytest.mark.parametrize("method", list(METHODS))
@pytest.mark.parametrize("case", list(BAD_KEY_TEXTS))
def test_key_text_that_does_not_load_fails(rsa, keys, method, case):
    private = METHODS[method][1]
    own, other = (keys.pri, keys.pub) if private else (keys.pub, keys.pri)
    data, _ = valid_call(rsa, keys, method)
    error = raised(getattr(rsa, method), data, BAD_KEY_TEXTS[case](own, other))
    assert type(error) is RuntimeError
    kind = "private" if private else "public"
    assert str(error) == f"failed to load {kind} key."
    assert module_entries(error) == [entry(method)]


@pytest.mark.parametrize("method", PUBLIC_METHODS)
def test_subject_public_key_info_text_is_refused(rsa, keys, method):
    data, _ = valid_call(rsa, keys, method)
    error = raised(getattr(rsa, method), data, spki(keys.oracle))
    assert type(error) is RuntimeError and str(error) == "failed to load public key."


KEY_TEXT_VARIANTS = {
    "nul-then-garbage": lambda key: key + "\0garbage",
    "nul-then-other-text": lambda key: key + "\0-----BEGIN nothing-----\n",
    "text-line-before": lambda key: "a note before the key\n" + key,
    "text-line-after": lambda key: key + "a note after the key\n",
}


@pytest.mark.parametrize("case", list(KEY_TEXT_VARIANTS))
def test_key_text_with_surroundings_loads_as_the_key(rsa, keys, case):
    pub = KEY_TEXT_VARIANTS[case](keys.pub)
    pri = KEY_TEXT_VARIANTS[case](keys.pri)
    assert rsa.pri_decrypt(rsa.pub_encrypt("one", pub), keys.pri) == b"one"
    assert rsa.pri_decrypt(rsa.pub_encrypt("two", keys.pub), pri) == b"two"
    signed = rsa.pri_encrypt("three", keys.pri)
    assert rsa.pri_encrypt("three", pri) == signed
    assert rsa.pub_decrypt(signed, pub) == b"three"


@pytest.mark.parametrize("private_format", [serialization.PrivateFormat.TraditionalOpenSSL,
                                            serialization.PrivateFormat.PKCS8],
                         ids=["pkcs1", "pkcs8"])
def test_oracle_key_texts_work(rsa, foreign, private_format):
    pri = pem(foreign.oracle, private_format)
    pub = foreign.pub  # PKCS#1, the only public form that loads
    data = b"made elsewhere \xc3\xa9"
    assert rsa.pri_decrypt(foreign.oracle_public.encrypt(data, PKCS1), pri) == data
    assert foreign.oracle.decrypt(rsa.pub_encrypt(data.decode("utf-8"), pub), PKCS1) == data
    signature = foreign.oracle.sign(data, PKCS1, hashes.SHA256())
    digest_info = foreign.oracle_public.recover_data_from_signature(signature, PKCS1, None)
    assert rsa.pri_encrypt(Encoded(digest_info), pri) == signature
    assert rsa.pub_decrypt(signature, pub) == digest_info


def test_pkcs8_text_of_a_genkey_key_acts_as_its_pkcs1_text(rsa, keys):
    pkcs8 = pem(keys.oracle, serialization.PrivateFormat.PKCS8)
    assert pkcs8.startswith("-----BEGIN PRIVATE KEY-----\n")
    assert rsa.pri_encrypt("same", pkcs8) == rsa.pri_encrypt("same", keys.pri)
    assert rsa.pri_decrypt(rsa.pub_encrypt("same", keys.pub), pkcs8) == b"same"


# A pass-phrase protected key must be refused, not answered with a prompt on the terminal. The
# calls run in a child whose controlling terminal is a pseudo-terminal we read, so a prompt
# shows up here instead of waiting for someone to type.
_PROTECTED_CHILD = r"""
import json, os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import Vesperline
assert os.path.realpath(Vesperline.__file__) == os.path.realpath(sys.argv[1])
with open(sys.argv[2]) as f:
    calls = json.load(f)
rsa = Vesperline.Rsa()
for method, data, key in calls:
    if method == "pri_decrypt":
        data = bytes.fromhex(data)
    try:
        outcome = ["returned", repr(getattr(rsa, method)(data, key))]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print("OUTCOME " + json.dumps(outcome), flush=True)
"""


def _run_on_a_terminal(argv, limit=60.0):
    """Output of argv run with a pseudo-terminal as its controlling terminal and standard
    streams; fails the test at the first sign of a pass-phrase prompt."""
    import pty
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    output = b""
    deadline = time.monotonic() + limit
    try:
        while True:
            if b"phrase" in output.lower():
                pytest.fail(f"asked for a pass phrase: {output!r}")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                pytest.fail(f"child still running after {limit} s: {output!r}")
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # EIO: the child closed the terminal
                break
            if not chunk:
                break
            output += chunk
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)
    return output.decode("utf-8", "replace")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs a Linux pseudo-terminal")
def test_protected_private_key_is_refused_without_a_prompt(tmp_path, foreign):
    password = serialization.BestAvailableEncryption(b"secret")
    block = foreign.oracle_public.encrypt(b"x", PKCS1).hex()
    calls = []
    for private_format in (serialization.PrivateFormat.TraditionalOpenSSL,
                           serialization.PrivateFormat.PKCS8):
        protected = pem(foreign.oracle, private_format, password)
        assert "ENCRYPTED" in protected
        calls += [["pri_encrypt", "x", protected], ["pri_decrypt", block, protected]]
    (tmp_path / "calls.json").write_text(json.dumps(calls))
    output = _run_on_a_terminal([sys.executable, "-c", _PROTECTED_CHILD, Vesperline.__file__,
                                 str(tmp_path / "calls.json")])
    outcomes = [json.loads(line[len("OUTCOME "):]) for line in output.splitlines()
                if line.startswith("OUTCOME ")]
    assert outcomes == [["RuntimeError", "failed to load private key."]] * 4, output


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("method", list(METHODS))
def test_keywords_bind_in_any_order(rsa, keys, method):
    key_name = METHODS[method][0]
    data, key = valid_call(rsa, keys, method)
    call = getattr(rsa, method)
    results = [
        call(data, key),
        call(data=data, **{key_name: key}),
        call(**{key_name: key, "data": data}),
        call(data, **{key_name: key}),
        getattr(Rsa, method)(rsa, **{key_name: key, "data": data}),
    ]
    if method == "pub_decrypt":
        assert results == [b"signed"] * 5
    elif method == "pri_decrypt":
        assert results == [b"sealed"] * 5
    elif method == "pri_encrypt":
        assert len(set(results)) == 1
    else:
        assert [rsa.pri_decrypt(block, keys.pri) for block in results] == [b"plain"] * 5


# case -> (arguments from (data, key, key parameter name), exception type, message or None,
#          binding failure)
FAILURES = {
    "no-arguments": (lambda d, k, n: ((), {}), TypeError,
                     "{m}() takes exactly 2 positional arguments (0 given)", True),
    "one-positional": (lambda d, k, n: ((d,), {}), TypeError,
                       "{m}() takes exactly 2 positional arguments (1 given)", True),
    "three-positional": (lambda d, k, n: ((d, k, k), {}), TypeError,
                         "{m}() takes exactly 2 positional arguments (3 given)", True),
    "key-missing": (lambda d, k, n: ((), {"data": d}), TypeError,
                    "{m}() takes exactly 2 positional arguments (1 given)", True),
    "data-missing-beside-stray-keyword": (
        lambda d, k, n: ((), {n: k, "stray": 1}), TypeError,
        "{m}() takes exactly 2 positional arguments (0 given)", True),
    "unexpected-keyword": (lambda d, k, n: ((d, k), {"stray": 1}), TypeError,
                           "{m}() got an unexpected keyword argument 'stray'", True),
    "data-twice": (lambda d, k, n: ((d,), {"data": d, n: k}), TypeError,
                   "{m}() got multiple values for keyword argument 'data'", True),
    "key-as-bytes": (lambda d, k, n: ((d, k.encode()), {}), AttributeError, None, False),
    "key-as-bytearray": (lambda d, k, n: ((d, bytearray(k.encode())), {}), AttributeError, None,
                         False),
    "key-as-none": (lambda d, k, n: ((d, None), {}), AttributeError, None, False),
    "key-lone-surrogate": (lambda d, k, n: ((d, k + "\ud800"), {}), UnicodeEncodeError, None,
                           False),
}
TEXT_DATA_FAILURES = {
    "data-as-bytes": (lambda d, k, n: ((b"plain", k), {}), AttributeError, None, False),
    "data-as-bytearray": (lambda d, k, n: ((bytearray(b"plain"), k), {}), AttributeError, None,
                          False),
    "data-lone-surrogate": (lambda d, k, n: (("\udc80", k), {}), UnicodeEncodeError, None, False),
}
BYTE_DATA_FAILURES = {
    "data-as-str": (lambda d, k, n: (("x" * 256, k), {}), TypeError, None, False),
    "data-as-memoryview": (lambda d, k, n: ((memoryview(d), k), {}), TypeError, None, False),
    "data-as-none": (lambda d, k, n: ((None, k), {}), TypeError, None, False),
}


def _failures_of(method):
    text_data = METHODS[method][2]
    return {**FAILURES, **(TEXT_DATA_FAILURES if text_data else BYTE_DATA_FAILURES)}


FAILING_CALLS = [(m, c) for m in METHODS for c in _failures_of(m)]


@pytest.mark.parametrize("method, case", FAILING_CALLS)
def test_bad_arguments_fail_with_the_method_entry(rsa, keys, method, case):
    make, exception, message, binding = _failures_of(method)[case]
    key_name = METHODS[method][0]
    args, kwargs = make(*valid_call(rsa, keys, method), key_name)
    error = raised(getattr(rsa, method), *args, **kwargs)
    assert type(error) is exception
    if message is not None:
        assert str(error) == message.format(m=method)
    if binding:
        assert module_entries(error) == [entry(method, None)]
    else:
        assert_fails_in(error, method)


def _open_in_worker(job):
    """Runs in a pool worker: the block opened and the data signed with the private key text."""
    block, pri = job
    rsa = Rsa()
    return rsa.pri_decrypt(block, pri), rsa.pri_encrypt("signed in a worker", pri)


def test_forked_workers_use_a_key_the_parent_has_used(keys):
    import multiprocessing

    rsa = Rsa()
    signature = rsa.pri_encrypt("signed in a worker", keys.pri)  # the parent has the key parsed
    texts = [f"message {i}".encode() for i in range(8)]
    jobs = [(keys.oracle_public.encrypt(text, PKCS1), keys.pri) for text in texts]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.map(_open_in_worker, jobs)
    assert results == [(text, signature) for text in texts]
    assert rsa.pri_decrypt(jobs[0][0], keys.pri) == texts[0]


def test_instance_keeps_working_after_failures(keys):
    rsa = Rsa()
    for method, case in FAILING_CALLS:
        make = _failures_of(method)[case][0]
        args, kwargs = make(*valid_call(rsa, keys, method), METHODS[method][0])
        raised(getattr(rsa, method), *args, **kwargs)
    for method in METHODS:
        raised(getattr(rsa, method), "x" * 300 if METHODS[method][2] else bytes(300),
               keys.pri if METHODS[method][1] else keys.pub)
        raised(getattr(rsa, method), "x" if METHODS[method][2] else bytes(256), "not a key")
    assert rsa.pri_decrypt(rsa.pub_encrypt("after", keys.pub), keys.pri) == b"after"
    assert rsa.pub_decrypt(rsa.pri_encrypt("after", keys.pri), keys.pub) == b"after"
