"""What the module's libcrypto does when it loads. A wheel links OpenSSL in statically.

Its load-time code (the x86-64 CPU detection is a fragment of .init) must run when the module is
loaded, and it must read no configuration: the host's openssl.cnf, or one that OPENSSL_CONF
names, is written for the system's OpenSSL and may activate providers this copy does not have,
and a folder compiled into the library must be one that nobody on the user's machine can fill.
A source build's libcrypto is the system's, and reads the configuration the system's does.
"""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import elf_dynamic as elf
import libcrypto_route
import Vesperline

bundled_only = pytest.mark.skipif(
    not libcrypto_route.BUNDLED,
    reason="a source build computes with the system's libcrypto, which reads the system's configuration")


def test_the_loader_calls_the_load_time_code():
    found = elf.load_time_code(libcrypto_route.MODULE_FILE)
    if libcrypto_route.BUNDLED:
        # On x86-64 OpenSSL's CPU detection is one of its fragments; elsewhere the frame alone.
        assert ".init" in [name for name, _, _ in found]
    assert found and all(called == address for _, address, called in found), found


# A configuration that activates the FIPS provider alone, which the wheel does not carry: read,
# it leaves no provider for any algorithm.
FIPS_ONLY = """\
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
fips = fips_sect
[fips_sect]
activate = 1
"""

EVERY_ENGINE = '''
from Vesperline import Aes, AesType, Rsa, hash
pub, pri = Rsa.genkey()
assert Rsa().pri_decrypt(Rsa().pub_encrypt("secret", pub), pri) == b"secret"
for kind in (AesType.evp_aes_128_cbc, AesType.evp_aes_256_ecb):
    key = "k" * (32 if kind == AesType.evp_aes_256_ecb else 16)
    assert Aes().decrypt(Aes().encrypt("secret", kind, key, "i" * 16), kind, key, "i" * 16) == b"secret"
assert hash.sha256("abc").hex().startswith("ba7816bf")
assert hash.md5("abc").hex() == "900150983cd24fb0d6963f7d28e17f72"
print("ok")
'''


@bundled_only
def test_a_configuration_the_user_names_is_not_read(tmp_path):
    config = tmp_path / "fips-only.cnf"
    config.write_text(FIPS_ONLY)
    env = dict(os.environ, OPENSSL_CONF=str(config), OPENSSL_MODULES=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(EVERY_ENGINE)], env=env,
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr[-3000:]


@bundled_only
def test_the_compiled_in_folders_can_exist_nowhere():
    with open(libcrypto_route.MODULE_FILE, "rb") as file:
        binary = file.read()
    folders = dict(re.findall(rb"(OPENSSLDIR|MODULESDIR|ENGINESDIR): \"([^\"\0]*)\"\0", binary))
    assert set(folders) >= {b"OPENSSLDIR", b"MODULESDIR"}, folders
    # /dev/null is no folder: no one, root included, can make anything under it.
    assert all(folder.startswith(b"/dev/null/") for folder in folders.values()), folders


SOURCE_BUILD_UNDER_FIPS_ONLY = '''
import sys
import Vesperline
from Vesperline import Aes, Rsa
assert Rsa.genkey() is None
try:
    Rsa().pub_encrypt("secret", sys.argv[1])
except RuntimeError as error:
    assert str(error) == "encryption failed", error
else:
    raise AssertionError("pub_encrypt worked without a provider")
try:
    Aes().encrypt("secret", 0, "k" * 16, "i" * 16)
except RuntimeError as error:
    assert str(error) == "key loading failed, please check the key length", error
else:
    raise AssertionError("Aes().encrypt worked without a provider")
assert Vesperline.hash.sha256("abc").hex().startswith("ba7816bf")
print("ok")
'''


@pytest.mark.skipif(libcrypto_route.BUNDLED, reason="a wheel's libcrypto reads no configuration")
def test_a_source_build_follows_the_configuration_the_user_names(tmp_path):
    # An empty folder of provider modules: the FIPS provider cannot be found, whatever the host has.
    config = tmp_path / "fips-only.cnf"
    config.write_text(FIPS_ONLY)
    env = dict(os.environ, OPENSSL_CONF=str(config), OPENSSL_MODULES=str(tmp_path))
    public_key, _ = Vesperline.Rsa.genkey()
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SOURCE_BUILD_UNDER_FIPS_ONLY),
                           public_key], env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr[-3000:]
