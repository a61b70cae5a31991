"""The call catalogue: every public callable of the module on its success path and on each of its
failure paths, as zero-argument closures with the outcome each must have.

The leak loop under valgrind, the memory tests and the thread test all drive this one table, so a
failure path added here is checked by all of them. Building the catalogue costs one key
generation and a few files in a scratch folder.
"""

import contextlib
import copy
import os
import pickle
import time
import warnings

import Vesperline

Aes, AesType, Rsa, hash_class = Vesperline.Aes, Vesperline.AesType, Vesperline.Rsa, Vesperline.hash

CHEAP, GENKEY = "cheap", "genkey"


class Boom(Exception):
    """Raised by the hostile argument objects below; must reach the caller unchanged."""


class EncodeRaises:
    def encode(self, encoding):
        raise Boom("encode")


class EncodeGives:
    def __init__(self, value):
        self.value = value

    def encode(self, encoding):
        return self.value


class EqRaises:
    __hash__ = object.__hash__

    def __eq__(self, other):
        raise Boom("eq")


class TruthRaises:
    def __bool__(self):
        raise Boom("bool")


class EqGivesTruthRaises:
    __hash__ = object.__hash__

    def __eq__(self, other):
        return TruthRaises()


class IntRaises:
    def __int__(self):
        raise Boom("int")


class IntGives:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class EncodeYields:
    """Gives up the interpreter lock inside the call, so another thread runs meanwhile."""

    def __init__(self, text):
        self.text = text

    def encode(self, encoding):
        time.sleep(0)
        return self.text.encode(encoding)


class EqYields:
    __hash__ = object.__hash__

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        time.sleep(0)
        return self.value == other


