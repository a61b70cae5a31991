"""The libcrypto the built module itself is bound to, for tests that look into it.

A process can map more than one libcrypto: CPython's own _ssl and _hashlib keep loading the
system's while the module links another line's (one of another soname, or the same soname from
another prefix). The module's is the mapped library whose soname the module names in its
DT_NEEDED entries; when that names none, or more than one mapped library has it, this fails
rather than pick one.
"""

import ctypes
import os

import elf_dynamic as elf


def find_bound(needed_sonames, mapped):
    """The path, among `mapped` ({path: soname}), of the one libcrypto `needed_sonames` names."""
    wanted = [name for name in needed_sonames if name.startswith("libcrypto.so")]
    if len(wanted) != 1:
        raise LookupError(f"the module names {len(wanted)} libcrypto sonames: {wanted}")
    paths = sorted(path for path, name in mapped.items() if name == wanted[0])
    if len(paths) != 1:
        raise LookupError(f"{len(paths)} mapped libraries have the soname {wanted[0]}: {paths} "
                          f"(mapped: {sorted(mapped)})")
    return paths[0]


def mapped_libcryptos():
    """{path: soname} of every libcrypto this process has mapped."""
    paths = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and "libcrypto" in os.path.basename(fields[5]):
                paths.add(fields[5])
    return {path: elf.soname(path) for path in paths}


def module_libcrypto_path():
    import Vesperline

    return find_bound(elf.needed(Vesperline.__file__), mapped_libcryptos())


def module_libcrypto():
    """The module's libcrypto as a ctypes library (already loaded: never a second copy)."""
    return ctypes.CDLL(module_libcrypto_path(), mode=os.RTLD_NOLOAD)
