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
import struct

import Vesperline

MODULE_FILE = os.path.realpath(Vesperline.__file__)


def needed_libraries(path):
    """The DT_NEEDED entries of an x86-64 ELF shared object."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise RuntimeError(f"{path} is not a little-endian 64-bit ELF file")
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    # (name, type, flags, addr, offset, size, link, info, addralign, entsize)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    for section in sections:
        if section[1] != 6:  # SHT_DYNAMIC
            continue
        strings = sections[section[6]][4]
        names = []
        for offset in range(section[4], section[4] + section[5], 16):
            tag, value = struct.unpack_from("<qQ", data, offset)
            if tag == 0:
                break
            if tag == 1:  # DT_NEEDED
                start = strings + value
                names.append(data[start:data.index(b"\0", start)].decode())
        return names
    raise RuntimeError(f"{path} has no dynamic section")


_NEEDED_LIBCRYPTO = [name for name in needed_libraries(MODULE_FILE) if name.startswith("libcrypto.so")]
BUNDLED = not _NEEDED_LIBCRYPTO
ROUTE = "bundled" if BUNDLED else "system"
ROUTE_TEXT = {
    "bundled": "the module's own static libcrypto (a wheel)",
    "system": "the system's shared libcrypto (a source build)",
}


def _mapped_libcrypto_paths():
    with open("/proc/self/maps") as maps:
        return sorted({os.path.realpath(fields[5]) for fields in (line.split() for line in maps)
                       if len(fields) >= 6 and os.path.basename(fields[5]).startswith("libcrypto.so")})


def _module_shared_libcrypto():
    """The system route's libcrypto: the copy mapped under the soname the module needs (another
    OpenSSL line's, such as ssl's libcrypto.so.3 beside a libcrypto.so.4, is not it)."""
    soname = _NEEDED_LIBCRYPTO[0]
    paths = [path for path in _mapped_libcrypto_paths() if os.path.basename(path).startswith(soname)]
    if not paths:
        raise RuntimeError(f"the module needs {soname}, which is not mapped into this process")
    if len(paths) == 1:
        return ctypes.CDLL(paths[0])
    # Several files of that soname mapped: the one the soname binds to is the module's too.
    return ctypes.CDLL(soname, mode=os.RTLD_NOLOAD)


def shared_libcrypto():
    """The shared libcrypto that ctypes reaches: on the system route the module's own; on the
    bundled route the one ssl loads, which the module does not use."""
    if not BUNDLED:
        return _module_shared_libcrypto()
    import ssl  # noqa: F401 - maps the process's libcrypto
    paths = _mapped_libcrypto_paths()
    if len(paths) != 1:
        raise RuntimeError(f"expected the one libcrypto that ssl maps, found {paths}")
    return ctypes.CDLL(paths[0])


def _version_number(major, minor, patch):
    return (major << 28) | (minor << 20) | (patch << 4)


def libcrypto_version():
    """OpenSSL_version_num() of the libcrypto the module computes with."""
    if not BUNDLED:
        library = _module_shared_libcrypto()
        library.OpenSSL_version_num.restype = ctypes.c_ulong
        return library.OpenSSL_version_num()
    # The bundled copy's OPENSSL_VERSION_TEXT, as OpenSSL_version() would return it.
    with open(MODULE_FILE, "rb") as file:
        found = set(re.findall(rb"\0OpenSSL (\d+)\.(\d+)\.(\d+) +\d+ [A-Z][a-z]+ \d{4}\0",
                               file.read()))
    if len(found) != 1:
        raise RuntimeError(f"expected one OpenSSL version text in {MODULE_FILE}, found {found}")
    return _version_number(*(int(part) for part in found.pop()))
