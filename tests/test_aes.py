"""Aes.encrypt and Aes.decrypt: agreement with the cryptography package for the six variants, key
and IV handling, refused decryptions, conversion of each argument, binding, and the selector
function looked up at every call."""

import builtins
import itertools
import sys
import warnings
import weakref

import pytest
from hypothesis import given, settings, strategies as st

import Vesperline
from conftest import HAVE_CRYPTOGRAPHY, callable_entry, module_entries, position, raised

if HAVE_CRYPTOGRAPHY:
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
else:
    from Crypto.Cipher import AES as CryptodomeAES
    from Crypto.Util.Padding import pad as cryptodome_pad

Aes = Vesperline.Aes
AesType = Vesperline.AesType
CONVERSION = (position("object_to_string")[0], "Vesperline.object_to_string")

# code -> (AesType attribute, key bytes used, whether the IV is used)
VARIANTS = {
    0: ("evp_aes_128_cbc", 16, True),
    1: ("evp_aes_192_cbc", 24, True),
    2: ("evp_aes_256_cbc", 32, True),
    3: ("evp_aes_128_ecb", 16, False),
    4: ("evp_aes_192_ecb", 24, False),
    5: ("evp_aes_256_ecb", 32, False),
}
CODES = list(VARIANTS)
CBC_CODES = [code for code in CODES if VARIANTS[code][2]]
ECB_CODES = [code for code in CODES if not VARIANTS[code][2]]


def variant_name(code):
    return VARIANTS[code][0]


METHODS = ["encrypt", "decrypt"]

KEY = "K" * 32
IV = "I" * 16
KEY_ERROR = "key loading failed, please check the key length"
IV_ERROR = "iv loading failed, please check the iv length"
DECRYPTION_FAILED = "decryption failed"
NO_VARIANT = "an integer is required"


def cipher(code, key, iv):
    _, key_size, uses_iv = VARIANTS[code]
    mode = modes.CBC(iv[:16]) if uses_iv else modes.ECB()
    return Cipher(algorithms.AES(key[:key_size]), mode)


def oracle_encrypt(code, plaintext, key, iv, pad=True):
    if not HAVE_CRYPTOGRAPHY:
        _, key_size, uses_iv = VARIANTS[code]
        aes = (CryptodomeAES.new(key[:key_size], CryptodomeAES.MODE_CBC, iv=iv[:16]) if uses_iv
               else CryptodomeAES.new(key[:key_size], CryptodomeAES.MODE_ECB))
        return aes.encrypt(cryptodome_pad(plaintext, 16) if pad else plaintext)
    if pad:
        padder = padding.PKCS7(128).padder()
        plaintext = padder.update(plaintext) + padder.finalize()
    encryptor = cipher(code, key, iv).encryptor()
    return encryptor.update(plaintext) + encryptor.finalize()


def entry(method, step="body"):
    """The method's entry: at the line of every failing step after binding, or at its header
    line (step None)."""
    return callable_entry(f"Aes.{method}", step)


def assert_failure(error, kind, message, method, conversion=False):
    """`error` is a `kind` with `message`, reported at the method's step line, below which lies
    the entry of the byte-string conversion when `conversion` is set."""
    assert type(error) is kind
    if message is not None:
        assert str(error) == message
    entries = module_entries(error)
    assert entries[0] == entry(method)
    assert [(name_file, name) for name_file, _, name in entries[1:]] == (
        [CONVERSION] if conversion else [])


def call(method, data, code, key=KEY, iv=IV):
    return getattr(Aes(), method)(data, code, key, iv)


def good_data(method, code, plaintext=b"x"):
    """Data that `method` accepts under `code` with KEY and IV, and the result it gives."""
    ciphertext = oracle_encrypt(code, plaintext, KEY.encode(), IV.encode())
    if method == "encrypt":
        return plaintext.decode(), ciphertext
    return ciphertext, plaintext


# ---------------------------------------------------------------- agreement with the oracle

