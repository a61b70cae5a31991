"""Calls every public callable with generated arguments of every kind a caller can pass, for a
bounded time, and checks each outcome.

A call must end in a result or an ordinary exception: never a crash, never a SystemError (which
is also how "error return without exception set" and "result with an exception set" surface).
Beyond that, each call is held to what can be known without the module:

- exceptions are of the kinds the boundary raises (or the hostile objects' own Boom);
- results have the right type and size, digests equal hashlib's, AES results equal the
  `cryptography` package's for the same bytes, RSA results decrypt back;
- every argument object has the same reference count after the call as before it, and a new
  result is referenced once: a reference the module leaked or dropped shows up here long
  before it turns into a leak or a crash.

Hypothesis generates the calls; each target runs in rounds of examples until the time is up.
Before every call its description is written to --last-call, so a crash (which no Python code
survives) leaves the input that caused it behind. Run it with the interpreter that has the
module installed (the sanitizer build in CI):

    fuzz_api.py [--seconds 90] [--seed N] [--last-call FILE]
"""

import argparse
import gc
import hashlib
import os
import random
import sys
import tempfile
import time
import traceback
import warnings

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from hypothesis import HealthCheck, Phase, given, seed, settings, strategies as st  # noqa: E402
from hypothesis.errors import HypothesisWarning  # noqa: E402

import Vesperline  # noqa: E402
from reliability.calls import (  # noqa: E402
    Boom, EncodeGives, EncodeRaises, EqGivesTruthRaises, EqRaises, IntGives, IntRaises,
    KeywordEqRaises, TextSubclass, TruthRaises, _MISSING, rebound)

Aes, AesType, Rsa, hash_class = Vesperline.Aes, Vesperline.AesType, Vesperline.Rsa, Vesperline.hash

ORDINARY = (TypeError, AttributeError, UnicodeError, RuntimeError, OverflowError, ValueError,
            NameError, DeprecationWarning, Boom)


class Finding(AssertionError):
    pass


# ---------------------------------------------------------------------------- hostile values

class EqGives:
    __hash__ = object.__hash__

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return self.value

    def __repr__(self):
        return f"EqGives({self.value!r})"


class IndexRaises:
    def __index__(self):
        raise Boom("index")


class IntSubclass(int):
    pass


class BytesSubclass(bytes):
    pass


class BytearraySubclass(bytearray):
    pass


class EncodeShrinks:
    """encode() empties a bytearray that is also passed as another argument of the call."""

    def __init__(self, victim):
        self.victim = victim

    def encode(self, encoding):
        self.victim.clear()
        return b"k" * 32


class EqShrinks:
    """A type argument whose comparison empties a bytearray passed as the data."""
    __hash__ = object.__hash__

    def __init__(self, victim):
        self.victim = victim

    def __eq__(self, other):
        self.victim.clear()
        return other == 0


def _repr(value, limit=300):
    try:
        text = repr(value)
    except Exception:  # noqa: BLE001 - a description must never fail
        text = f"<{type(value).__name__}>"
    return text if len(text) <= limit else text[:limit] + f"...({len(text)} chars)"


for _cls in (EncodeGives, IntGives):
    _cls.__repr__ = lambda self: f"{type(self).__name__}({self.value!r})"
for _cls in (EncodeRaises, EqRaises, EqGivesTruthRaises, IntRaises, TruthRaises, IndexRaises):
    _cls.__repr__ = lambda self: f"{type(self).__name__}()"


# ---------------------------------------------------------------------------- the material

