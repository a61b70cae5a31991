"""The known answers that only the engines' byte API can give, written for the engine tests
(tests/engine/test_vectors.cpp): AES answers whose key, IV or plaintext is no str's UTF-8, the
AES Monte Carlo files, and RSA private encryptions of DigestInfo blocks. Everything the Python
API can express is run by tests/test_vectors.py instead, so each answer runs once.

    python -m vectors.engine_cases OUT_FOLDER      (from tests/)

One file per data file, OUT_FOLDER/NAME.cases, one case per line: space-separated fields, byte
strings in hex ("-" for an empty one). Nothing is written where the data files are missing;
the engine tests then skip, saying so."""

import pathlib
import sys

from vectors import (AES_FILES, AES_MONTE_CARLO_FILES, aes_cases, data_root, digest_info,
                     expressible_in_python, read_cases, read_rsp, read_wycheproof)


def hex_of(raw):
    return raw.hex() if raw else "-"


def aes_lines(path):
    # direction code key iv plaintext ciphertext
    for direction, code, key, iv, plaintext, ciphertext in aes_cases(path):
        if not expressible_in_python(direction, key, iv, plaintext):
            yield [direction, str(code), *map(hex_of, (key, iv, plaintext, ciphertext))]


def monte_carlo_lines(path):
    # direction count key iv input listed-output, in file order
    for section, record in read_rsp(path):
        if "KEY" not in record:
            continue
        encrypt = section == "ENCRYPT"
        given, listed = ("PLAINTEXT", "CIPHERTEXT") if encrypt else ("CIPHERTEXT", "PLAINTEXT")
        yield [section.lower(), record["COUNT"], record["KEY"], record["IV"], record[given],
               record[listed]]


def wycheproof_signing_lines(path):
    # tcId PKCS#1-private-key-PEM DigestInfo signature
    pairs, declared = read_wycheproof(path)
    assert len(pairs) == declared, path
    for group, test in pairs:
        info = digest_info(group["sha"], bytes.fromhex(test["msg"]))
        yield [str(test["tcId"]), hex_of(group["privateKeyPem"].encode()), info.hex(),
               test["sig"]]


def nist_signing_lines(path):
    # hash n e d DigestInfo signature, for the 2048-bit moduli
    for section, case in read_cases(path, "S"):
        if section != "mod = 2048":
            continue
        info = digest_info(case["SHAAlg"], bytes.fromhex(case["Msg"]))
        yield [case["SHAAlg"], case["n"], case["e"], case["d"], info.hex(), case["S"]]


SOURCES = (
    [(f"Cipher/AES/{name}", aes_lines) for name in AES_FILES]
    + [(f"Cipher/AES/{name}", monte_carlo_lines) for name in AES_MONTE_CARLO_FILES]
    + [("Signature/wycheproof/rsa_pkcs1_2048_sig_gen_test.json", wycheproof_signing_lines),
       ("Signature/PKCS1-v1.5/SigGen15_186-3.txt", nist_signing_lines)]
)


def main(out_folder):
    out = pathlib.Path(out_folder)
    out.mkdir(parents=True, exist_ok=True)
    for stale in out.glob("*.cases"):
        stale.unlink()
    root = data_root()
    if root is None or not root.is_dir():
        print(f"no known-answer data (set {'VESPERLINE_TEST_VECTORS'}); nothing written")
        return 0
    for relative, lines in SOURCES:
        path = root / relative
        if not path.is_file():
            print(f"{relative}: missing, not written")
            continue
        rows = [" ".join(fields) for fields in lines(path)]
        (out / f"{path.name}.cases").write_text("".join(row + "\n" for row in rows))
        print(f"{path.name}: {len(rows)} engine cases")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
