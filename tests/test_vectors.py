"""Third-party known answers through the Python API: NIST CAVP AES files, Wycheproof RSA files
and the implicit-rejection vectors, and digests against CPython's own MD5 and SHA-256 (which do
not use OpenSSL). cryptography only converts key formats and builds decryption filler blocks;
the answers themselves come from the data files.

Each file's test counts the vectors it ran and checks that count, so a reader that silently
drops cases fails too."""

import hashlib
import importlib

import pytest

from conftest import CRYPTOGRAPHY_MISSING

pytest.importorskip("cryptography", reason=CRYPTOGRAPHY_MISSING)
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import Vesperline
from vectors import (AES_FILES, DIGEST_INFO_PREFIX, aes_cases, data_file, expressible_in_python,
                     libcrypto_version, read_cases, read_wycheproof, text_of)

Aes, Rsa, hash_ = Vesperline.Aes, Vesperline.Rsa, Vesperline.hash

PAD_BLOCK = b"\x10" * 16
DECRYPTION_FAILED = "decryption failed"
# OpenSSL 3.2 and later answer a PKCS#1 v1.5 decryption with bad padding by a message derived
# from the key and the ciphertext instead of an error.
IMPLICIT_REJECTION = libcrypto_version() >= 0x30200000


def record_count(record_property, name, count):
    record_property(f"vectors:{name}", count)
    print(f"{name}: {count} vectors")


# ---------------------------------------------------------------- AES


def raw_block_encrypt(key, block):
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return encryptor.update(block) + encryptor.finalize()


def filler(key, ciphertext, cbc):
    """The block that makes `ciphertext` end in one whole padding block: decrypt then gives
    exactly the vector's plaintext."""
    last = ciphertext[-16:] if cbc else bytes(16)
    return raw_block_encrypt(key, bytes(a ^ b for a, b in zip(last, PAD_BLOCK)))


# Vectors each file gives through the Python API: (encryptions, decryptions). Only answers
# whose key, IV (and, to encrypt, plaintext) are the UTF-8 of some str can be given; most
# random keys are not.
AES_COUNTS = {
    "CBCGFSbox128.rsp": (0, 14), "CBCGFSbox192.rsp": (0, 12), "CBCGFSbox256.rsp": (0, 10),
    "CBCKeySbox128.rsp": (0, 0), "CBCKeySbox192.rsp": (0, 0), "CBCKeySbox256.rsp": (0, 0),
    "CBCVarKey128.rsp": (0, 0), "CBCVarKey192.rsp": (0, 0), "CBCVarKey256.rsp": (0, 0),
    "CBCVarTxt128.rsp": (0, 256), "CBCVarTxt192.rsp": (0, 256), "CBCVarTxt256.rsp": (0, 256),
    "CBCMMT128.rsp": (0, 0), "CBCMMT192.rsp": (0, 0), "CBCMMT256.rsp": (0, 0),
}


@pytest.mark.parametrize("name", AES_FILES)
def test_nist_aes_answers_through_the_api(name, record_property):
    aes = Aes()
    counts, wrong = {"encrypt": 0, "decrypt": 0}, []
    for direction, code, key, iv, plaintext, ciphertext in aes_cases(
            data_file(f"Cipher/AES/{name}")):
        if not expressible_in_python(direction, key, iv, plaintext):
            continue  # the engine tests give it (vectors/engine_cases.py)
        key_text, iv_text = text_of(key), text_of(iv)
        if direction == "encrypt":
            result = aes.encrypt(text_of(plaintext), code, key_text, iv_text)
            good = len(result) == len(ciphertext) + 16 and result[:-16] == ciphertext
        else:
            data = ciphertext + filler(key, ciphertext, code < 3)
            good = aes.decrypt(data, code, key_text, iv_text) == plaintext
        counts[direction] += 1
        if not good:
            wrong.append((direction, code, key.hex(), iv.hex()))
    record_count(record_property, name, sum(counts.values()))
    assert wrong == []
    assert (counts["encrypt"], counts["decrypt"]) == AES_COUNTS[name]


# ---------------------------------------------------------------- RSA


# The keys are the files' own; checking them again only costs time.
UNCHECKED = {"unsafe_skip_rsa_key_validation": True}