class Material:
    """Valid inputs of every kind, so that generated calls also reach the engines' success
    paths, and the oracles' keys."""

    def __init__(self, workdir):
        self.pub, self.pri = Rsa.genkey()
        self.rsa = Rsa()
        self.aes = Aes()
        from cryptography.hazmat.primitives import serialization
        key = serialization.load_pem_private_key(self.pri.encode(), password=None)
        pem = serialization.Encoding.PEM
        spki = key.public_key().public_bytes(
            pem, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        pkcs8 = key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()).decode()
        encrypted = key.private_bytes(pem, serialization.PrivateFormat.TraditionalOpenSSL,
                                      serialization.BestAvailableEncryption(b"pw")).decode()
        self.pems = [self.pub, self.pri, spki, pkcs8, encrypted, self.pub + "\0tail",
                     "junk\n" + self.pri, self.pri.replace("\n", "\r\n")]
        self.texts = ["", "abc", "x" * 245, "x" * 246, "\u00e9" * 123, "a\0b", "\U0001f600" * 61,
                      "z" * 5000]
        self.keys = ["k" * 16, "K" * 24, "0123456789abcdef0123456789ABCDEF", "short", "",
                     "\u00e9" * 8, "k" * 15, "k" * 64]
        self.ivs = ["i" * 16, "", "i" * 15, "i" * 40, "\u00e9" * 8]
        self.types = [0, 1, 2, 3, 4, 5, AesType.evp_aes_128_ecb, True, False, 2.0, 6, -1]
        aes_keys = ["k" * 16, "K" * 24, self.keys[2]]
        self.ciphertexts = [self.aes.encrypt(text, code, aes_keys[code % 3], "i" * 16)
                            for code in range(6) for text in ("", "abc", "x" * 40)]
        self.blocks = [self.rsa.pub_encrypt("secret", self.pub),
                       self.rsa.pri_encrypt("signed", self.pri), b"\0" * 256, b"\xff" * 256,
                       b"\0" * 300, b""]
        # Argument sets that succeed, so that the engines' success paths are reached often.
        self.aes_coherent = [(text, code, aes_keys[code % 3], "i" * 16)
                             for code in range(6) for text in ("", "abc", "x" * 40)]
        self.rsa_coherent = {
            "pub_encrypt": [(text, self.pub) for text in self.texts[:3]],
            "pri_encrypt": [(text, self.pri) for text in self.texts[:3]],
            "pub_decrypt": [(self.blocks[1], self.pub)],
            "pri_decrypt": [(self.blocks[0], self.pri)],
        }
        regular = os.path.join(workdir, "file.bin")
        with open(regular, "wb") as stream:
            stream.write(os.urandom(10000))
        self.paths = [regular, workdir, os.path.join(workdir, "missing"), "", regular + "\0",
                      "/proc/self/status", "."]


def mutated(blob, position, value, cut):
    """blob with one element replaced and possibly cut short; str or bytes alike."""
    if not blob:
        return blob
    position %= len(blob)
    piece = chr(value) if isinstance(blob, str) else bytes([value % 256])
    changed = blob[:position] + piece + blob[position + 1:]
    return changed[:cut] if cut is not None else changed


def encrypted_set(arguments, position, value, alter, as_bytearray):
    """The ciphertext of a coherent AES argument set in its place, now and then with one byte
    altered, or as a bytearray."""
    text, code, key, iv = arguments
    data = Aes().encrypt(text, code, key, iv)
    if alter:
        data = mutated(data, position, value, None)
    return (bytearray(data) if as_bytearray else data), code, key, iv


def strategies(material):
    ints = st.one_of(
        st.integers(),
        st.sampled_from([0, 1, 5, 6, -1, 255, 2 ** 30, -(2 ** 30), -(2 ** 30) + 1, 2 ** 31,
                         2 ** 32 - 1, 2 ** 32, -(2 ** 31), 2 ** 63 - 1, 2 ** 63, -(2 ** 63),
                         -(2 ** 63) - 1, 2 ** 64, 10 ** 100, -(10 ** 100)]),
        st.integers(0, 5).map(IntSubclass),
    )
    any_text = st.text(st.characters(codec=None, exclude_categories=()), max_size=40)
    binary = st.binary(max_size=300)
    leaves = st.one_of(
        st.none(), st.booleans(), ints,
        st.floats(allow_nan=True, allow_infinity=True),
        any_text, any_text.map(TextSubclass),
        binary, binary.map(bytearray), binary.map(memoryview), binary.map(BytesSubclass),
        binary.map(BytearraySubclass),
        st.sampled_from([EncodeRaises(), EqRaises(), EqGivesTruthRaises(), IntRaises(),
                         IndexRaises(), TruthRaises(), object(), AesType, Aes, Vesperline,
                         Ellipsis, NotImplemented, (), [], {}, 1j]),
    )
    values = st.recursive(leaves, lambda inner: st.one_of(
        st.builds(EncodeGives, inner), st.builds(IntGives, inner), st.builds(EqGives, inner),
        st.lists(inner, max_size=3), st.tuples(inner)), max_leaves=4)

    def pool(items, mutable=True):
        base = st.sampled_from(items)
        if not mutable:
            return base
        return st.one_of(base, st.builds(mutated, base, st.integers(0, 10 ** 6),
                                         st.integers(0, 255),
                                         st.none() | st.integers(0, 3000)))

    texts = st.one_of(pool(material.texts), any_text)
    blocks = st.one_of(pool(material.blocks), st.binary(min_size=256, max_size=256),
                       pool(material.blocks).map(bytearray))
    good = {
        "text": texts,
        "path": pool(material.paths, mutable=False),
        "t": st.one_of(st.sampled_from(material.types), values),
        "type": st.sampled_from(material.types),
        "key": pool(material.keys),
        "iv": pool(material.ivs),
        "ciphertext": st.one_of(pool(material.ciphertexts), binary,
                                pool(material.ciphertexts).map(bytearray)),
        "pem": pool(material.pems),
        "block": blocks,
    }
    return values, good


