"""The module in one process with the other users of OpenSSL: ssl, hashlib and cryptography.

A wheel brings its own libcrypto into a process that most likely maps the system's too (ssl and
hashlib load it); a source build shares the system's. Either way each of the four must compute
its own right answers, in whichever order they are imported, and a failure of one must not show
up as the next error of another.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import libcrypto_route
from conftest import CRYPTOGRAPHY_MISSING, HAVE_CRYPTOGRAPHY

# Each part prints one line that says it got the right result; the parts that need cryptography
# come last.
CHECKS = '''
import hashlib, ssl
from Vesperline import Aes, AesType, Rsa, hash

assert hash.sha256("abc") == hashlib.sha256(b"abc").digest()
assert hash.md5("abc").hex() == "900150983cd24fb0d6963f7d28e17f72"
# PBKDF2-HMAC-SHA256, RFC 7914 section 11; hashlib computes it with OpenSSL's libcrypto.
assert hashlib.pbkdf2_hmac("sha256", b"passwd", b"salt", 1, 64).hex().startswith("55ac046e56e3089f")
print("hashlib ok")

key, iv = "0123456789abcdef", "fedcba9876543210"
sealed = Aes().encrypt("attack at dawn", AesType.evp_aes_128_cbc, key, iv)
assert Aes().decrypt(sealed, AesType.evp_aes_128_cbc, key, iv) == b"attack at dawn"
try:
    Aes().decrypt(sealed[:-1] + bytes([sealed[-1] ^ 1]), AesType.evp_aes_128_cbc, key, iv)
except RuntimeError as error:
    assert str(error) == "decryption failed", error
public, private = Rsa.genkey()
assert Rsa().pri_decrypt(Rsa().pub_encrypt("secret", public), private) == b"secret"
print("Vesperline ok")

# Right after our failure, ssl reads the reason of its own failure, not one of ours.
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
try:
    context.load_verify_locations(cadata="-----BEGIN CERTIFICATE-----\\nAAAA\\n-----END CERTIFICATE-----\\n")
except ssl.SSLError as error:
    assert error.library in ("PEM", "ASN1", "X509", None), (error.library, error.reason)
else:
    raise AssertionError("ssl took a broken certificate")
assert len(ssl.RAND_bytes(32)) == 32
print("ssl ok")
'''

WITH_CRYPTOGRAPHY = '''
import datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

encryptor = Cipher(algorithms.AES(key.encode()), modes.CBC(iv.encode())).encryptor()
assert encryptor.update(b"attack at dawn\\x02\\x02") + encryptor.finalize() == sealed
loaded = serialization.load_pem_private_key(private.encode(), password=None)
assert loaded.decrypt(Rsa().pub_encrypt("secret", public), padding.PKCS1v15()) == b"secret"
print("cryptography ok")

# A whole TLS handshake and one record each way, in memory, with a certificate cryptography made.
server_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
now = datetime.datetime.now(datetime.timezone.utc)
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
        .public_key(server_key.public_key()).serial_number(1)
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
        .sign(server_key, hashes.SHA256()))
import os
folder = os.getcwd()  # the test's own temporary folder
cert_file, key_file = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
with open(cert_file, "wb") as out:
    out.write(cert.public_bytes(serialization.Encoding.PEM))
with open(key_file, "wb") as out:
    out.write(server_key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_context.load_cert_chain(cert_file, key_file)
client_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
client_context.load_verify_locations(cert_file)
pipes = [ssl.MemoryBIO() for _ in range(4)]
client = client_context.wrap_bio(pipes[0], pipes[1], server_hostname="localhost")
server = server_context.wrap_bio(pipes[2], pipes[3], server_side=True)

def pump():
    pipes[2].write(pipes[1].read())
    pipes[0].write(pipes[3].read())

for _ in range(10):
    for side in (client, server):
        try:
            side.do_handshake()
        except ssl.SSLWantReadError:
            pass
    pump()
client.write(b"ping")
pump()
assert server.read(4) == b"ping"
server.write(sealed)
pump()
assert Aes().decrypt(client.read(64), AesType.evp_aes_128_cbc, key, iv) == b"attack at dawn"
print("tls ok")
'''

ORDERS = {
    "module-first": "import Vesperline\nimport ssl, hashlib\n",
    "module-last": "import ssl, hashlib\nimport cryptography.hazmat.bindings._rust\nimport Vesperline\n",
}


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("with_cryptography", [False, True], ids=["ssl-hashlib", "cryptography"])
def test_every_user_of_openssl_in_one_process_gets_its_own_right_results(tmp_path, order,
                                                                          with_cryptography):
    if (with_cryptography or "cryptography" in ORDERS[order]) and not HAVE_CRYPTOGRAPHY:
        pytest.skip(CRYPTOGRAPHY_MISSING)
    program = ORDERS[order] + CHECKS + (WITH_CRYPTOGRAPHY if with_cryptography else "")
    env = dict(os.environ)
    folder = os.path.dirname(libcrypto_route.MODULE_FILE)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [folder, env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(program)], cwd=str(tmp_path),
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    expected = ["hashlib ok", "Vesperline ok", "ssl ok"]
    if with_cryptography:
        expected += ["cryptography ok", "tls ok"]
    assert done.stdout.split("\n")[:-1] == expected


@pytest.mark.skipif(not libcrypto_route.BUNDLED, reason="a source build links the system's libcrypto")
def test_a_wheel_carries_openssl_3_5_and_its_own_cxx_runtime():
    # Nothing of OpenSSL or of a C++ runtime comes from the system but the unwinder: that is
    # libgcc_s's, the one glibc unwinds an ending thread with. (scripts/wheels checks with objdump
    # that the module exports its init function alone and takes _Unwind_* from libgcc_s.)
    needed = libcrypto_route.needed_libraries(libcrypto_route.MODULE_FILE)
    assert not any(name.startswith(("libcrypto", "libssl", "libstdc++", "libc++"))
                   for name in needed), needed
    assert "libgcc_s.so.1" in needed, needed
    assert libcrypto_route.libcrypto_version() >> 20 == 0x305
