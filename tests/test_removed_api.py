"""The built module imports no function that a tested OpenSSL line has removed.

The names are those OpenSSL's own page of removed functions lists (removed_api.txt says which
release's). A module that imported one would not load against that line, so this reads the
module's dynamic symbol table rather than waiting for a build against it.
"""

import pathlib

import pytest

import Vesperline
import elf_dynamic
import libcrypto_route
from vectors import libcrypto_version

REMOVED_API = pathlib.Path(__file__).with_name("removed_api.txt")

# What the compat path for OpenSSL 3.0 and 3.1 (Vesperline/compat) still calls there, and
# compiles for no later line.
COMPAT_BEFORE_3_2 = {"ERR_get_state"}


def removed_names():
    lines = (line.strip() for line in REMOVED_API.read_text().splitlines())
    return {line for line in lines if line and not line.startswith("#")}


def test_the_list_holds_the_removals_the_module_once_met():
    assert {"ERR_get_state", "OPENSSL_atexit"} <= removed_names()


@pytest.mark.skipif(libcrypto_route.BUNDLED,
                    reason="a wheel links its OpenSSL 3.5 in and imports none of libcrypto's symbols")
def test_the_module_imports_nothing_a_tested_line_removed():
    imported = elf_dynamic.imported_symbols(Vesperline.__file__)
    assert {"EVP_CIPHER_fetch", "PyModuleDef_Init"} <= imported, "not the module's import table"
    allowed = COMPAT_BEFORE_3_2 if libcrypto_version() < 0x30200000 else set()
    assert sorted((imported & removed_names()) - allowed) == []
