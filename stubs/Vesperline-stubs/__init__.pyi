"""AES, RSA (PKCS#1 v1.5), MD5 and SHA-256 computed by OpenSSL 3's libcrypto.

Texts, keys and IVs are ``str`` and are used as their UTF-8 bytes, or objects whose
``encode("utf-8")`` returns the bytes to use (binary keys, IVs and data); data to decrypt is
``bytes`` or ``bytearray``; every result is ``bytes``. Every parameter is required and may
be passed by position or by keyword. A wrong argument raises TypeError (binding, the
``hash`` texts, data to decrypt, the AES variant) or AttributeError (an encoded parameter
without ``encode``: bytes, bytearray, None); cryptographic failures raise RuntimeError with a
fixed message.
"""

# Written in the syntax every type checker accepts for a Python 3.8 target. The runtime keeps
# annotations of its own ('AesType' on the variants, 'str' on the digest texts), as the module
# always had them; these stubs say what a call accepts (docs/api.md, "Annotations").
from typing import ClassVar, Dict, NoReturn, Optional, Protocol, Tuple, Union, type_check_only

# Aes and Rsa have a C layout of their own, so no class can derive from both. Type checkers
# older than the marker (mypy 1.14, the last to run on 3.8) see it as an unknown name.
from typing_extensions import disjoint_base  # type: ignore[attr-defined,unused-ignore]

# The doctest table of the module: always empty.
__test__: Dict[str, object]

# What an encoded parameter takes: a str, or any object whose encode("utf-8") gives the bytes
# to use. Public, so that a program can annotate a wrapper of its own with the name that type
# errors show; but there is no such name at run time (the module only calls the method), so it
# is imported under `if typing.TYPE_CHECKING:`.
@type_check_only
class Encodable(Protocol):
    def encode(self, __encoding: str) -> Union[bytes, bytearray]: ...

@disjoint_base
class Aes:
    """AES-128, -192 and -256 in CBC or ECB mode with PKCS#7 padding.

    The constructor takes no arguments (any given are ignored at run time). Instances cannot
    be pickled or copied.
    """

    def encrypt(self, data: Encodable, type: int, key: Encodable, iv: Encodable) -> bytes:
        """Encrypt the UTF-8 bytes of ``data`` under the variant ``type`` (an AesType value).

        The key is the first 16, 24 or 32 UTF-8 bytes of ``key``; under CBC the IV is the
        first 16 UTF-8 bytes of ``iv``, under ECB ``iv`` is not read (it may be empty). The
        result is 16 * (n // 16 + 1) bytes long for n bytes of data.

        Raises:
            TypeError: "an integer is required" when ``type`` names no variant.
            AttributeError: ``data``, ``key`` or ``iv`` has no ``encode`` (bytes, bytearray,
                None: "'bytes' object has no attribute 'encode'").
            TypeError: "expected bytes, str found" when an ``encode`` returns neither bytes
                nor bytearray.
            UnicodeEncodeError: a text holds a lone surrogate.
            RuntimeError: "key loading failed, please check the key length" when ``key``
                has fewer bytes than the variant's key;
                "iv loading failed, please check the iv length" when a CBC ``iv`` has fewer
                than 16 bytes.
        """

    def decrypt(
        self, data: Union[bytes, bytearray], type: int, key: Encodable, iv: Encodable
    ) -> bytes:
        """Decrypt ``data`` under the variant ``type`` and return the unpadded plaintext bytes.

        Raises:
            TypeError: "expected bytes, str found" (or another type name) when ``data`` is
                not bytes or bytearray; "an integer is required" when ``type`` names no
                variant.
            AttributeError: ``key`` or ``iv`` has no ``encode`` (bytes, bytearray, None).
            UnicodeEncodeError: ``key`` or ``iv`` holds a lone surrogate.
            RuntimeError: "decryption failed" when the padding does not check out or the
                length is not a positive multiple of 16; the key and IV messages of
                ``encrypt``.
        """

    def __reduce__(self) -> NoReturn:
        """Raises TypeError "no default __reduce__ due to non-trivial __cinit__"."""

    def __setstate__(self, state: object) -> NoReturn:
        """Raises TypeError "no default __reduce__ due to non-trivial __cinit__"."""

class AesType:
    """The six AES variants; each value is a plain int, also accepted as such."""

    evp_aes_128_cbc: ClassVar[int]
    evp_aes_192_cbc: ClassVar[int]
    evp_aes_256_cbc: ClassVar[int]
    evp_aes_128_ecb: ClassVar[int]
    evp_aes_192_ecb: ClassVar[int]
    evp_aes_256_ecb: ClassVar[int]

def __to_algmtype__(t: object) -> Optional[int]:
    """The cipher code 0 to 5 of the AesType variant equal to ``t``, or None if none is.

    Raises only what comparing ``t`` with the AesType values raises.
    """