def pkcs1_private(pem):
    key = serialization.load_pem_private_key(pem.encode(), password=None, **UNCHECKED)
    return key.private_bytes(serialization.Encoding.PEM,
                             serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode()


def pkcs1_public(der):
    key = serialization.load_der_public_key(der)
    return key.public_bytes(serialization.Encoding.PEM,
                            serialization.PublicFormat.PKCS1).decode()


def decryption_outcome(ciphertext, key):
    try:
        return Rsa().pri_decrypt(ciphertext, key)
    except RuntimeError as error:
        return error


def is_decryption_failure(outcome):
    return isinstance(outcome, RuntimeError) and str(outcome) == DECRYPTION_FAILED


def test_wycheproof_pkcs1_decryption(record_property):
    pairs, declared = read_wycheproof(data_file("Cipher/wycheproof/rsa_pkcs1_2048_test.json"))
    assert len(pairs) == declared
    texts = {}
    wrong, count = [], 0
    for group, test in pairs:
        pkcs8 = group["privateKeyPem"]
        if pkcs8 not in texts:
            texts[pkcs8] = [pkcs8, pkcs1_private(pkcs8)]
        ciphertext, message = bytes.fromhex(test["ct"]), bytes.fromhex(test["msg"])
        for key in texts[pkcs8]:
            outcome = decryption_outcome(ciphertext, key)
            count += 1
            if test["result"] == "valid":
                good = outcome == message
            elif IMPLICIT_REJECTION:
                # The synthetic message is checked exactly by the implicit-rejection vectors;
                # here it must at least not be an answer that the ciphertext does not carry.
                good = is_decryption_failure(outcome) or (
                    isinstance(outcome, bytes) and outcome != message)
            else:
                good = is_decryption_failure(outcome)
            if not good:
                wrong.append((test["tcId"], key.splitlines()[0], outcome))
    record_count(record_property, "rsa_pkcs1_2048_test.json", count)
    assert wrong == []
    assert count == 2 * declared == 134


def test_implicit_rejection_vectors(record_property):
    cases = read_cases(data_file("Cipher/PKCS1_v1_5/implicit_rejection.txt"), "Msg")
    texts = {}
    wrong, count = [], 0
    for section, case in cases:
        der = bytes.fromhex(case["Key"])
        if der not in texts:
            key = serialization.load_der_private_key(der, password=None, **UNCHECKED)
            pkcs8 = key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()).decode()
            texts[der] = [pkcs8, pkcs1_private(pkcs8)]
        ciphertext, message = bytes.fromhex(case["Ct"]), bytes.fromhex(case["Msg"])
        valid = case["Comment"].startswith("Valid")
        for key in texts[der]:
            outcome = decryption_outcome(ciphertext, key)
            count += 1
            if valid or IMPLICIT_REJECTION:
                good = outcome == message
            else:
                good = is_decryption_failure(outcome)
            if not good:
                wrong.append((section, case["Comment"], key.splitlines()[0], outcome))
    record_count(record_property, "implicit_rejection.txt", count)
    assert wrong == []
    assert count == 2 * 48


def test_wycheproof_signatures_through_public_decryption(record_property):
    pairs, declared = read_wycheproof(
        data_file("Signature/wycheproof/rsa_signature_2048_sha256_test.json"))
    assert len(pairs) == declared
    wrong, count = [], 0
    for group, test in pairs:
        assert group["sha"] == "SHA-256"
        key = pkcs1_public(bytes.fromhex(group["publicKeyDer"]))
        expected = DIGEST_INFO_PREFIX["SHA-256"] + hashlib.sha256(
            bytes.fromhex(test["msg"])).digest()
        try:
            outcome = Rsa().pub_decrypt(bytes.fromhex(test["sig"]), key)
        except RuntimeError as error:
            outcome = error
        count += 1
        if test["result"] == "valid":
            good = outcome == expected
        elif test["result"] == "invalid":
            good = is_decryption_failure(outcome) or (
                isinstance(outcome, bytes) and outcome != expected)
        else:  # acceptable: either answer, but a failure only as the fixed error
            good = outcome == expected or is_decryption_failure(outcome) or isinstance(
                outcome, bytes)
        if not good:
            wrong.append((test["tcId"], test["result"], outcome))
    record_count(record_property, "rsa_signature_2048_sha256_test.json", count)
    assert wrong == []
    assert count == declared == 259


# ---------------------------------------------------------------- digests


def plain_digests():
    """MD5 and SHA-256 constructors of CPython's own implementations, which do not use
    OpenSSL; skips when this interpreter was built without them."""
    found = {}
    for algorithm, modules in (("md5", ["_md5"]), ("sha256", ["_sha2", "_sha256"])):
        for module in modules:
            try:
                found[algorithm] = getattr(importlib.import_module(module), algorithm)
                break
            except (ImportError, AttributeError):
                continue
        else:
            pytest.skip(f"this interpreter has no built-in {algorithm}")
    return found


# Every ASCII character, NUL included, in an order that does not repeat every block.
ASCII = "".join(chr((7 * i) % 128) for i in range(128)) * (((1 << 20) + 2) // 128 + 2)


def ascii_text(length):
    start = length % 128
    return ASCII[start:start + length]


MIB = 1 << 20
# The file reader takes 1 MiB pieces: each side of every piece boundary up to 4 MiB.
FILE_SIZES = list(range(301)) + [size + delta for size in (MIB, 2 * MIB, 3 * MIB, 4 * MIB)
                                 for delta in (-1, 0, 1)]
TEXT_SIZES = list(range(301)) + [MIB - 1, MIB, MIB + 1]


@pytest.mark.parametrize("algorithm", ["md5", "sha256"])
def test_digests_of_texts_against_the_builtin_implementations(algorithm, record_property):
    plain = plain_digests()[algorithm]
    ours = getattr(hash_, algorithm)
    wrong = []
    for length in TEXT_SIZES:
        text = ascii_text(length)
        raw = text.encode()
        result = ours(text)
        if result != plain(raw).digest() or result != hashlib.new(algorithm, raw).digest():
            wrong.append(length)
    record_count(record_property, f"{algorithm} of texts", len(TEXT_SIZES))
    assert wrong == []


@pytest.mark.parametrize("algorithm", ["md5", "sha256"])
def test_digests_of_files_against_the_builtin_implementations(algorithm, tmp_path,
                                                               record_property):
    plain = plain_digests()[algorithm]
    ours = getattr(hash_, f"{algorithm}withfile")
    source = bytes((13 * i + 5) % 256 for i in range(257)) * (4 * MIB // 257 + 1)
    path = tmp_path / "data"
    wrong = []
    for size in FILE_SIZES:
        content = source[:size]
        path.write_bytes(content)
        result = ours(str(path))
        if result != plain(content).digest() or result != hashlib.new(algorithm,
                                                                        content).digest():
            wrong.append(size)
    record_count(record_property, f"{algorithm} of files", len(FILE_SIZES))
    assert wrong == []