# ---------------------------------------------------------------------------- the targets

class Target:
    def __init__(self, name, function, parameters, pools, method_of=None, needs_arguments=False,
                 coherent=None):
        self.name, self.function, self.parameters = name, function, parameters
        self.pools, self.method_of, self.needs_arguments = pools, method_of, needs_arguments
        self.coherent = coherent  # a strategy for whole argument tuples that fit together
        self.calls = self.results = 0


def targets(material):
    rsa_pools = {"pub_encrypt": ("text", "pem"), "pri_encrypt": ("text", "pem"),
                 "pub_decrypt": ("block", "pem"), "pri_decrypt": ("block", "pem")}
    found = [
        Target("hash.md5", hash_class.md5, ("text",), ("text",)),
        Target("hash.sha256", hash_class.sha256, ("text",), ("text",)),
        Target("hash.md5withfile", hash_class.md5withfile, ("text",), ("path",)),
        Target("hash.sha256withfile", hash_class.sha256withfile, ("text",), ("path",)),
        Target("__to_algmtype__", lambda *a, **k: Vesperline.__to_algmtype__(*a, **k), ("t",),
               ("t",)),
        Target("Aes.encrypt", Aes.encrypt, ("data", "type", "key", "iv"),
               ("text", "type", "key", "iv"), method_of=Aes,
               coherent=st.sampled_from(material.aes_coherent)),
        Target("Aes.decrypt", Aes.decrypt, ("data", "type", "key", "iv"),
               ("ciphertext", "type", "key", "iv"), method_of=Aes,
               coherent=st.builds(encrypted_set, st.sampled_from(material.aes_coherent),
                                  st.integers(0, 10 ** 6), st.integers(0, 255), st.booleans(),
                                  st.booleans())),
        Target("Rsa.genkey", Rsa.genkey, (), (), needs_arguments=True),
        Target("Aes()", Aes, ("a", "b"), (None, None)),
        Target("Rsa()", Rsa, ("a", "b"), (None, None)),
    ]
    for name, pools in rsa_pools.items():
        key = "pub_key" if name.startswith("pub") else "pri_key"
        found.append(Target(f"Rsa.{name}", getattr(Rsa, name), ("data", key), pools,
                            method_of=Rsa,
                            coherent=st.sampled_from(material.rsa_coherent[name])))
    for cls in (Aes, Rsa):
        for name, parameters in (("__reduce__", ()), ("__setstate__", ("state",))):
            found.append(Target(f"{cls.__name__}.{name}", getattr(cls, name), parameters,
                                (None,) * len(parameters), method_of=cls))
    return found


@st.composite
def calls_for(draw, target, values, good):
    n = len(target.parameters)

    def value_for(index):
        pool = target.pools[index] if index < n else None
        if pool is not None and draw(st.integers(0, 3)) > 0:
            return draw(good[pool])
        return draw(values)

    positional = draw(st.sampled_from([n] * 8 + list(range(n + 2))))
    if target.coherent is not None and draw(st.integers(0, 2)) == 0:
        fitting = draw(target.coherent)
        positional = min(positional, n)
        args = list(fitting[:positional])
        kwargs = dict(zip(target.parameters[positional:], fitting[positional:]))
    else:
        args = [value_for(i) for i in range(positional)]
        kwargs = {}
        for index in range(positional, n):
            if draw(st.integers(0, 9)) > 0:  # now and then a parameter is left out
                kwargs[target.parameters[index]] = value_for(index)
    extra = draw(st.integers(0, 19))
    if extra == 0:
        kwargs["bogus"] = draw(values)
    elif extra == 1 and n:
        kwargs[target.parameters[0]] = draw(values)  # possibly given twice
    elif extra == 2 and n:
        # Named unlike any parameter, so only the module's comparison reaches its __eq__.
        kwargs[KeywordEqRaises(target.parameters[-1] + "_")] = draw(values)
    if target.needs_arguments and not args and not kwargs:
        args = [draw(values)]

    self_object = None
    if target.method_of is not None:
        self_object = draw(st.sampled_from(
            [target.method_of()] * 12 + [Aes(), Rsa(), object(), None, "self"]))
    chaos = None
    if target.name in ("Aes.encrypt", "Aes.decrypt") and draw(st.integers(0, 9)) == 0:
        chaos = draw(st.sampled_from(["selector-gives", "selector-missing", "aestype-gives",
                                      "aestype-missing", "data-shrinks"]))
        chaos = (chaos, draw(values))
    return args, kwargs, self_object, chaos


