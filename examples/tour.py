"""A walk through everything Vesperline offers, printing what each call gives."""

import os
import tempfile

import Vesperline
from Vesperline import Aes, AesType, Rsa, __to_algmtype__


def show(label: str, value: object) -> None:
    print(f"{label:<44} {value}")


def digests() -> None:
    print("== digests")
    show("hash.md5('abc')", Vesperline.hash.md5("abc").hex())
    show("hash.sha256('abc')", Vesperline.hash.sha256("abc").hex())
    with tempfile.NamedTemporaryFile(delete=False) as handle:
        handle.write(b"abc")
    try:
        show("hash.md5withfile(<file holding abc>)",
             Vesperline.hash.md5withfile(handle.name).hex())
        show("hash.sha256withfile(<file holding abc>)",
             Vesperline.hash.sha256withfile(handle.name).hex())
    finally:
        os.unlink(handle.name)


def aes() -> None:
    print("== AES")
    # Each variant takes a key of its own length (16, 24 or 32 bytes); keys are texts used as
    # their UTF-8 bytes, so these ASCII ones are one byte per character.
    keys = {128: "0123456789abcdef", 192: "0123456789abcdef01234567",
            256: "0123456789abcdef0123456789abcdef"}
    iv = "fedcba9876543210"
    for name in ("evp_aes_128_cbc", "evp_aes_192_cbc", "evp_aes_256_cbc",
                 "evp_aes_128_ecb", "evp_aes_192_ecb", "evp_aes_256_ecb"):
        variant = getattr(AesType, name)
        code = __to_algmtype__(variant)
        key = keys[int(name.split("_")[2])]
        ciphertext = Aes().encrypt("Vesperline says hello", variant, key, iv)
        plaintext = Aes().decrypt(ciphertext, variant, key, iv)
        show(f"{name} (code {code}, {len(key)}-byte key)",
             f"{ciphertext.hex()[:32]}... -> {plaintext!r}")
    # A longer key is not refused: only its first 16, 24 or 32 bytes are used.
    longer = keys[128] + "anything else"
    same = (Aes().encrypt("text", AesType.evp_aes_128_cbc, longer, iv)
            == Aes().encrypt("text", AesType.evp_aes_128_cbc, keys[128], iv))
    show(f"a {len(longer)}-byte key under AES-128", f"cut to its first 16 bytes: {same}")
    try:
        Aes().encrypt("text", AesType.evp_aes_256_cbc, keys[128], iv)
    except RuntimeError as error:
        show("a 16-byte key under AES-256", f"RuntimeError: {error}")


def rsa() -> None:
    print("== RSA")
    pair = Rsa.genkey()
    if pair is None:
        print("key generation failed")
        return
    public, private = pair
    show("Rsa.genkey() public key", f"{len(public)} characters, {public.splitlines()[0]}")
    show("Rsa.genkey() private key", f"{len(private)} characters, {private.splitlines()[0]}")
    rsa_engine = Rsa()
    sealed = rsa_engine.pub_encrypt("for the private key only", public)
    show("pub_encrypt -> pri_decrypt", rsa_engine.pri_decrypt(sealed, private))
    signed = rsa_engine.pri_encrypt("signed by the private key", private)
    show("pri_encrypt -> pub_decrypt", rsa_engine.pub_decrypt(signed, public))
    try:
        rsa_engine.pub_encrypt("x" * 246, public)
    except RuntimeError as error:
        show("246 bytes under a 2048-bit key", f"RuntimeError: {error}")


if __name__ == "__main__":
    print(f"Vesperline from {Vesperline.__file__}")
    digests()
    aes()
    rsa()