def _ascii(length):
    # NULs inside, so nothing stops at a terminator.
    return ("ab\0cdefghijklm\0" * (length // 16 + 1))[:length]


TEXTS = [pytest.param(_ascii(n), id=f"ascii-{n}")
         for n in (0, 1, 15, 16, 17, 31, 32, 33, 100, 1000, 65537)] + [
    pytest.param("\0", id="nul"),
    pytest.param("\0" * 16, id="nul-block"),
    pytest.param("\u00e9" * 8, id="two-byte-16"),
    pytest.param("\u00e9" * 8 + "a", id="two-byte-17"),
    pytest.param("\u4e2d" * 5 + "\0", id="three-byte-16"),
    pytest.param("\u4e2d" * 11, id="three-byte-33"),
    pytest.param("\U0001f600" * 4, id="four-byte-16"),
    pytest.param("\U0001f600" * 8 + "\0", id="four-byte-33"),
    pytest.param("\u007f\u0080\u07ff\u0800\uffff\U00010000\U0010ffff", id="encoding-edges"),
    pytest.param("a\u00e9\0\u4e2d\U0001f600" * 300, id="mixed-3300"),
    pytest.param("\u00e9" * 32768 + "a", id="two-byte-65537"),
]


@pytest.mark.parametrize("code", CODES, ids=variant_name)
@pytest.mark.parametrize("text", TEXTS)
def test_encrypt_and_decrypt_agree_with_the_oracle(code, text):
    aes = Aes()
    plaintext = text.encode("utf-8")
    expected = oracle_encrypt(code, plaintext, KEY.encode(), IV.encode())
    ciphertext = aes.encrypt(text, code, KEY, IV)
    assert type(ciphertext) is bytes
    assert ciphertext == expected
    assert len(ciphertext) == 16 * (len(plaintext) // 16 + 1)
    decrypted = aes.decrypt(ciphertext, code, KEY, IV)
    assert type(decrypted) is bytes
    assert decrypted == plaintext


BINARIES = [
    pytest.param(b"\0", id="nul"),
    pytest.param(b"\xc3\x28\xff\xfe", id="invalid-utf8"),
    pytest.param(b"\x10" * 16, id="looks-like-padding"),
    pytest.param(bytes(range(256)), id="every-byte"),
    pytest.param(bytes((i * 7) % 256 for i in range(1000)), id="1000"),
]


@pytest.mark.parametrize("code", CODES, ids=variant_name)
@pytest.mark.parametrize("plaintext", BINARIES)
def test_decrypt_returns_any_byte_string_the_oracle_encrypted(code, plaintext):
    ciphertext = oracle_encrypt(code, plaintext, KEY.encode(), IV.encode())
    assert Aes().decrypt(ciphertext, code, KEY, IV) == plaintext


def key_cases(size):
    """id -> key text at least `size` UTF-8 bytes long; the engine takes its first `size` bytes."""
    return {
        "ascii-exact": "k" * size,
        "two-byte-exact": "\u00e9" * (size // 2),
        "four-byte-exact": "\U0001f511" * (size // 4),
        "three-byte-longer": "\u4e2d" * (size // 3 + 1),
        "ascii-longer": "0123456789" * 5,
        "cut-inside-a-character": "k" * (size - 1) + "\u00e9",
    }


KEY_CASES = list(key_cases(16))
IV_CASES = {
    "ascii-exact": "i" * 16,
    "two-byte-exact": "\u00ee" * 8,
    "four-byte-exact": "\U0001f4a1" * 4,
    "three-byte-longer": "\u6587" * 6,
    "ascii-longer": "abcdefghij" * 4,
    "cut-inside-a-character": "i" * 15 + "\u00ee",
}


@pytest.mark.parametrize("code", CODES, ids=variant_name)
@pytest.mark.parametrize("key_case", KEY_CASES)
def test_key_is_its_first_utf8_bytes(code, key_case):
    key = key_cases(VARIANTS[code][1])[key_case]
    check_against_oracle(code, key, IV)


@pytest.mark.parametrize("code", CODES, ids=variant_name)
@pytest.mark.parametrize("iv_case", IV_CASES)
def test_iv_is_its_first_utf8_bytes(code, iv_case):
    check_against_oracle(code, KEY, IV_CASES[iv_case])


def check_against_oracle(code, key, iv):
    text = "sixteen byte blk and some more \u00e9"
    ciphertext = Aes().encrypt(text, code, key, iv)
    assert ciphertext == oracle_encrypt(code, text.encode(), key.encode(), iv.encode())
    assert Aes().decrypt(ciphertext, code, key, iv) == text.encode()


@settings(max_examples=60, deadline=None)
@given(text=st.text(st.characters(exclude_categories=("Cs",))),
       code=st.sampled_from(CODES),
       key=st.text(st.characters(exclude_categories=("Cs",)), min_size=32),
       iv=st.text(st.characters(exclude_categories=("Cs",)), min_size=16))
def test_any_text_key_and_iv_agree_with_the_oracle(text, code, key, iv):
    aes = Aes()
    expected = oracle_encrypt(code, text.encode(), key.encode(), iv.encode())
    assert aes.encrypt(text, code, key, iv) == expected
    assert aes.decrypt(expected, code, key, iv) == text.encode()


@settings(max_examples=60, deadline=None)
@given(data=st.binary(max_size=100), code=st.sampled_from(CODES),
       key=st.binary(min_size=32, max_size=40), iv=st.binary(min_size=16, max_size=20))
def test_binary_data_key_and_iv_through_encode_agree_with_the_oracle(data, code, key, iv):
    # The documented route for bytes that no str encodes to (b"\x80", ...): an encode that
    # hands them over as they are.
    expected = oracle_encrypt(code, data, key, iv)
    assert Aes().encrypt(Encodes(data), code, Encodes(key), Encodes(iv)) == expected
    assert Aes().decrypt(expected, code, Encodes(bytearray(key)), Encodes(iv)) == data


@settings(max_examples=60, deadline=None)
@given(plaintext=st.binary(max_size=300), code=st.sampled_from(CODES))
def test_any_byte_string_comes_back_from_decrypt(plaintext, code):
    ciphertext = oracle_encrypt(code, plaintext, KEY.encode(), IV.encode())
    assert Aes().decrypt(bytearray(ciphertext), code, KEY, IV) == plaintext


@pytest.mark.parametrize("code", CODES, ids=variant_name)
def test_encryption_is_deterministic_across_calls_and_instances(code):
    first, second = Aes(), Aes()
    results = {first.encrypt("same text", code, KEY, IV), first.encrypt("same text", code, KEY, IV),
               second.encrypt("same text", code, KEY, IV)}
    assert len(results) == 1


@pytest.mark.parametrize("code", ECB_CODES, ids=variant_name)
def test_ecb_never_reads_the_iv(code):
    aes = Aes()
    expected = oracle_encrypt(code, b"electronic codebook", KEY.encode(), b"")
    for iv in ["", "x", "\u00e9", "i" * 100]:
        assert aes.encrypt("electronic codebook", code, KEY, iv) == expected
        assert aes.decrypt(expected, code, KEY, iv) == b"electronic codebook"


@pytest.mark.parametrize("code", CBC_CODES, ids=variant_name)
def test_cbc_result_depends_on_the_iv(code):
    aes = Aes()
    results = {aes.encrypt("chained", code, KEY, iv) for iv in ("a" * 16, "b" * 16, "a" * 15 + "b")}
    assert len(results) == 3


# ---------------------------------------------------------------- key and IV lengths

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("code", CODES, ids=variant_name)
def test_key_shorter_than_the_variant_is_refused(method, code):
    size = VARIANTS[code][1]
    data, _ = good_data(method, code)
    # Counted in UTF-8 bytes: one byte short, although there are fewer characters than that.
    for key in ("k" * 5, "", "k" * (size - 1), "\u00e9" * (size // 2 - 1) + "k"):
        error = raised(call, method, data, code, key)
        assert_failure(error, RuntimeError, KEY_ERROR, method)
    # Enough bytes in fewer characters than the key length.
    key = "k" * (size - 2) + "\u00e9"
    assert len(key) < size
    ciphertext = oracle_encrypt(code, b"x", key.encode(), IV.encode())
    assert call("encrypt", "x", code, key) == ciphertext
    assert call("decrypt", ciphertext, code, key) == b"x"


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("code", CBC_CODES, ids=variant_name)
@pytest.mark.parametrize("iv", ["", "i", "i" * 15, "\u00ee" * 7, "\u00ee" * 7 + "i",
                                "\U0001f4a1" * 3 + "iii"],
                         ids=["empty", "1", "15", "two-byte-14", "two-byte-15", "four-byte-15"])
def test_cbc_iv_shorter_than_a_block_is_refused(method, code, iv):
    # Checked before any cipher work, so even data that could never decrypt reports the IV.
    for data in (["", "x" * 40] if method == "encrypt" else [b"", b"x" * 17]):
        error = raised(call, method, data, code, KEY, iv)
        assert_failure(error, RuntimeError, IV_ERROR, method)


@pytest.mark.parametrize("method", METHODS)
def test_iv_check_comes_after_the_variant_and_key_checks(method, namespace):
    data = "x" if method == "encrypt" else b"\0" * 16
    error = raised(call, method, data, 0, "short", "")
    assert_failure(error, RuntimeError, KEY_ERROR, method)
    namespace.setattr(Vesperline, "__to_algmtype__", lambda t: 9)
    error = raised(call, method, data, 0, "short", "")
    assert_failure(error, RuntimeError, "Unsupported algorithm type.", method)


def test_fifteen_characters_can_be_a_sixteen_byte_iv():
    iv = "i" * 14 + "\u00ee"
    assert len(iv) == 15 and len(iv.encode()) == 16
    ciphertext = Aes().encrypt("text", 0, KEY, iv)
    assert ciphertext == oracle_encrypt(0, b"text", KEY.encode(), iv.encode())
    assert Aes().decrypt(ciphertext, 0, KEY, iv) == b"text"


# ---------------------------------------------------------------- refused decryptions

# Last blocks whose padding does not check out, and two that do, with what remains of them.
BAD_LAST_BLOCKS = [
    pytest.param(b"A" * 15 + b"\x00", id="ends-in-zero"),
    pytest.param(b"A" * 15 + b"\x11", id="ends-in-17"),
    pytest.param(b"A" * 15 + b"\xff", id="ends-in-255"),
    pytest.param(b"A" * 14 + b"\x01\x02", id="two-claimed-one-present"),
    pytest.param(b"\x11" + b"\x10" * 15, id="sixteen-claimed-fifteen-present"),
    pytest.param(b"\x10" * 14 + b"\x0f\x0f", id="fifteen-claimed-two-present"),
]


@pytest.mark.parametrize("code", CODES, ids=variant_name)
@pytest.mark.parametrize("last_block", BAD_LAST_BLOCKS)
def test_last_block_with_bad_padding_fails(code, last_block):
    ciphertext = oracle_encrypt(code, b"B" * 16 + last_block, KEY.encode(), IV.encode(),
                                pad=False)
    error = raised(Aes().decrypt, ciphertext, code, KEY, IV)
    assert_failure(error, RuntimeError, DECRYPTION_FAILED, "decrypt")


@pytest.mark.parametrize("code", CODES, ids=variant_name)
@pytest.mark.parametrize("last_block, kept", [
    (b"A" * 15 + b"\x01", b"A" * 15), (b"A" * 14 + b"\x02\x02", b"A" * 14), (b"\x10" * 16, b""),
], ids=["one", "two", "sixteen"])
def test_last_block_with_good_padding_is_stripped(code, last_block, kept):
    ciphertext = oracle_encrypt(code, b"B" * 16 + last_block, KEY.encode(), IV.encode(),
                                pad=False)
    assert Aes().decrypt(ciphertext, code, KEY, IV) == b"B" * 16 + kept


@pytest.mark.parametrize("code", CODES, ids=variant_name)
@pytest.mark.parametrize("length", [0, 1, 15, 17, 31, 33])
def test_input_that_is_not_whole_blocks_fails(code, length):
    ciphertext = oracle_encrypt(code, b"p" * 40, KEY.encode(), IV.encode())
    data = (ciphertext + b"\0" * 16)[:length]
    for value in (data, bytearray(data)):
        error = raised(Aes().decrypt, value, code, KEY, IV)
        assert_failure(error, RuntimeError, DECRYPTION_FAILED, "decrypt")


@pytest.mark.parametrize("code", CODES, ids=variant_name)
def test_wrong_key_never_gives_the_plaintext_back(code):
    plaintext = b"attack at dawn, bring the maps"
    aes = Aes()
    ciphertext = aes.encrypt(plaintext.decode(), code, KEY, IV)
    size = VARIANTS[code][1]
    # Differing in the first, or only in the last, key byte used.
    for other in ("L" + KEY[1:], KEY[:size - 1] + "L" + KEY[size:]):
        try:
            result = aes.decrypt(ciphertext, code, other, IV)
        except RuntimeError as error:
            assert_failure(error, RuntimeError, DECRYPTION_FAILED, "decrypt")
        else:
            assert result != plaintext


# ---------------------------------------------------------------- the type argument

SAME_AS = [
    pytest.param(AesType.evp_aes_128_cbc, 0, id="attribute"),
    pytest.param(AesType.evp_aes_256_ecb, 5, id="attribute-ecb"),
    pytest.param(True, 1, id="True"),
    pytest.param(False, 0, id="False"),
    pytest.param(2.0, 2, id="float"),
    pytest.param(4 + 0j, 4, id="complex"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("value, code", SAME_AS)
def test_type_equal_to_a_variant_selects_it(method, value, code):
    data, expected = good_data(method, code)
    assert call(method, data, value) == expected


class AlwaysEqual:
    def __eq__(self, other):
        return True

    __hash__ = None


def test_type_equal_to_everything_selects_the_first_variant():
    assert Aes().encrypt("x", AlwaysEqual(), KEY, IV) == Aes().encrypt("x", 0, KEY, IV)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("value", [6, -1, 2.5, "evp_aes_128_cbc", None, AesType, b"\0"],
                         ids=["6", "-1", "2.5", "name", "None", "AesType", "bytes"])
def test_type_naming_no_variant_is_refused(method, value):
    data = "x" if method == "encrypt" else b"\0" * 16
    error = raised(call, method, data, value)
    assert_failure(error, TypeError, NO_VARIANT, method)


class Raising:
    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        if other == 3:
            raise self.error
        return False

    __hash__ = None


@pytest.mark.parametrize("method", METHODS)
def test_selector_failure_lies_inside_the_method_entry(method):
    data = "x" if method == "encrypt" else b"\0" * 16
    failure = LookupError("no comparison")
    error = raised(call, method, data, Raising(failure))
    assert error is failure
    assert module_entries(error) == [entry(method),
                                     callable_entry("__to_algmtype__", "evp_aes_128_ecb")]


# ---------------------------------------------------------------- the selector, found at each call

@pytest.mark.parametrize("method", METHODS)
def test_selector_is_looked_up_at_every_call(method, namespace):
    aes = Aes()
    seen = []
    type_value = object()

    def selector(*args, **kwargs):
        seen.append((args, kwargs))
        return 3

    namespace.setattr(Vesperline, "__to_algmtype__", selector)
    data, expected = good_data(method, 3)
    assert getattr(aes, method)(data, type_value, KEY, IV) == expected
    assert seen == [((type_value,), {})]
    namespace.setattr(Vesperline, "__to_algmtype__", lambda t: 4)
    data, expected = good_data(method, 4)
    assert getattr(aes, method)(data, type_value, KEY, IV) == expected
    namespace.delattr(Vesperline, "__to_algmtype__")
    error = raised(getattr(aes, method), data, 0, KEY, IV)
    assert_failure(error, NameError, "name '__to_algmtype__' is not defined", method)


def test_selector_is_found_among_the_builtins(namespace):
    namespace.setattr(builtins, "__to_algmtype__", lambda t: 5, raising=False)
    namespace.delattr(Vesperline, "__to_algmtype__")
    assert Aes().encrypt("x", 0, KEY, IV) == oracle_encrypt(5, b"x", KEY.encode(), b"")


class IntOf:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


UNSUPPORTED = (RuntimeError, "Unsupported algorithm type.")
TOO_LARGE = (OverflowError, "value too large to convert to enum AlgmType")
C_LONG = (OverflowError, "Python int too large to convert to C long")

# What a replacement selector returns -> the code the engine gets, or the failure.
SELECTOR_RESULTS = [
    pytest.param(5, 5, id="5"),
    pytest.param(True, 1, id="True"),
    pytest.param(2.9, 2, id="float-truncates"),
    pytest.param(-0.5, 0, id="float-towards-zero"),
    pytest.param(IntOf(4), 4, id="__int__"),
    pytest.param(9, UNSUPPORTED, id="9"),
    pytest.param(-1, UNSUPPORTED, id="-1-wraps"),
    pytest.param(-(1 << 30) + 1, UNSUPPORTED, id="-2**30+1-wraps"),
    pytest.param((1 << 32) - 1, UNSUPPORTED, id="2**32-1"),
    pytest.param(1 << 32, TOO_LARGE, id="2**32"),
    pytest.param((1 << 63) - 1, TOO_LARGE, id="2**63-1"),
    pytest.param(-(1 << 30), TOO_LARGE, id="-2**30"),
    pytest.param(-(1 << 63), TOO_LARGE, id="-2**63"),
    pytest.param(1 << 63, C_LONG, id="2**63"),
    pytest.param(-(1 << 63) - 1, C_LONG, id="-2**63-1"),
    pytest.param(1 << 64, C_LONG, id="2**64"),
    pytest.param(None, (TypeError, NO_VARIANT), id="None"),
    pytest.param("1", (TypeError, NO_VARIANT), id="str"),
    pytest.param(IntOf("1"), (TypeError, "__int__ returned non-int (type str)"),
                 id="__int__-gives-str"),
    pytest.param(float("nan"), (ValueError, "cannot convert float NaN to integer"), id="nan"),
    pytest.param(float("inf"), (OverflowError, "cannot convert float infinity to integer"),
                 id="inf"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("result, outcome", SELECTOR_RESULTS)
def test_selector_result_becomes_the_cipher_code(method, result, outcome, namespace):
    data, expected = good_data(method, outcome if isinstance(outcome, int) else 0)
    namespace.setattr(Vesperline, "__to_algmtype__", lambda t: result)
    if isinstance(outcome, int):
        assert call(method, data, 0) == expected
    else:
        assert_failure(raised(call, method, data, 0), *outcome, method)


def test_raising_int_conversion_is_passed_on(namespace):
    failure = ArithmeticError("no int")
    namespace.setattr(Vesperline, "__to_algmtype__", lambda t: IntOf(failure))
    error = raised(Aes().encrypt, "x", 0, KEY, IV)
    assert error is failure
    assert module_entries(error) == [entry("encrypt")]


DEPRECATED_INT = ("__int__ returned non-int (type bool).  The ability to return an instance of a "
                  "strict subclass of int is deprecated, and may be removed in a future version "
                  "of Python.")


def test_int_subclass_from_int_conversion_warns_then_converts(namespace):
    namespace.setattr(Vesperline, "__to_algmtype__", lambda t: IntOf(True))
    with pytest.warns(DeprecationWarning) as record:
        result = Aes().encrypt("x", 0, KEY, IV)
    assert [str(warning.message) for warning in record] == [DEPRECATED_INT]
    assert result == oracle_encrypt(1, b"x", KEY.encode(), IV.encode())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        error = raised(Aes().encrypt, "x", 0, KEY, IV)
    assert_failure(error, DeprecationWarning, DEPRECATED_INT, "encrypt")


# ---------------------------------------------------------------- argument conversion

class Encodes:
    """An object whose encode gives `result`, or raises a new `raises` when that is set."""

    def __init__(self, result=None, raises=None):
        self.result, self.raises = result, raises
        self.calls = []

    def encode(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.raises is not None:
            raise self.raises("encode failed")
        return self.result


class BytesChild(bytes):
    pass


class BytearrayChild(bytearray):
    pass


class StrChild(str):
    pass


class OwnEncode(str):
    def encode(self, *args):
        return b"Q" * 32


def test_encoded_parameters_take_what_encode_returns():
    aes = Aes()
    data, key, iv = Encodes(b"plain\0text"), Encodes(bytearray(b"k" * 32)), Encodes(
        BytesChild(b"i" * 16))
    expected = oracle_encrypt(1, b"plain\0text", b"k" * 32, b"i" * 16)
    assert aes.encrypt(data, 1, key, iv) == expected
    assert data.calls == key.calls == iv.calls == [(("utf-8",), {})]
    assert aes.decrypt(expected, 1, Encodes(b"k" * 32), Encodes(bytearray(b"i" * 16))) == (
        b"plain\0text")
    # A str subclass goes through its own encode, not straight to UTF-8.
    assert aes.encrypt(OwnEncode("ignored"), 2, OwnEncode("k"), OwnEncode("")) == oracle_encrypt(
        2, b"Q" * 32, b"Q" * 32, b"Q" * 32)
    assert aes.encrypt(StrChild("\u00e9t\u00e9"), 3, StrChild(KEY), StrChild("")) == (
        oracle_encrypt(3, "\u00e9t\u00e9".encode(), KEY.encode(), b""))


@pytest.mark.parametrize("wrap", [bytes, bytearray, BytesChild, BytearrayChild],
                         ids=["bytes", "bytearray", "bytes-subclass", "bytearray-subclass"])
@pytest.mark.parametrize("code", [0, 5], ids=["cbc", "ecb"])
def test_decrypt_data_may_be_any_bytes_or_bytearray(wrap, code):
    plaintext = b"byte parameter \0 \xff"
    ciphertext = oracle_encrypt(code, plaintext, KEY.encode(), IV.encode())
    value = wrap(ciphertext)
    result = Aes().decrypt(value, code, KEY, IV)
    assert type(result) is bytes and result == plaintext
    assert value == ciphertext


def _attribute_error(value):
    return (AttributeError, str(raised(getattr, value, "encode")))


def _encode_error(text):
    error = raised(text.encode, "utf-8")
    return (UnicodeEncodeError, str(error))


def _kinds(*pairs):
    return [pytest.param(value, outcome, conversion, id=name)
            for name, value, outcome, conversion in pairs]


# value for an encoded parameter -> (exception type, message), whether the conversion adds its entry
BAD_ENCODED = _kinds(
    ("bytes", b"k" * 32, _attribute_error(b""), False),
    ("bytearray", bytearray(b"k" * 32), _attribute_error(bytearray()), False),
    ("None", None, _attribute_error(None), False),
    ("int", 16, _attribute_error(16), False),
    ("lone-surrogate", "k" * 31 + "\ud800", _encode_error("k" * 31 + "\ud800"), False),
    ("low-surrogate-first", "\udfff" + "k" * 32, _encode_error("\udfff" + "k" * 32), False),
    ("encode-raises", Encodes(raises=ValueError), (ValueError, "encode failed"), False),
    ("encode-gives-str", Encodes("k" * 32), (TypeError, "expected bytes, str found"), True),
    ("encode-gives-None", Encodes(None), (TypeError, "expected bytes, NoneType found"), True),
    ("encode-gives-memoryview", Encodes(memoryview(b"k" * 32)),
     (TypeError, "expected bytes, memoryview found"), True),
)
ENCODED_POSITIONS = [("encrypt", 0), ("encrypt", 2), ("encrypt", 3), ("decrypt", 2),
                     ("decrypt", 3)]


@pytest.mark.parametrize("method, position", ENCODED_POSITIONS,
                         ids=[f"{m}-{['data', 'type', 'key', 'iv'][p]}"
                              for m, p in ENCODED_POSITIONS])
@pytest.mark.parametrize("value, outcome, conversion", BAD_ENCODED)
def test_encoded_parameter_refusals(method, position, value, outcome, conversion):
    # ECB, so the IV is converted although its content is never used.
    arguments = ["x" if method == "encrypt" else b"\0" * 16, 3, KEY, ""]
    arguments[position] = value
    error = raised(getattr(Aes(), method), *arguments)
    assert_failure(error, outcome[0], outcome[1], method, conversion)


@pytest.mark.parametrize("value", ["\0" * 16, "", None, memoryview(b"\0" * 16), 16, [0] * 16],
                         ids=["str", "empty-str", "None", "memoryview", "int", "list"])
def test_decrypt_data_must_be_bytes_or_bytearray(value):
    error = raised(Aes().decrypt, value, 3, KEY, "")
    message = f"expected bytes, {type(value).__name__} found"
    assert_failure(error, TypeError, message, "decrypt", conversion=True)


class Recorder:
    """Logs its use under `name`: encode for text arguments, comparison for the type."""

    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def encode(self, encoding):
        self.log.append(self.name)
        return self.value

    def __eq__(self, other):
        if self.log[-1:] != [self.name]:
            self.log.append(self.name)
        return self.value == other

    __hash__ = None


@pytest.mark.parametrize("method", METHODS)
def test_arguments_convert_in_order_data_type_key_iv(method):
    log = []
    data = (Recorder(log, "data", b"in order") if method == "encrypt"
            else oracle_encrypt(2, b"in order", KEY.encode(), IV.encode()))
    result = getattr(Aes(), method)(data, Recorder(log, "type", 2),
                                    Recorder(log, "key", KEY.encode()),
                                    Recorder(log, "iv", IV.encode()))
    assert result == call(method, "in order" if method == "encrypt" else data, 2)
    assert log == (["data"] if method == "encrypt" else []) + ["type", "key", "iv"]


GOOD = object()  # stands for data that the method accepts
# Several faults at once: the first in conversion order is the one reported.
FIRST_FAULT = [
    pytest.param("encrypt", b"data", "no variant", b"key", None, AttributeError, False,
                 id="encrypt-data-before-type"),
    pytest.param("decrypt", "data", "no variant", b"key", None, TypeError, True,
                 id="decrypt-data-before-type"),
    pytest.param(None, GOOD, "no variant", b"key", None, TypeError, False, id="type-before-key"),
    pytest.param(None, GOOD, 0, "\ud800", None, UnicodeEncodeError, False, id="key-before-iv"),
    pytest.param(None, GOOD, 0, "short", None, AttributeError, False, id="iv-before-engine"),
    pytest.param(None, GOOD, 0, "short", "", RuntimeError, False,
                 id="key-length-before-iv-length"),
]


@pytest.mark.parametrize("only, data, type_value, key, iv, kind, conversion", FIRST_FAULT)
def test_the_first_failing_step_is_the_one_reported(only, data, type_value, key, iv, kind,
                                                     conversion):
    for method in [only] if only else METHODS:
        value = good_data(method, 0)[0] if data is GOOD else data
        error = raised(getattr(Aes(), method), value, type_value, key, iv)
        assert_failure(error, kind, None, method, conversion)


# ---------------------------------------------------------------- binding

KEYWORDS = ["data", "type", "key", "iv"]


class KeywordName(str):
    pass


@pytest.mark.parametrize("method", METHODS)
def test_keywords_in_any_order_give_the_positional_result(method):
    aes = Aes()
    data = "keywords" if method == "encrypt" else oracle_encrypt(1, b"keywords", KEY.encode(),
                                                                 IV.encode())
    values = dict(zip(KEYWORDS, [data, 1, KEY, IV]))
    expected = getattr(aes, method)(data, 1, KEY, IV)
    function = getattr(Aes, method)
    for order in itertools.permutations(KEYWORDS):
        assert getattr(aes, method)(**{name: values[name] for name in order}) == expected
    for given_by_position in range(1, 4):
        positional = [values[name] for name in KEYWORDS[:given_by_position]]
        rest = {name: values[name] for name in reversed(KEYWORDS[given_by_position:])}
        assert getattr(aes, method)(*positional, **rest) == expected
        assert function(aes, *positional, **rest) == expected
    # Names made at run time, and names of a str subclass, are matched by equality.
    assert getattr(aes, method)(**{"".join(["ty", "pe"]): 1, "".join(["d", "ata"]): data,
                                   KeywordName("iv"): IV, KeywordName("key"): KEY}) == expected
    assert function(aes, data, 1, KEY, IV) == expected


# (call, message template); "{}" is the bare method name.
BINDING_FAILURES = [
    pytest.param(lambda m: m(), "{}() takes exactly 4 positional arguments (0 given)", id="none"),
    pytest.param(lambda m: m("d", 0, KEY), "{}() takes exactly 4 positional arguments (3 given)",
                 id="three"),
    pytest.param(lambda m: m("d", 0, KEY, IV, IV),
                 "{}() takes exactly 4 positional arguments (5 given)", id="five"),
    pytest.param(lambda m: m("d", 0, KEY, IV, "x", iv=IV),
                 "{}() takes exactly 4 positional arguments (5 given)", id="five-and-keyword"),
    pytest.param(lambda m: m(data="d", type=0, iv=IV),
                 "{}() takes exactly 4 positional arguments (2 given)", id="missing-key"),
    pytest.param(lambda m: m("d", 0, key=KEY, bogus=1),
                 "{}() takes exactly 4 positional arguments (3 given)",
                 id="missing-before-unexpected"),
    pytest.param(lambda m: m(type=0, key=KEY, iv=IV),
                 "{}() takes exactly 4 positional arguments (0 given)", id="missing-data"),
    pytest.param(lambda m: m("d", 0, KEY, IV, bogus=1),
                 "{}() got an unexpected keyword argument 'bogus'", id="unexpected"),
    pytest.param(lambda m: m("d", 0, key=KEY, iv=IV, zzz=1, data="d"),
                 "{}() got an unexpected keyword argument 'zzz'", id="unexpected-first"),
    pytest.param(lambda m: m("d", 0, key=KEY, iv=IV, data="d", zzz=1),
                 "{}() got multiple values for keyword argument 'data'", id="multiple-first"),
    pytest.param(lambda m: m("d", 0, KEY, IV, iv=IV),
                 "{}() got multiple values for keyword argument 'iv'", id="multiple-iv"),
    pytest.param(lambda m: m("d", 0, KEY, IV, Key=KEY),
                 "{}() got an unexpected keyword argument 'Key'", id="case-matters"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("bind, message", BINDING_FAILURES)
def test_binding_failures_report_the_header_line(method, bind, message):
    for function in (getattr(Aes(), method), lambda *a, **k: getattr(Aes, method)(Aes(), *a, **k)):
        error = raised(bind, function)
        assert type(error) is TypeError
        assert str(error) == message.format(method)
        assert module_entries(error) == [entry(method, None)]


@pytest.mark.parametrize("method", METHODS)
def test_class_call_without_arguments_needs_one(method):
    error = raised(getattr(Aes, method))
    assert (type(error), str(error)) == (TypeError, f"{method}() needs an argument")
    assert module_entries(error) == []


def test_instance_stays_usable_after_failures(namespace):
    aes = Aes()
    good = oracle_encrypt(2, b"still fine", KEY.encode(), IV.encode())
    failing = [
        lambda: aes.encrypt(b"x", 2, KEY, IV),
        lambda: aes.encrypt("\ud800", 2, KEY, IV),
        lambda: aes.encrypt("x", "nothing", KEY, IV),
        lambda: aes.encrypt("x", 2, "short", IV),
        lambda: aes.encrypt("x", 2, KEY, "short"),
        lambda: aes.decrypt("x", 2, KEY, IV),
        lambda: aes.decrypt(good[:-1], 2, KEY, IV),
        lambda: aes.decrypt(b"", 2, KEY, IV),
        lambda: aes.decrypt(good, 2, KEY, IV, IV),
        lambda: aes.encrypt(data="x"),
    ]
    for attempt in failing:
        raised(attempt)
        assert aes.encrypt("still fine", 2, KEY, IV) == good
        assert aes.decrypt(good, 2, KEY, IV) == b"still fine"
    namespace.setattr(Vesperline, "__to_algmtype__", lambda t: 9)
    raised(aes.encrypt, "x", 2, KEY, IV)
    namespace.undo()
    assert aes.encrypt("still fine", 2, KEY, IV) == good


# ---------------------------------------------------------------- kept state and argument copies


def _keys_alike_for_16_bytes(length):
    """Keys of `length` bytes that share their first 16 bytes and differ after them."""
    head = "0123456789abcdef"
    return [head + letter * (length - 16) for letter in "xyz"]


@pytest.mark.parametrize("code", [code for code in CODES if VARIANTS[code][1] > 16],
                         ids=lambda code: variant_name(code))
def test_key_differing_only_after_its_16th_byte_is_a_new_key(code):
    # One thread, one variant, keys in turn: a context kept from the previous call must not be
    # taken for the next key's.
    aes = Aes()
    keys = _keys_alike_for_16_bytes(VARIANTS[code][1])
    for key in keys + keys[::-1]:
        expected = oracle_encrypt(code, b"one text, three keys", key.encode(), IV.encode())
        assert aes.encrypt("one text, three keys", code, key, IV) == expected, key
        assert aes.decrypt(expected, code, key, IV) == b"one text, three keys", key
    # Right after the right key's call, the neighbour key must not open its text.
    for key, other in zip(keys, keys[1:]):
        sealed = oracle_encrypt(code, b"one text, three keys", key.encode(), IV.encode())
        assert aes.decrypt(sealed, code, key, IV) == b"one text, three keys"
        assert raised_or_result(aes.decrypt, sealed, code, other, IV) != b"one text, three keys"


def raised_or_result(call, *args):
    try:
        return call(*args)
    except RuntimeError as error:
        return error


class RewritesData:
    """A key or IV whose encode() changes the decrypt data bytearray, which is converted
    before it."""

    def __init__(self, value, data, change):
        self.value, self.data, self.change = value, data, change

    def encode(self, *args):
        self.change(self.data)
        return self.value.encode()


def _overwrite(data):
    data[:] = bytes(len(data))


def _grow(data):
    data.extend(b"\x55" * (1 << 20))


def _shrink(data):
    del data[16:]


@pytest.mark.parametrize("change", [_overwrite, _grow, _shrink],
                         ids=["overwritten", "grown", "shrunk"])
@pytest.mark.parametrize("position", [2, 3], ids=["key", "iv"])
@pytest.mark.parametrize("code", [0, 5], ids=["cbc", "ecb"])
def test_decrypt_data_is_the_bytearray_as_it_was_before_key_and_iv_encode(code, position,
                                                                          change):
    plaintext = b"decrypt data taken before key and iv are encoded" * 4
    sealed = oracle_encrypt(code, plaintext, KEY.encode(), IV.encode())
    data = bytearray(sealed)
    arguments = [data, code, KEY, IV]
    arguments[position] = RewritesData(arguments[position], data, change)
    assert Aes().decrypt(*arguments) == plaintext
    assert data != sealed  # the rewrite did happen, after the data was taken


class FreshIntOf(IntOf):
    """IntOf that a weak reference can follow, to see it freed after the call."""

    made = []

    def __init__(self, value):
        super().__init__(value)
        FreshIntOf.made.append(weakref.ref(self))

    def __int__(self):
        if self.value is ArithmeticError:
            raise ArithmeticError("no int")  # a new one each time: none outlives its call
        return super().__int__()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("value, outcome", [
    pytest.param(4, 4, id="code"),
    pytest.param(9, UNSUPPORTED, id="unsupported"),
    pytest.param("1", (TypeError, "__int__ returned non-int (type str)"), id="not-int"),
    pytest.param(ArithmeticError, (ArithmeticError, "no int"), id="raises"),
])
def test_selector_result_is_released_after_every_call(method, value, outcome, namespace):
    # A new result object on every call, as a real selector makes: each one must be gone once
    # its call returns, on the success and on the failure paths.
    FreshIntOf.made.clear()
    namespace.setattr(Vesperline, "__to_algmtype__", lambda t: FreshIntOf(value))
    data, expected = good_data(method, outcome if isinstance(outcome, int) else 0)
    for _ in range(5):
        if isinstance(outcome, int):
            assert call(method, data, 0) == expected
        else:
            error = raised(call, method, data, 0)
            assert (type(error), str(error)) == outcome
            del error
    assert len(FreshIntOf.made) == 5
    assert [ref() for ref in FreshIntOf.made] == [None] * 5


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("result", [1 << 40, 1 << 70], ids=["too-large", "c-long"])
def test_selector_int_result_keeps_its_reference_count(method, result, namespace):
    # Past the cached small ints, so that only these calls touch the count.
    held = result
    namespace.setattr(Vesperline, "__to_algmtype__", lambda t: held)
    data, _ = good_data(method, 3)
    before = sys.getrefcount(held)
    for _ in range(10):
        try:
            call(method, data, 0)
        except (RuntimeError, OverflowError):
            pass
    assert sys.getrefcount(held) == before