# ---------------------------------------------------------------------------- the oracles

SINGLETON_TYPES = (type(None), bool, type(Ellipsis), type(NotImplemented))


def tracked(value):
    """Objects whose reference count a correct call leaves exactly as it found it. Shared
    singletons and cached small values are left out: the interpreter itself moves theirs."""
    if isinstance(value, SINGLETON_TYPES) or isinstance(value, type):
        return False
    if type(value) is int and -5 <= value <= 256:
        return False
    if type(value) in (str, bytes, tuple) and len(value) <= 1:
        return False
    # Statically allocated objects (the interpreter's own constants) carry a huge count.
    return sys.getrefcount(value) < 10 ** 8


def aes_reference(code, data, key, iv, encrypt):
    """The same operation by the `cryptography` package, on the bytes the module would use; None
    when the module must refuse the arguments."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    size = (16, 24, 32)[code % 3]
    if len(key) < size or (code < 3 and len(iv) < 16):
        return None
    mode = modes.CBC(iv[:16]) if code < 3 else modes.ECB()
    cipher = Cipher(algorithms.AES(key[:size]), mode)
    if encrypt:
        padder = padding.PKCS7(128).padder()
        worker = cipher.encryptor()
        return worker.update(padder.update(data) + padder.finalize()) + worker.finalize()
    if not data or len(data) % 16:
        return "decryption failed"
    worker = cipher.decryptor()
    raw = worker.update(data) + worker.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(raw) + unpadder.finalize()
    except ValueError:
        return "decryption failed"


def exact_text(value):
    return type(value) is str


def check_outcome(target, material, bound, result, error):
    """Raises Finding when the outcome is not one a correct module can give."""
    if error is not None:
        if isinstance(error, SystemError):
            raise Finding(f"SystemError: {error}")
        if not isinstance(error, ORDINARY):
            raise Finding(f"unexpected {type(error).__name__}: {error}")
        if target.name in ("Aes.encrypt", "Aes.decrypt") and bound and bound["plain"]:
            expected = aes_reference(*bound["reference"])
            if isinstance(error, RuntimeError) and expected not in (None, "decryption failed"):
                raise Finding(f"raised {error!r}; cryptography gives {expected!r:.100}")
        return
    name = target.name
    if name in ("hash.md5", "hash.sha256", "hash.md5withfile", "hash.sha256withfile"):
        size = 16 if "md5" in name else 32
        if type(result) is not bytes or len(result) != size:
            raise Finding(f"digest {result!r:.100}")
        if name in ("hash.md5", "hash.sha256") and bound is not None:
            expected = getattr(hashlib, name.split(".")[1])(bound["text"].encode()).digest()
            if result != expected:
                raise Finding("digest differs from hashlib's")
    elif name == "__to_algmtype__":
        if not (result is None or (type(result) is int and 0 <= result <= 5)):
            raise Finding(f"selector gave {result!r:.100}")
    elif name in ("Aes.encrypt", "Aes.decrypt"):
        if type(result) is not bytes:
            raise Finding(f"gave {type(result).__name__}")
        if bound is not None and bound["plain"]:
            expected = aes_reference(*bound["reference"])
            if result != expected:
                raise Finding(f"gave {result!r:.100}; cryptography gives {expected!r:.100}")
    elif name.startswith("Rsa.p"):
        if type(result) is not bytes:
            raise Finding(f"gave {type(result).__name__}")
        if bound is not None:
            check_rsa_result(name, material, bound, result)
    elif name in ("Aes()", "Rsa()"):
        if type(result) is not (Aes if name == "Aes()" else Rsa):
            raise Finding(f"constructed {result!r:.100}")
    else:
        raise Finding(f"{name} returned {result!r:.100}; it always raises")


def check_rsa_result(name, material, bound, result):
    data, key = bound["data"], bound["key"]
    genuine = key.split("\0", 1)[0] in (material.pub, material.pri)
    if name.endswith("encrypt"):
        if genuine and len(result) != 256:
            raise Finding(f"{len(result)}-byte block")
        if genuine and exact_text(data):
            back = (material.rsa.pri_decrypt(result, material.pri) if name == "Rsa.pub_encrypt"
                    else material.rsa.pub_decrypt(result, material.pub))
            if back != data.encode():
                raise Finding("block does not decrypt back to the data")
    elif genuine and len(result) > 245:
        raise Finding(f"{len(result)}-byte plaintext from a 2048-bit key")


def bind_for_oracle(target, args, kwargs, self_object):
    """The arguments by parameter name, when the call is a plain one the oracles can judge
    (all parameters given once, exact types, no chaos); else None."""
    names = target.parameters
    if len(args) > len(names) or any(type(k) is not str for k in kwargs):
        return None
    bound = dict(zip(names, args))
    for k, v in kwargs.items():
        if k in bound or k not in names:
            return None
        bound[k] = v
    if len(bound) != len(names):
        return None
    if target.method_of is not None and type(self_object) is not target.method_of:
        return None
    if target.name in ("hash.md5", "hash.sha256") and not exact_text(bound["text"]):
        return None
    if target.name in ("Aes.encrypt", "Aes.decrypt"):
        code = bound["type"]
        plain = (type(code) in (int, bool) and 0 <= code <= 5 and exact_text(bound["key"])
                 and exact_text(bound["iv"]))
        encrypt = target.name == "Aes.encrypt"
        data = bound["data"]
        plain = plain and (exact_text(data) if encrypt else type(data) in (bytes, bytearray))
        bound["plain"] = False
        if plain:
            try:
                data = data.encode() if encrypt else bytes(data)
                key, iv = bound["key"].encode(), bound["iv"].encode()
            except UnicodeError:
                return bound
            bound["plain"] = True
            bound["reference"] = (int(code), data, key, iv, encrypt)
    if target.name.startswith("Rsa.p") and not exact_text(bound["pub_key" if "pub" in
                                                                 target.name else "pri_key"]):
        return None
    if target.name.startswith("Rsa.p"):
        bound["key"] = bound["pub_key" if "pub" in target.name else "pri_key"]
    return bound


# ---------------------------------------------------------------------------- running

class CallLog:
    """The call about to be made, overwritten before every call; what a crash leaves behind."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)

    def write(self, text):
        data = text.encode("utf-8", "backslashreplace")
        os.pwrite(self.fd, data, 0)
        os.ftruncate(self.fd, len(data))


