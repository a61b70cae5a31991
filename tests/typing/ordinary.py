"""Ordinary use of every public name, as a typed program writes it. `mypy --strict` passes over
it, and it runs: tests/test_typing.py does both."""

import os
import tempfile
from typing import TYPE_CHECKING, Optional, Tuple

import Vesperline
from Vesperline import Aes, AesType, Rsa, __to_algmtype__, hash

if TYPE_CHECKING:
    from typing_extensions import assert_type

    # A name of the stubs alone: what an encoded parameter takes.
    from Vesperline import Encodable
else:
    def assert_type(value, _type):
        return value

KEY = "0123456789abcdef0123456789abcdef"
IV = "fedcba9876543210"


def digests() -> None:
    assert_type(hash.md5("abc"), bytes)
    assert_type(hash.sha256(text="abc"), bytes)
    assert_type(hash().md5("abc"), bytes)
    with tempfile.NamedTemporaryFile(delete=False) as handle:
        handle.write(b"abc")
    try:
        assert hash.md5withfile(handle.name) == hash.md5("abc")
        assert hash.sha256withfile(text=handle.name) == hash.sha256("abc")
    finally:
        os.unlink(handle.name)


def aes() -> None:
    variants = [AesType.evp_aes_128_cbc, AesType.evp_aes_192_cbc, AesType.evp_aes_256_cbc,
                AesType.evp_aes_128_ecb, AesType.evp_aes_192_ecb, AesType.evp_aes_256_ecb]
    engine = Aes()
    for variant in variants:
        assert_type(variant, int)
        code = __to_algmtype__(variant)
        assert_type(code, Optional[int])
        if code is not None:
            assert 0 <= code <= 5
        sealed = engine.encrypt("text", variant, KEY, IV)
        assert_type(sealed, bytes)
        assert_type(engine.decrypt(sealed, variant, KEY, IV), bytes)
        assert engine.decrypt(bytearray(sealed), variant, KEY, IV) == b"text"
    sealed = Aes().encrypt(iv=IV, key=KEY, type=0, data="by keyword")
    assert Aes().decrypt(data=sealed, type=AesType.evp_aes_128_cbc, key=KEY, iv=IV) == b"by keyword"
    assert __to_algmtype__(t="not a variant") is None


class Binary:
    """Raw bytes for an encoded parameter: the module uses what encode("utf-8") returns."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def encode(self, encoding: str) -> bytes:
        return self.data


class BinaryArray:
    def encode(self, encoding: str) -> bytearray:
        return bytearray(b"\x80" * 16)


def seal(data: "Encodable", key: "Encodable") -> bytes:
    """A wrapper of the caller's own that passes its parameters on as they came."""
    return Aes().encrypt(data, AesType.evp_aes_256_ecb, key, "")


def binary() -> None:
    assert seal("text", Binary(b"\x80" * 32)) == seal(Binary(b"text"), Binary(b"\x80" * 32))
    key, iv = Binary(b"\x80" * 32), BinaryArray()
    sealed = Aes().encrypt(Binary(b"\x00\xff"), AesType.evp_aes_256_cbc, key, iv)
    assert Aes().decrypt(sealed, AesType.evp_aes_256_cbc, key, iv) == b"\x00\xff"
    pair = Rsa.genkey()
    assert pair is not None
    public, private = pair
    signed = Rsa().pri_encrypt(Binary(b"\x00\x01"), Binary(private.encode("ascii")))
    assert Rsa().pub_decrypt(signed, public) == b"\x00\x01"
    assert Rsa().pri_decrypt(Rsa().pub_encrypt(Binary(b"\xff"), public), private) == b"\xff"


def rsa() -> None:
    pair = Rsa.genkey()
    assert_type(pair, Optional[Tuple[str, str]])
    if pair is None:
        return
    public, private = pair
    engine = Rsa()
    block = engine.pub_encrypt("secret", public)
    assert_type(block, bytes)
    assert engine.pri_decrypt(bytearray(block), private) == b"secret"
    signed = engine.pri_encrypt(data="signed", pri_key=private)
    assert engine.pub_decrypt(pub_key=public, data=signed).decode() == "signed"
    assert_type(Rsa().genkey(), Optional[Tuple[str, str]])


def refusals() -> None:
    try:
        Aes().encrypt("text", AesType.evp_aes_256_cbc, "short", IV)
    except RuntimeError as error:
        assert str(error) == "key loading failed, please check the key length"
    else:
        raise AssertionError("a short key was taken")


if __name__ == "__main__":
    digests()
    aes()
    binary()
    rsa()
    refusals()
    print(f"ordinary use of {Vesperline.__file__}: ok")
