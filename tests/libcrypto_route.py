"""Which libcrypto the installed module computes with, and how a test reaches it.

A source build (pip install ., the sdist) links the system's libcrypto.so.3 dynamically: the
module shares that library, and OpenSSL's per-thread error queue, with ssl, hashlib and every
other user in the process, and a test calls into the very same library through ctypes. A wheel
carries its own static libcrypto with every symbol hidden: nothing outside the module can call
into that copy, so its version is read from the module's binary, and the libcrypto that ctypes
reaches is the process's other one (ssl's), whose queue the module never touches.

The route is read from the module itself (does it need libcrypto.so?); scripts/test names the
route each stage means to test in VESPERLINE_TEST_ROUTE, and conftest.py stops the run when the
installed module is of the other one.
"""

import ctypes
import os
import re

import elf_dynamic as elf
import Vesperline
from libcrypto import mapped_libcryptos, module_libcrypto

MODULE_FILE = os.path.realpath(Vesperline.__file__)


def needed_libraries(path):
    """The DT_NEEDED entries of an ELF shared object."""
    return elf.needed(path)


_NEEDED_LIBCRYPTO = [name for name in needed_libraries(MODULE_FILE) if name.startswith("libcrypto.so")]
BUNDLED = not _NEEDED_LIBCRYPTO
ROUTE = "bundled" if BUNDLED else "system"
ROUTE_TEXT = {
    "bundled": "the module's own static libcrypto (a wheel)",
    "system": "the system's shared libcrypto (a source build)",
}


def shared_libcrypto():
    """The shared libcrypto that ctypes reaches: on the system route the module's own (the one
    its DT_NEEDED soname binds to, libcrypto.py); on the bundled route the one ssl loads, which
    the module does not use."""
    if not BUNDLED:
        return module_libcrypto()
    import ssl  # noqa: F401 - maps the process's libcrypto
    paths = sorted(mapped_libcryptos())
    if len(paths) != 1:
        raise RuntimeError(f"expected the one libcrypto that ssl maps, found {paths}")
    return ctypes.CDLL(paths[0], mode=os.RTLD_NOLOAD)


def _version_number(major, minor, patch):
    return (major << 28) | (minor << 20) | (patch << 4)


def libcrypto_version():
    """OpenSSL_version_num() of the libcrypto the module computes with."""
    if not BUNDLED:
        library = module_libcrypto()
        library.OpenSSL_version_num.restype = ctypes.c_ulong
        return library.OpenSSL_version_num()
    # The bundled copy's OPENSSL_VERSION_TEXT, as OpenSSL_version() would return it.
    with open(MODULE_FILE, "rb") as file:
        found = set(re.findall(rb"\0OpenSSL (\d+)\.(\d+)\.(\d+) +\d+ [A-Z][a-z]+ \d{4}\0",
                               file.read()))
    if len(found) != 1:
        raise RuntimeError(f"expected one OpenSSL version text in {MODULE_FILE}, found {found}")
    return _version_number(*(int(part) for part in found.pop()))