def describe(target, args, kwargs, self_object, chaos):
    parts = [_repr(a) for a in args] + [f"{_repr(k)}={_repr(v)}" for k, v in kwargs.items()]
    head = target.name if target.method_of is None else f"{target.name} self={_repr(self_object)}"
    return f"{head}({', '.join(parts)})" + (f" chaos={_repr(chaos)}" if chaos else "") + "\n"


def prepare_call(target, args, kwargs, self_object, chaos):
    """The positional arguments as the function receives them, the context that sets up the
    chaos (or None), and the objects made for it. All are made before the reference counts are
    taken and kept until after the second count, since they hold references to generated
    values (a class made here even until a collection frees it)."""
    args = list(args)
    if target.method_of is not None:
        args = [self_object] + args
    if chaos is None:
        return args, None, None
    kind, value = chaos
    if kind == "selector-gives":
        made = lambda t: value  # noqa: E731
        return args, rebound("__to_algmtype__", made), made
    if kind == "selector-missing":
        return args, rebound("__to_algmtype__", _MISSING), None
    if kind == "aestype-gives":
        made = type("Odd", (), {"evp_aes_128_cbc": value, "evp_aes_256_ecb": value})
        return args, rebound("AesType", made), made
    if kind == "aestype-missing":
        return args, rebound("AesType", _MISSING), None
    # data-shrinks: the data is a bytearray that the type's comparison and the key's encode()
    # empty while the call runs.
    victim = bytearray(b"x" * 64)
    args[1:] = [victim, EqShrinks(victim), EncodeShrinks(victim), "i" * 16][:len(args) - 1]
    return args, rebound("__to_algmtype__", Vesperline.__to_algmtype__), None


