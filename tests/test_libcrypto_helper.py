"""The tests that look into libcrypto find the one the module is bound to, or fail.

A process can map two: CPython's _ssl and _hashlib load the system's libcrypto, while the module
may link another line's. A helper that fell back to "a" libcrypto would then check the wrong
library's queue and pass.
"""

import os
import shutil
import subprocess
import sys

import pytest

import Vesperline
import libcrypto_route
from libcrypto import find_bound

SYSTEM = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3"
OTHER_3 = "/opt/openssl-3.5/lib/libcrypto.so.3"
LINE_4 = "/opt/openssl-4.0/lib/libcrypto.so.4"


@pytest.mark.parametrize("needed, mapped, found", [
    (["libc.so.6", "libcrypto.so.3"], {SYSTEM: "libcrypto.so.3"}, SYSTEM),
    (["libcrypto.so.4"], {SYSTEM: "libcrypto.so.3", LINE_4: "libcrypto.so.4"}, LINE_4),
    (["libcrypto.so.3"], {SYSTEM: "libcrypto.so.3", LINE_4: "libcrypto.so.4"}, SYSTEM),
    (["libcrypto.so.4"], {SYSTEM: "libcrypto.so.3"}, None),                 # not mapped
    (["libcrypto.so.3"], {SYSTEM: "libcrypto.so.3", OTHER_3: "libcrypto.so.3"}, None),  # two
    (["libc.so.6"], {SYSTEM: "libcrypto.so.3"}, None),                      # links none
])
def test_the_bound_libcrypto_is_the_one_of_the_modules_soname(needed, mapped, found):
    if found is None:
        with pytest.raises(LookupError):
            find_bound(needed, mapped)
    else:
        assert find_bound(needed, mapped) == found


# Imports what maps the interpreter's own libcrypto next to the module's, then asks the helper.
BESIDE_THE_INTERPRETERS = """
import _hashlib, _ssl, os, sys
sys.path.insert(0, {tests!r})
import Vesperline, libcrypto
mapped = libcrypto.mapped_libcryptos()
print(os.path.realpath(libcrypto.module_libcrypto_path()))
print(len(mapped))
"""


@pytest.mark.skipif(libcrypto_route.BUNDLED, reason="a wheel is bound to no shared libcrypto")
def test_the_helper_finds_the_modules_libcrypto_beside_the_interpreters_own():
    ldd = shutil.which("ldd")
    assert ldd is not None, "no ldd to say which libcrypto the loader binds the module to"
    resolved = [line.split()[2] for line in subprocess.run(
        [ldd, Vesperline.__file__], stdout=subprocess.PIPE, universal_newlines=True,
        check=True).stdout.splitlines() if line.split()[:1] and "libcrypto" in line.split()[0]]
    assert len(resolved) == 1, resolved
    program = BESIDE_THE_INTERPRETERS.format(tests=os.path.dirname(os.path.abspath(__file__)))
    completed = subprocess.run([sys.executable, "-c", program], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, universal_newlines=True,
                               cwd=os.path.dirname(os.path.abspath(__file__)))
    assert completed.returncode == 0, completed.stderr
    found, count = completed.stdout.split()
    assert found == os.path.realpath(resolved[0])
    print(f"{count} libcrypto mapped; the module's: {found}")