@disjoint_base
class Rsa:
    """RSA with PKCS#1 v1.5 padding, keys of any size as PEM texts.

    Public keys are PKCS#1 ("RSA PUBLIC KEY"; a "PUBLIC KEY" text is refused), private keys
    PKCS#1 ("RSA PRIVATE KEY") or unprotected PKCS#8 ("PRIVATE KEY"). A k-byte key gives
    k-byte blocks and takes at most k - 11 bytes of data (256 and 245 for a 2048-bit key).

    The constructor takes no arguments (any given are ignored at run time). Instances cannot
    be pickled or copied.
    """

    @staticmethod
    def genkey() -> Optional[Tuple[str, str]]:
        """A new 2048-bit key pair (exponent 65537) as (public PEM text, private PEM text).

        Returns None when OpenSSL cannot make a key; raises nothing else.
        """

    def pub_decrypt(self, data: Union[bytes, bytearray], pub_key: Encodable) -> bytes:
        """Recover the bytes that ``pri_encrypt`` signed, with the public key text.

        Raises:
            TypeError: ``data`` is not bytes or bytearray ("expected bytes, str found").
            AttributeError: ``pub_key`` has no ``encode`` (bytes, bytearray, None).
            RuntimeError: "failed to load public key." when ``pub_key`` is not a PKCS#1
                public key text; "decryption failed" when the block does not check out.
        """

    def pri_decrypt(self, data: Union[bytes, bytearray], pri_key: Encodable) -> bytes:
        """Decrypt a block made by ``pub_encrypt``, with the private key text.

        Raises:
            TypeError: ``data`` is not bytes or bytearray ("expected bytes, str found").
            AttributeError: ``pri_key`` has no ``encode`` (bytes, bytearray, None).
            RuntimeError: "failed to load private key." when ``pri_key`` is not a private
                key text; "decryption failed" when the block does not decrypt (OpenSSL 3.2
                and later return substitute bytes for a block whose padding is wrong).
        """

    def pub_encrypt(self, data: Encodable, pub_key: Encodable) -> bytes:
        """Encrypt the UTF-8 bytes of ``data`` (at most k - 11) into a block of k bytes.

        Raises:
            AttributeError: ``data`` or ``pub_key`` has no ``encode`` (bytes, bytearray, None).
            UnicodeEncodeError: a text holds a lone surrogate.
            RuntimeError: "failed to load public key." when ``pub_key`` is not a PKCS#1
                public key text; "encryption failed" when ``data`` is longer than k - 11 bytes.
        """

    def pri_encrypt(self, data: Encodable, pri_key: Encodable) -> bytes:
        """Apply the private key to the UTF-8 bytes of ``data`` (at most k - 11), unhashed.

        Raises:
            AttributeError: ``data`` or ``pri_key`` has no ``encode`` (bytes, bytearray, None).
            UnicodeEncodeError: a text holds a lone surrogate.
            RuntimeError: "failed to load private key." when ``pri_key`` is not a private
                key text; "encryption failed" when ``data`` is longer than k - 11 bytes.
        """

    def __reduce__(self) -> NoReturn:
        """Raises TypeError "no default __reduce__ due to non-trivial __cinit__"."""

    def __setstate__(self, state: object) -> NoReturn:
        """Raises TypeError "no default __reduce__ due to non-trivial __cinit__"."""

class hash:
    """Raw MD5 and SHA-256 digests (16 and 32 bytes) of a text's UTF-8 bytes or of a file."""

    @staticmethod
    def md5(text: str) -> bytes:
        """The 16-byte MD5 digest of the UTF-8 bytes of ``text``.

        Raises:
            TypeError: "Argument 'text' has incorrect type (expected str, got bytes)" (or
                another type name) when ``text`` is not exactly a str.
            UnicodeEncodeError: ``text`` holds a lone surrogate.
        """

    @staticmethod
    def sha256(text: str) -> bytes:
        """The 32-byte SHA-256 digest of the UTF-8 bytes of ``text``.

        Raises:
            TypeError: "Argument 'text' has incorrect type (expected str, got bytes)" (or
                another type name) when ``text`` is not exactly a str.
            UnicodeEncodeError: ``text`` holds a lone surrogate.
        """

    @staticmethod
    def md5withfile(text: str) -> bytes:
        """The 16-byte MD5 digest of the contents of the file at the path ``text``.

        Raises:
            TypeError: "Argument 'text' has incorrect type (expected str, got bytes)" (or
                another type name) when ``text`` is not exactly a str.
            RuntimeError: "Error opening file." when the file cannot be opened (or the path
                holds a NUL); "Error reading file." when reading fails (a directory).
            KeyboardInterrupt: or whatever else a signal handler raises during the digest.
        """

    @staticmethod
    def sha256withfile(text: str) -> bytes:
        """The 32-byte SHA-256 digest of the contents of the file at the path ``text``.

        Raises:
            TypeError: "Argument 'text' has incorrect type (expected str, got bytes)" (or
                another type name) when ``text`` is not exactly a str.
            RuntimeError: "Error opening file." when the file cannot be opened (or the path
                holds a NUL); "Error reading file." when reading fails (a directory).
            KeyboardInterrupt: or whatever else a signal handler raises during the digest.
        """