class KeywordEqRaises(str):
    """A keyword name that no parameter matches by identity, and whose comparison raises."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("keyword eq")


class TextSubclass(str):
    pass


class AesChild(Aes):
    def __init__(self, tag):
        self.tag = tag


class RsaChild(Rsa):
    pass


_MISSING = object()


@contextlib.contextmanager
def rebound(name, value):
    """Rebinds (or, with _MISSING, deletes) a module-level name for the length of one call."""
    namespace = vars(Vesperline)
    old = namespace.get(name, _MISSING)
    if value is _MISSING:
        namespace.pop(name, None)
    else:
        namespace[name] = value
    try:
        yield
    finally:
        if old is _MISSING:
            namespace.pop(name, None)
        else:
            namespace[name] = old


class Ok:
    """The call returns; `check` (optional) tests the result."""

    def __init__(self, check=None):
        self.check = check

    def verify(self, result):
        if self.check is not None and not self.check(result):
            return f"unexpected result {result!r:.200}"
        return None


class Raises:
    def __init__(self, exc_type, message=None):
        self.exc_type, self.message = exc_type, message

    def verify_exception(self, error):
        if type(error) is not self.exc_type:
            return f"raised {type(error).__name__}: {error}, expected {self.exc_type.__name__}"
        if self.message is not None and self.message not in str(error):
            return f"raised {type(error).__name__}: {error}, expected message {self.message!r}"
        return None


class RaisesOrReturns(Raises):
    """OpenSSL 3.2 and later answer a PKCS#1 v1.5 block with bad padding by returning substitute
    bytes (implicit rejection) where 3.0 fails; either is correct here."""

    def verify(self, result):
        return None if type(result) is bytes else f"returned {result!r:.200}"


class Case:
    """One call. `target` names the public callable it exercises; `cost` GENKEY marks the one
    call too slow to repeat freely; `shared_state` marks calls that rebind module-level names
    (never run from several threads at once); `normalize` turns a randomised result into
    something two runs can compare."""

    def __init__(self, target, label, call, expect, cost=CHEAP, shared_state=False,
                 normalize=None):
        self.target, self.label, self.call, self.expect = target, label, call, expect
        self.cost, self.shared_state, self.normalize = cost, shared_state, normalize

    @property
    def name(self):
        return f"{self.target}[{self.label}]"

    def outcome(self):
        """("ok", normalised result) or ("raise", type name, message): comparable across runs."""
        try:
            result = self.call()
        except Exception as error:  # noqa: BLE001 - every ordinary exception is an outcome
            return ("raise", type(error).__name__, str(error))
        return ("ok", self.normalize(result) if self.normalize else result)

    def check(self):
        """None when the call behaves as the case says, else a description of what it did."""
        try:
            result = self.call()
        except Exception as error:  # noqa: BLE001
            if isinstance(self.expect, Raises):
                return self.expect.verify_exception(error)
            return f"raised {type(error).__name__}: {error}"
        if isinstance(self.expect, RaisesOrReturns):
            return self.expect.verify(result)
        if isinstance(self.expect, Raises):
            return f"returned {result!r:.200}, expected {self.expect.exc_type.__name__}"
        return self.expect.verify(result)


def is_bytes_of(length):
    return lambda result: type(result) is bytes and len(result) == length


def equals(expected):
    return lambda result: type(result) is type(expected) and result == expected


# ---------------------------------------------------------------------------- the catalogue

KEYS = {16: "k" * 16, 24: "K" * 24, 32: "0123456789abcdef0123456789ABCDEF"}
KEY_BYTES = {0: 16, 1: 24, 2: 32, 3: 16, 4: 24, 5: 32}
IV = "i" * 16
PLAINTEXT = "attack at dawn \u00e9\u4e2d"


def _key_for(code):
    return KEYS[KEY_BYTES[code]]


def _binding_cases(target, function, good_args, parameters):
    """The binding failures every callable with parameters shares: counts, missing and
    unexpected keywords, a keyword given twice, a keyword whose comparison raises."""
    keywords = dict(zip(parameters, good_args))
    first, rest = parameters[0], dict(list(keywords.items())[1:])
    return [
        Case(target, "no-arguments", lambda: function(), Raises(TypeError, "positional")),
        Case(target, "one-too-many", lambda: function(*good_args, None),
             Raises(TypeError, "positional")),
        Case(target, "one-too-few", lambda: function(*good_args[:-1]),
             Raises(TypeError, "positional")),
        Case(target, "by-keyword", lambda: function(**keywords), Ok()),
        Case(target, "missing-keyword",
             lambda: function(**{k: v for k, v in keywords.items() if k != parameters[-1]}),
             Raises(TypeError, "positional")),
        Case(target, "unexpected-keyword", lambda: function(*good_args, bogus=1),
             Raises(TypeError, "unexpected keyword")),
        Case(target, "keyword-twice", lambda: function(good_args[0], **{first: good_args[0]},
                                                        **rest),
             Raises(TypeError, "multiple values")),
        Case(target, "keyword-eq-raises",
             lambda: function(**{KeywordEqRaises(first + "_"): good_args[0]}, **rest),
             Raises(Boom)),
    ]


def _hash_cases(paths):
    cases = []
    hasher = hash_class()
    for name, size in (("md5", 16), ("sha256", 32)):
        target = f"hash.{name}"
        method = getattr(hash_class, name)
        cases += [
            Case(target, "ascii", lambda m=method: m("abc"), Ok(is_bytes_of(size))),
            Case(target, "empty", lambda m=method: m(""), Ok(is_bytes_of(size))),
            Case(target, "non-ascii", lambda m=method: m(PLAINTEXT), Ok(is_bytes_of(size))),
            Case(target, "large", lambda m=method: m("x" * 100000), Ok(is_bytes_of(size))),
            Case(target, "via-instance", lambda n=name: getattr(hasher, n)("abc"),
                 Ok(is_bytes_of(size))),
            Case(target, "lone-surrogate", lambda m=method: m("a\ud800"),
                 Raises(UnicodeEncodeError)),
        ]
        cases += _text_parameter_cases(target, method)
        cases += _binding_cases(target, method, ("abc",), ("text",))
    for name, size in (("md5withfile", 16), ("sha256withfile", 32)):
        target = f"hash.{name}"
        method = getattr(hash_class, name)
        cases += [
            Case(target, "file", lambda m=method: m(paths["file"]), Ok(is_bytes_of(size))),
            Case(target, "empty-file", lambda m=method: m(paths["empty"]),
                 Ok(is_bytes_of(size))),
            Case(target, "missing-file", lambda m=method: m(paths["missing"]),
                 Raises(RuntimeError, "Error opening file.")),
            Case(target, "directory", lambda m=method: m(paths["directory"]),
                 Raises(RuntimeError, "Error reading file.")),
            Case(target, "empty-path", lambda m=method: m(""),
                 Raises(RuntimeError, "Error opening file.")),
            Case(target, "nul-in-path", lambda m=method: m(paths["file"] + "\0x"),
                 Raises(RuntimeError, "Error opening file.")),
            Case(target, "lone-surrogate", lambda m=method: m(paths["file"] + "\udcff"),
                 Raises(UnicodeEncodeError)),
        ]
        cases += _text_parameter_cases(target, method)
        cases += _binding_cases(target, method, (paths["file"],), ("text",))
    return cases


def _text_parameter_cases(target, method):
    return [
        Case(target, f"text-is-{label}", lambda m=method, v=value: m(v),
             Raises(TypeError, "incorrect type"))
        for label, value in (("bytes", b"abc"), ("bytearray", bytearray(b"abc")),
                             ("memoryview", memoryview(b"abc")), ("none", None), ("int", 5),
                             ("str-subclass", TextSubclass("abc")), ("eq-raises", EqRaises()))
    ]


def _selector_cases():
    target = "__to_algmtype__"
    select = Vesperline.__to_algmtype__
    cases = [
        Case(target, f"selects-{label}", lambda v=value: select(v), Ok(equals(code)))
        for label, value, code in (("0", 0, 0), ("5", 5, 5), ("true", True, 1), ("4.0", 4.0, 4),
                                   ("attribute", AesType.evp_aes_256_ecb, 5))
    ]
    cases += [
        Case(target, f"selects-nothing-{label}", lambda v=value: select(v), Ok(equals(None)))
        for label, value in (("6", 6), ("-1", -1), ("str", "evp_aes_128_cbc"), ("none", None),
                             ("bytes", b"\0"), ("huge", 2 ** 100), ("class", AesType))
    ]
    cases += [
        Case(target, "eq-yields", lambda: select(EqYields(3)), Ok(equals(3))),
        Case(target, "eq-raises", lambda: select(EqRaises()), Raises(Boom)),
        Case(target, "truth-raises", lambda: select(EqGivesTruthRaises()), Raises(Boom)),
        Case(target, "aestype-missing",
             lambda: _with(rebound("AesType", _MISSING), lambda: select(0)),
             Raises(NameError, "AesType"), shared_state=True),
        Case(target, "aestype-attribute-missing",
             lambda: _with(rebound("AesType", type("Bare", (), {})), lambda: select(0)),
             Raises(AttributeError), shared_state=True),
        Case(target, "aestype-attribute-eq-raises",
             lambda: _with(rebound("AesType", type("Odd", (), {"evp_aes_128_cbc": EqRaises()})),
                           lambda: select(0)),
             Raises(Boom), shared_state=True),
    ]
    cases += _binding_cases(target, select, (0,), ("t",))
    return cases


def _with(context, call):
    with context:
        return call()


def _aes_cases():
    aes = Aes()
    cases = []
    ciphertexts = {}
    for code in range(6):
        key = _key_for(code)
        ciphertexts[code] = aes.encrypt(PLAINTEXT, code, key, IV)
        cases += [
            Case("Aes.encrypt", f"code-{code}",
                 lambda c=code, k=key: aes.encrypt(PLAINTEXT, c, k, IV), Ok(is_bytes_of(32))),
            Case("Aes.decrypt", f"code-{code}",
                 lambda c=code, k=key: aes.decrypt(ciphertexts[c], c, k, IV),
                 Ok(equals(PLAINTEXT.encode()))),
            Case("Aes.encrypt", f"short-key-code-{code}",
                 lambda c=code: aes.encrypt(PLAINTEXT, c, "short", IV),
                 Raises(RuntimeError, "key loading failed, please check the key length")),
            Case("Aes.decrypt", f"short-key-code-{code}",
                 lambda c=code: aes.decrypt(ciphertexts[c], c, "short", IV),
                 Raises(RuntimeError, "key loading failed, please check the key length")),
        ]
    bad_padding = _bad_padding_block(aes, ciphertexts[0])
    k16 = KEYS[16]
    encrypt, decrypt = aes.encrypt, aes.decrypt
    cases += [
        Case("Aes.encrypt", "empty", lambda: encrypt("", 0, k16, IV), Ok(is_bytes_of(16))),
        Case("Aes.encrypt", "large", lambda: encrypt("x" * 100000, 2, KEYS[32], IV),
             Ok(is_bytes_of(100016))),
        Case("Aes.encrypt", "ecb-empty-iv", lambda: encrypt("x", 3, k16, ""),
             Ok(is_bytes_of(16))),
        Case("Aes.encrypt", "long-key-and-iv", lambda: encrypt("x", 0, k16 * 3, IV * 3),
             Ok(is_bytes_of(16))),
        Case("Aes.encrypt", "short-iv", lambda: encrypt("x", 0, k16, "i" * 15),
             Raises(RuntimeError, "iv loading failed, please check the iv length")),
        Case("Aes.encrypt", "non-ascii-key", lambda: encrypt("x", 0, "\u00e9" * 8, IV),
             Ok(is_bytes_of(16))),
        Case("Aes.encrypt", "str-subclass-data", lambda: encrypt(TextSubclass("x"), 0, k16, IV),
             Ok(is_bytes_of(16))),
        Case("Aes.encrypt", "encode-gives-bytearray",
             lambda: encrypt(EncodeGives(bytearray(b"x")), 0, EncodeGives(bytearray(k16.encode())),
                             EncodeGives(bytearray(IV.encode()))),
             Ok(is_bytes_of(16))),
        Case("Aes.encrypt", "arguments-yield",
             lambda: encrypt(EncodeYields(PLAINTEXT), EqYields(2), EncodeYields(KEYS[32]),
                             EncodeYields(IV)),
             Ok(equals(aes.encrypt(PLAINTEXT, 2, KEYS[32], IV)))),
        Case("Aes.decrypt", "arguments-yield",
             lambda: decrypt(ciphertexts[4], EqYields(4), EncodeYields(KEYS[24]),
                             EncodeYields("")),
             Ok(equals(PLAINTEXT.encode()))),
        Case("Aes.decrypt", "bytearray", lambda: decrypt(bytearray(ciphertexts[0]), 0, k16, IV),
             Ok(equals(PLAINTEXT.encode()))),
        Case("Aes.decrypt", "bad-padding", lambda: decrypt(bad_padding, 0, k16, IV),
             Raises(RuntimeError, "decryption failed")),
        Case("Aes.decrypt", "partial-block", lambda: decrypt(ciphertexts[0][:-1], 0, k16, IV),
             Raises(RuntimeError, "decryption failed")),
        Case("Aes.decrypt", "short-block", lambda: decrypt(b"\0" * 5, 3, k16, ""),
             Raises(RuntimeError, "decryption failed")),
        Case("Aes.decrypt", "empty", lambda: decrypt(b"", 0, k16, IV),
             Raises(RuntimeError, "decryption failed")),
        Case("Aes.decrypt", "short-iv", lambda: decrypt(ciphertexts[1], 1, KEYS[24], "iv"),
             Raises(RuntimeError, "iv loading failed, please check the iv length")),
        Case("Aes.decrypt", "data-is-str", lambda: decrypt("abc", 0, k16, IV),
             Raises(TypeError)),
        Case("Aes.decrypt", "data-is-memoryview",
             lambda: decrypt(memoryview(ciphertexts[0]), 0, k16, IV), Raises(TypeError)),
        Case("Aes.decrypt", "data-is-none", lambda: decrypt(None, 0, k16, IV),
             Raises(TypeError)),
    ]
    for target, method, data in (("Aes.encrypt", encrypt, "x"),
                                 ("Aes.decrypt", decrypt, ciphertexts[0])):
        cases += _encoded_parameter_cases(target, lambda v, m=method, d=data: m(d, 0, v, IV),
                                          "key", 16)
        cases += _encoded_parameter_cases(target, lambda v, m=method, d=data: m(d, 0, k16, v),
                                          "iv", 16)
        cases += _selector_failure_cases(target, lambda t, m=method, d=data: m(d, t, k16, IV))
        cases += _binding_cases(target, method, (data, 0, k16, IV), ("data", "type", "key", "iv"))
        cases += _unbound_method_cases(target, getattr(Aes, target.split(".")[1]),
                                       (data, 0, k16, IV))
        cases.append(Case(target, "via-subclass",
                          lambda m=method.__name__, d=data: getattr(AesChild("t"), m)(d, 0, k16,
                                                                                       IV),
                          Ok()))
    cases += _encoded_parameter_cases("Aes.encrypt", lambda v: encrypt(v, 0, k16, IV), "data", 0)
    return cases


def _bad_padding_block(aes, ciphertext):
    """The ciphertext with its last byte changed so that the padding no longer checks out."""
    key = KEYS[16]
    for flip in range(1, 256):
        candidate = ciphertext[:-1] + bytes([ciphertext[-1] ^ flip])
        try:
            aes.decrypt(candidate, 0, key, IV)
        except RuntimeError:
            return candidate
    raise AssertionError("no altered block fails to decrypt")


def _encoded_parameter_cases(target, call, parameter, length):
    """An encoded parameter given every kind of wrong value; `call(value)` makes the call."""
    good = "e" * length
    return [
        Case(target, f"{parameter}-is-bytes", lambda: call(good.encode()), Raises(AttributeError)),
        Case(target, f"{parameter}-is-bytearray", lambda: call(bytearray(good.encode())),
             Raises(AttributeError)),
        Case(target, f"{parameter}-is-none", lambda: call(None), Raises(AttributeError)),
        Case(target, f"{parameter}-is-int", lambda: call(7), Raises(AttributeError)),
        Case(target, f"{parameter}-lone-surrogate", lambda: call(good + "\ud800"),
             Raises(UnicodeEncodeError)),
        Case(target, f"{parameter}-encode-raises", lambda: call(EncodeRaises()), Raises(Boom)),
        Case(target, f"{parameter}-encode-gives-str", lambda: call(EncodeGives(good)),
             Raises(TypeError)),
        Case(target, f"{parameter}-encode-gives-int", lambda: call(EncodeGives(3)),
             Raises(TypeError)),
        Case(target, f"{parameter}-encode-gives-memoryview",
             lambda: call(EncodeGives(memoryview(good.encode()))), Raises(TypeError)),
    ]


def _selector_failure_cases(target, call):
    """`type` values that select nothing or raise, and replaced selectors whose results the
    int-to-cipher-code conversion refuses or the engine rejects."""
    def replaced(result):
        return lambda: _with(rebound("__to_algmtype__", lambda t: result), lambda: call(0))

    def as_error(call_):
        def run():
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                return call_()
        return run

    return [
        Case(target, "type-selects-nothing", lambda: call("evp_aes_128_cbc"),
             Raises(TypeError, "an integer is required")),
        Case(target, "type-6", lambda: call(6), Raises(TypeError, "an integer is required")),
        Case(target, "type-eq-raises", lambda: call(EqRaises()), Raises(Boom)),
        Case(target, "type-truth-raises", lambda: call(EqGivesTruthRaises()), Raises(Boom)),
        Case(target, "selector-gives-9", replaced(9),
             Raises(RuntimeError, "Unsupported algorithm type."), shared_state=True),
        Case(target, "selector-gives-minus-1", replaced(-1),
             Raises(RuntimeError, "Unsupported algorithm type."), shared_state=True),
        Case(target, "selector-gives-2**32", replaced(2 ** 32),
             Raises(OverflowError, "value too large"), shared_state=True),
        Case(target, "selector-gives-2**64", replaced(2 ** 64), Raises(OverflowError),
             shared_state=True),
        Case(target, "selector-gives-float", replaced(0.5), Ok(), shared_state=True),
        Case(target, "selector-gives-nan", replaced(float("nan")), Raises(ValueError),
             shared_state=True),
        Case(target, "selector-gives-int-raises", replaced(IntRaises()), Raises(Boom),
             shared_state=True),
        Case(target, "selector-gives-int-gives-float", replaced(IntGives(1.5)),
             Raises(TypeError, "returned non-int"), shared_state=True),
        Case(target, "selector-gives-int-gives-bool", as_error(replaced(IntGives(False))),
             Raises(DeprecationWarning), shared_state=True),
        Case(target, "selector-missing",
             lambda: _with(rebound("__to_algmtype__", _MISSING), lambda: call(0)),
             Raises(NameError, "__to_algmtype__"), shared_state=True),
    ]


def _unbound_method_cases(target, function, good_args):
    return [
        Case(target, "unbound-no-self", lambda: function(), Raises(TypeError, "needs an argument")),
        Case(target, "unbound-foreign-self", lambda: function(object(), *good_args),
             Raises(TypeError)),
    ]


def _rsa_key_forms(pub, pri):
    """The pair in the other PEM forms, and pass-phrase protected, when the oracle is there."""
    try:
        from cryptography.hazmat.primitives import serialization
    except ImportError:
        return {}
    key = serialization.load_pem_private_key(pri.encode(), password=None)
    pem = serialization.Encoding.PEM
    return {
        "spki": key.public_key().public_bytes(
            pem, serialization.PublicFormat.SubjectPublicKeyInfo).decode(),
        "pkcs8": key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                   serialization.NoEncryption()).decode(),
        "encrypted": key.private_bytes(pem, serialization.PrivateFormat.TraditionalOpenSSL,
                                       serialization.BestAvailableEncryption(b"pass")).decode(),
    }


def _rsa_cases():
    rsa = Rsa()
    pub, pri = Rsa.genkey()
    forms = _rsa_key_forms(pub, pri)
    pub_block = rsa.pub_encrypt("secret", pub)
    pri_block = rsa.pri_encrypt("signed", pri)
    recover = lambda block: rsa.pri_decrypt(block, pri)  # noqa: E731
    load_public = Raises(RuntimeError, "failed to load public key.")
    load_private = Raises(RuntimeError, "failed to load private key.")
    cases = [
        Case("Rsa.genkey", "pair", Rsa.genkey,
             Ok(lambda r: type(r) is tuple and r[0].startswith("-----BEGIN RSA PUBLIC KEY")),
             cost=GENKEY, normalize=lambda r: (len(r[0]), r[1][:31])),
        Case("Rsa.genkey", "positional", lambda: Rsa.genkey(1), Raises(TypeError, "positional")),
        Case("Rsa.genkey", "keyword", lambda: Rsa.genkey(bits=1),
             Raises(TypeError, "unexpected keyword")),
        Case("Rsa.pub_encrypt", "ok", lambda: rsa.pub_encrypt("secret", pub),
             Ok(is_bytes_of(256)), normalize=recover),
        Case("Rsa.pub_encrypt", "empty", lambda: rsa.pub_encrypt("", pub), Ok(is_bytes_of(256)),
             normalize=recover),
        Case("Rsa.pub_encrypt", "245-bytes", lambda: rsa.pub_encrypt("x" * 245, pub),
             Ok(is_bytes_of(256)), normalize=recover),
        Case("Rsa.pub_encrypt", "246-bytes", lambda: rsa.pub_encrypt("x" * 246, pub),
             Raises(RuntimeError, "encryption failed")),
        Case("Rsa.pub_encrypt", "246-utf8-bytes", lambda: rsa.pub_encrypt("\u00e9" * 123, pub),
             Raises(RuntimeError, "encryption failed")),
        Case("Rsa.pub_encrypt", "private-key", lambda: rsa.pub_encrypt("x", pri), load_public),
        Case("Rsa.pub_encrypt", "nul-after-key", lambda: rsa.pub_encrypt("x", pub + "\0junk"),
             Ok(is_bytes_of(256)), normalize=recover),
        Case("Rsa.pri_encrypt", "ok", lambda: rsa.pri_encrypt("signed", pri),
             Ok(equals(pri_block))),
        Case("Rsa.pri_encrypt", "246-bytes", lambda: rsa.pri_encrypt("x" * 246, pri),
             Raises(RuntimeError, "encryption failed")),
        Case("Rsa.pri_encrypt", "public-key", lambda: rsa.pri_encrypt("x", pub), load_private),
        Case("Rsa.pub_decrypt", "ok", lambda: rsa.pub_decrypt(pri_block, pub),
             Ok(equals(b"signed"))),
        Case("Rsa.pub_decrypt", "bytearray", lambda: rsa.pub_decrypt(bytearray(pri_block), pub),
             Ok(equals(b"signed"))),
        Case("Rsa.pub_decrypt", "not-signed-block", lambda: rsa.pub_decrypt(pub_block, pub),
             Raises(RuntimeError, "decryption failed")),
        Case("Rsa.pub_decrypt", "300-bytes", lambda: rsa.pub_decrypt(b"\0" * 300, pub),
             Raises(RuntimeError, "decryption failed")),
        Case("Rsa.pub_decrypt", "private-key", lambda: rsa.pub_decrypt(pri_block, pri),
             load_public),
        Case("Rsa.pri_decrypt", "ok", lambda: rsa.pri_decrypt(pub_block, pri),
             Ok(equals(b"secret"))),
        Case("Rsa.pri_decrypt", "bytearray", lambda: rsa.pri_decrypt(bytearray(pub_block), pri),
             Ok(equals(b"secret"))),
        Case("Rsa.pri_decrypt", "zero-block", lambda: rsa.pri_decrypt(b"\0" * 256, pri),
             RaisesOrReturns(RuntimeError, "decryption failed")),
        Case("Rsa.pri_decrypt", "300-bytes", lambda: rsa.pri_decrypt(b"\0" * 300, pri),
             Raises(RuntimeError, "decryption failed")),
        Case("Rsa.pri_decrypt", "empty-block", lambda: rsa.pri_decrypt(b"", pri),
             RaisesOrReturns(RuntimeError, "decryption failed")),
        Case("Rsa.pri_decrypt", "public-key", lambda: rsa.pri_decrypt(pub_block, pub),
             load_private),
        Case("Rsa.pub_encrypt", "arguments-yield",
             lambda: rsa.pub_encrypt(EncodeYields("secret"), EncodeYields(pub)),
             Ok(is_bytes_of(256)), normalize=recover),
        Case("Rsa.pub_decrypt", "key-yields", lambda: rsa.pub_decrypt(pri_block, EncodeYields(pub)),
             Ok(equals(b"signed"))),
        Case("Rsa.pub_encrypt", "via-subclass", lambda: RsaChild().pub_encrypt("x", pub),
             Ok(is_bytes_of(256)), normalize=recover),
    ]
    if forms:
        cases += [
            Case("Rsa.pub_encrypt", "spki-key", lambda: rsa.pub_encrypt("x", forms["spki"]),
                 load_public),
            Case("Rsa.pri_encrypt", "pkcs8-key", lambda: rsa.pri_encrypt("x", forms["pkcs8"]),
                 Ok(is_bytes_of(256))),
            Case("Rsa.pri_decrypt", "encrypted-key",
                 lambda: rsa.pri_decrypt(pub_block, forms["encrypted"]), load_private),
        ]
    operations = (("pub_encrypt", "secret", pub, "pub_key"), ("pri_encrypt", "signed", pri,
                                                               "pri_key"),
                  ("pub_decrypt", pri_block, pub, "pub_key"),
                  ("pri_decrypt", pub_block, pri, "pri_key"))
    for name, data, key, key_parameter in operations:
        target = f"Rsa.{name}"
        method = getattr(rsa, name)
        bad_key = load_public if name.startswith("pub") else load_private
        cases += [
            Case(target, "garbage-key", lambda m=method, d=data: m(d, "not a key"), bad_key),
            Case(target, "empty-key", lambda m=method, d=data: m(d, ""), bad_key),
            Case(target, "damaged-key",
                 lambda m=method, d=data, k=key: m(d, k[:60] + "!" + k[61:]), bad_key),
            Case(target, "truncated-key", lambda m=method, d=data, k=key: m(d, k[:200]),
                 bad_key),
        ]
        cases += _encoded_parameter_cases(target, lambda v, m=method, d=data: m(d, v), "key", 0)
        if name.endswith("encrypt"):
            cases += _encoded_parameter_cases(target, lambda v, m=method, k=key: m(v, k),
                                              "data", 0)
        else:
            cases += [
                Case(target, f"data-is-{label}", lambda m=method, k=key, v=value: m(v, k),
                     Raises(TypeError))
                for label, value in (("str", "abc"), ("none", None),
                                     ("memoryview", memoryview(b"abc")), ("int", 3))
            ]
        binding = _binding_cases(target, method, (data, key), ("data", key_parameter))
        if name == "pub_encrypt":
            for case in binding:
                case.normalize = recover
        cases += binding
        cases += _unbound_method_cases(target, getattr(Rsa, name), (data, key))
    return cases


def _instance_cases():
    cases = []
    for cls in (Aes, Rsa):
        name = cls.__name__
        cases += [
            Case(f"{name}()", "plain", lambda c=cls: c(), Ok(lambda r, c=cls: type(r) is c),
                 normalize=lambda r: type(r).__name__),
            Case(f"{name}()", "ignored-arguments", lambda c=cls: c(1, "x", key=2),
                 Ok(lambda r, c=cls: type(r) is c), normalize=lambda r: type(r).__name__),
            Case(f"{name}.__reduce__", "refused", lambda c=cls: c().__reduce__(),
                 Raises(TypeError, "no default __reduce__")),
            Case(f"{name}.__reduce__", "argument", lambda c=cls: c().__reduce__(1),
                 Raises(TypeError, "positional")),
            Case(f"{name}.__setstate__", "refused", lambda c=cls: c().__setstate__({}),
                 Raises(TypeError, "no default __reduce__")),
            Case(f"{name}.__setstate__", "no-argument", lambda c=cls: c().__setstate__(),
                 Raises(TypeError, "positional")),
            Case(f"{name}.__reduce__", "pickle", lambda c=cls: pickle.dumps(c(), protocol=2),
                 Raises(TypeError, "no default __reduce__")),
            Case(f"{name}.__reduce__", "deepcopy", lambda c=cls: copy.deepcopy(c()),
                 Raises(TypeError, "no default __reduce__")),
            Case(f"{name}()", "attribute-refused", lambda c=cls: setattr(c(), "x", 1),
                 Raises(AttributeError)),
        ]
    cases.append(Case("Aes()", "subclass-with-init", lambda: AesChild("tag").tag, Ok(equals("tag"))))
    return cases


def build_cases(workdir):
    """Every case, in a fixed order. `workdir` is a scratch folder for the digest files."""
    paths = {
        "file": os.path.join(workdir, "data.bin"),
        "empty": os.path.join(workdir, "empty.bin"),
        "missing": os.path.join(workdir, "missing.bin"),
        "directory": workdir,
    }
    with open(paths["file"], "wb") as stream:
        stream.write(bytes(range(256)) * 80)
    open(paths["empty"], "wb").close()
    cases = (_hash_cases(paths) + _selector_cases() + _aes_cases() + _rsa_cases()
             + _instance_cases())
    missing = public_callables() - {case.target for case in cases}
    if missing:
        raise AssertionError(f"the call catalogue has no case for {sorted(missing)}: extend it")
    return cases


def public_callables():
    """The names of every public callable the module offers, found by walking the module, so
    that a callable added later without cases here is noticed."""
    names = {"Aes()", "Rsa()"}
    for name, value in vars(Vesperline).items():
        if name.startswith("_") and name != "__to_algmtype__":
            continue
        if isinstance(value, type):
            for attribute in vars(value):
                public = not attribute.startswith("_") or attribute in ("__reduce__",
                                                                        "__setstate__")
                if public and callable(getattr(value, attribute)):
                    names.add(f"{name}.{attribute}")
        elif callable(value):
            names.add(name)
    return names


def call_plan(cases, slow=2e-4, fast_repeat=8, slow_repeat=1):
    """One cycle of calls for the bounded loops: every fast case `fast_repeat` times, every case
    slower than `slow` seconds (the private-key operations, which OpenSSL's key decoder makes
    slow even when it refuses the text) `slow_repeat` times. Key generation is left to the
    caller."""
    fast, slow_cases = [], []
    for case in cases:
        if case.cost == GENKEY:
            continue
        started = time.perf_counter()
        case.outcome()
        (fast if time.perf_counter() - started < slow else slow_cases).append(case)
    return fast * fast_repeat + slow_cases * slow_repeat


def verify(cases, skip_genkey=False):
    """Calls each case once and lists those that do not behave as they say (and any two cases
    that share a name, since the drivers key their results by name). `skip_genkey` leaves out
    key generation, which building the catalogue has just run."""
    names = [case.name for case in cases]
    doubles = sorted({name for name in names if names.count(name) > 1})
    problems = [f"{case.name}: {problem}" for case in cases
                if not (skip_genkey and case.cost == GENKEY)
                and (problem := case.check()) is not None]
    return [f"{name}: name used twice" for name in doubles] + problems
