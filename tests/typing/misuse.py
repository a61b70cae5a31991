"""Misuse that the type information must catch. Every line that mypy --strict must flag ends in
`# E: CODE`, the error code it reports there (`# E[strict-bytes]: CODE` where only a checker that
no longer passes a memoryview for bytes can see it); tests/test_typing.py compares the reports of
mypy and pyright with these marks, line by line. The file is only checked, never run."""

from typing import Optional

from Vesperline import Aes, AesType, Rsa, __to_algmtype__, hash


class Binary:
    def __init__(self, data: bytes) -> None:
        self.data = data

    def encode(self, encoding: str) -> bytes:
        return self.data


KEY = "0123456789abcdef"
IV = "fedcba9876543210"

# Keys, IVs and texts are str (or objects whose encode gives bytes), never bytes, bytearray
# or None, which have no encode.
Aes().encrypt("text", AesType.evp_aes_128_cbc, b"0123456789abcdef", IV)  # E: arg-type
Aes().encrypt("text", AesType.evp_aes_128_cbc, KEY, b"fedcba9876543210")  # E: arg-type
Aes().encrypt(b"text", AesType.evp_aes_128_cbc, KEY, IV)  # E: arg-type
Aes().encrypt("text", AesType.evp_aes_128_cbc, bytearray(b"0123456789abcdef"), IV)  # E: arg-type
Aes().encrypt(None, AesType.evp_aes_128_cbc, KEY, IV)  # E: arg-type
Aes().decrypt(b"block", AesType.evp_aes_128_cbc, KEY, None)  # E: arg-type
hash.md5(b"abc")  # E: arg-type
Rsa().pub_encrypt(b"secret", "public key text")  # E: arg-type
Rsa().pri_encrypt("secret", None)  # E: arg-type
Rsa().pri_decrypt(b"block", bytearray(b"private key text"))  # E: arg-type


class EncodesToText:
    def encode(self, encoding: str) -> str:
        return "not bytes"


# An encode must give bytes or bytearray; the text digests take only str.
Aes().encrypt(EncodesToText(), AesType.evp_aes_128_cbc, KEY, IV)  # E: arg-type
Rsa().pub_decrypt(b"block", EncodesToText())  # E: arg-type
hash.sha256(Binary(b"abc"))  # E: arg-type

# Data to decrypt is bytes or bytearray, never str.
Aes().decrypt("ciphertext", AesType.evp_aes_128_cbc, KEY, IV)  # E: arg-type
Rsa().pri_decrypt("block", "private key text")  # E: arg-type
Rsa().pub_decrypt(memoryview(b"block"), "public key text")  # E[strict-bytes]: arg-type

# Every parameter is required and has one name.
Aes().encrypt("text", AesType.evp_aes_128_cbc, KEY)  # E: call-arg
Aes().decrypt(b"block", AesType.evp_aes_128_cbc, key=KEY, vi=IV)  # E: call-arg
hash.sha256withfile()  # E: call-arg
Rsa.genkey(2048)  # E: call-arg
Rsa.pub_encrypt("secret", "public key text")  # E: call-arg

# The variants are the six names of AesType, and they are ints.
Aes().encrypt("text", AesType.evp_aes_512_cbc, KEY, IV)  # E: attr-defined
Aes().encrypt("text", "evp_aes_128_cbc", KEY, IV)  # E: arg-type
AesType.evp_aes_128_cbc = "evp_aes_128_cbc"  # E: assignment

# Results are bytes, not text.
plaintext: str = Aes().decrypt(b"block", AesType.evp_aes_128_cbc, KEY, IV)  # E: assignment

# genkey gives two texts, or None when generation fails.
pair = Rsa.genkey()
public, private = pair  # E: misc
if pair is not None:
    public, private, extra = pair  # E: misc

# __to_algmtype__ gives None for a value that names no variant.
code: int = __to_algmtype__(AesType.evp_aes_128_ecb)  # E: assignment
maybe: Optional[int] = __to_algmtype__(AesType.evp_aes_128_ecb)
maybe + 1  # E: operator