def make_call(target, args, kwargs, context):
    if context is None:
        return target.function(*args, **kwargs)
    with context:
        return target.function(*args, **kwargs)


def run_target(target, material, values, good, log, examples, round_seed):
    problems = []

    @seed(round_seed)
    @settings(max_examples=examples, deadline=None, database=None, derandomize=False,
              phases=[Phase.generate, Phase.shrink], suppress_health_check=list(HealthCheck),
              report_multiple_bugs=False)
    @given(batch=st.lists(calls_for(target, values, good), min_size=1, max_size=8))
    def body(batch):
        for call in batch:
            one_call(target, material, log, call)

    try:
        body()
    except Finding as finding:
        problems.append(f"{target.name}: {finding}\n{traceback.format_exc(limit=0)}")
    except Exception:  # noqa: BLE001 - an error in the harness is a finding too
        problems.append(f"{target.name}: {traceback.format_exc()}")
    return problems


def one_call(target, material, log, call):
    """Makes one generated call and judges it; raises Finding."""
    args, kwargs, self_object, chaos = call
    log.write(describe(target, args, kwargs, self_object, chaos))
    bound = None if chaos else bind_for_oracle(target, args, kwargs, self_object)
    # Keyword names of exact str are left out: the interpreter's attribute cache holds
    # references to names and drops them whenever another lookup displaces them.
    keywords = [k for k in kwargs if type(k) is not str]
    watched = [v for v in list(args) + list(kwargs.values()) + keywords if tracked(v)]
    # No collection may run between the two counts: freeing unrelated garbage can drop
    # references to the shared sample values.
    gc.disable()
    try:
        call_args, context, made = prepare_call(target, args, kwargs, self_object, chaos)
        counts = [sys.getrefcount(v) for v in watched]
        target.calls += 1
        result = error = None
        try:
            result = make_call(target, call_args, kwargs, context)
        except BaseException as caught:  # noqa: BLE001 - judged below
            if not isinstance(caught, Exception):
                raise
            error = caught
        target.results += error is None
        try:
            check_outcome(target, material, bound, result, error)
        finally:
            error = None
        if type(result) is bytes and len(result) > 1 and sys.getrefcount(result) != 2:
            raise Finding(f"new result has {sys.getrefcount(result) - 1} references")
        result = None
        after = [sys.getrefcount(v) for v in watched]
        del made
    finally:
        gc.enable()
    for value, was, now in zip(watched, counts, after):
        if was != now:
            raise Finding(f"reference count of argument {_repr(value, 80)} went "
                          f"from {was} to {now}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=90)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--examples", type=int, default=200, help="per target and round")
    parser.add_argument("--last-call", default=os.path.join(tempfile.gettempdir(),
                                                            "vesperline-fuzz-last-call.txt"))
    options = parser.parse_args()
    # Reprs of the large generated values are only ever shown for a finding.
    warnings.simplefilter("ignore", HypothesisWarning)
    base_seed = options.seed if options.seed is not None else random.SystemRandom().randrange(2 ** 32)
    print(f"module: {Vesperline.__file__}\nseed: {base_seed}", flush=True)

    with tempfile.TemporaryDirectory() as workdir:
        # Relative paths that the generator invents resolve in an empty folder.
        os.chdir(workdir)
        material = Material(workdir)
        values, good = strategies(material)
        all_targets = targets(material)
        log = CallLog(options.last_call)
        deadline = time.monotonic() + options.seconds
        problems, rounds = [], 0
        while time.monotonic() < deadline:
            # A deprecated conversion warns and goes on in one round, fails in the next.
            warnings.simplefilter("error" if rounds % 2 else "ignore", DeprecationWarning)
            for index, target in enumerate(all_targets):
                if time.monotonic() >= deadline:
                    break
                problems += run_target(target, material, values, good, log, options.examples,
                                       base_seed + rounds * 1000 + index)
            rounds += 1
        os.chdir(os.path.dirname(workdir))

    total = sum(target.calls for target in all_targets)
    print(f"fuzz_api: {total} calls in {rounds} rounds over {len(all_targets)} targets")
    for target in all_targets:
        print(f"  {target.name:24} {target.calls:8} calls {target.results:8} results")
    for problem in problems:
        print(f"FINDING {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
