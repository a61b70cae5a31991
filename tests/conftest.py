import os
import pathlib

import pytest

import Vesperline

_REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
_SOURCE_FOLDER = _REPO_ROOT / "Vesperline"


def _check_installed_module():
    # Where the module is not installed, a run from the repo root imports the source folder as a
    # namespace package and every test would fail far from the cause; stop here instead.
    location = getattr(Vesperline, "__file__", None)
    if location is None:
        where = list(getattr(Vesperline, "__path__", []))
        raise pytest.UsageError(
            f"'import Vesperline' found the source folder {where}, not the built module: "
            "install it (pip install .) and run the tests from tests/ or through scripts/test")
    path = pathlib.Path(location).resolve()
    if path.suffix != ".so" or _SOURCE_FOLDER in path.parents:
        raise pytest.UsageError(
            f"'import Vesperline' loaded {path}, not the installed extension module: "
            "install it (pip install .) and run the tests through scripts/test")


_check_installed_module()


def _check_route():
    # A stage of scripts/test that means to test a wheel must not pass on a source build, nor
    # the other way round: the error-queue and known-answer tests read the route.
    import libcrypto_route

    expected = os.environ.get("VESPERLINE_TEST_ROUTE")
    if expected and expected != libcrypto_route.ROUTE:
        raise pytest.UsageError(
            f"VESPERLINE_TEST_ROUTE is {expected!r}, but {libcrypto_route.MODULE_FILE} computes "
            f"with {libcrypto_route.ROUTE_TEXT[libcrypto_route.ROUTE]}")


_check_route()


# ---------------------------------------------------------------- the cryptography oracle

# cryptography publishes no wheel for a free-threaded 3.13: there the AES tests take pycryptodome
# as their oracle and the tests that need cryptography itself skip, with this reason, and the
# summary says how many did.
CRYPTOGRAPHY_MISSING = "cryptography has no wheel for this interpreter (free-threaded 3.13)"
try:
    import cryptography  # noqa: F401
    HAVE_CRYPTOGRAPHY = True
except ImportError:
    HAVE_CRYPTOGRAPHY = False


def pytest_terminal_summary(terminalreporter):
    if HAVE_CRYPTOGRAPHY:
        return
    skipped = [report for report in terminalreporter.stats.get("skipped", [])
               if CRYPTOGRAPHY_MISSING in str(report.longrepr)]
    modules = sum(1 for report in skipped if report.when == "collect")
    if not skipped:
        return
    terminalreporter.write_line(
        f"skipped for want of cryptography: {len(skipped) - modules} tests and {modules} "
        "whole modules")


# ---------------------------------------------------------------- shared helpers

import re  # noqa: E402

README = _REPO_ROOT / "README.md"
_PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def readme_program():
    """The README's ```python blocks, in order, as one program (the docs tests run it,
    the typing tests check it with mypy --strict)."""
    blocks = _PYTHON_BLOCK.findall(README.read_text(encoding="utf-8"))
    return "\n".join(blocks)


import traceback  # noqa: E402

# Every traceback entry the module adds names a file under this prefix.
MODULE_FILE_PREFIX = "Vesperline/"


def _read_source_layout():
    # The table the module is built from (rows of name, file, line; see the file for why the
    # positions are fixed), read from the repo since the installed module does not carry it.
    positions = {}
    with open(_SOURCE_FOLDER / "python" / "source_layout.txt", encoding="utf-8") as table:
        for row in table:
            fields = row.split()
            if fields and not fields[0].startswith("#"):
                name, filename, line = fields
                if name in positions:
                    raise pytest.UsageError(f"source_layout.txt names {name} twice")
                positions[name] = (filename, int(line))
    return positions


SOURCE_LAYOUT = _read_source_layout()


def position(name):
    """(file, line) of the source position `name` that the module reports."""
    return SOURCE_LAYOUT[name]


def reported(name, entry_name):
    """The traceback entry (file, line, entry name) of the position `name`."""
    return (*SOURCE_LAYOUT[name], entry_name)


def callable_entry(qualified_name, step=None):
    """The traceback entry a failing call of `qualified_name` ("Aes.encrypt") adds: at its
    header line, or at the line of its `step` ("body", ...)."""
    name = qualified_name if step is None else f"{qualified_name}/{step}"
    return reported(name, f"Vesperline.{qualified_name}")


def module_entries(error):
    """(filename, lineno, name) of the entries the module added to `error`'s traceback,
    outermost first."""
    return [(entry.filename, entry.lineno, entry.name)
            for entry in traceback.extract_tb(error.__traceback__)
            if entry.filename.startswith(MODULE_FILE_PREFIX)]


def module_frames(error):
    """The frame objects behind module_entries(error), in the same order."""
    frames = []
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename.startswith(MODULE_FILE_PREFIX):
            frames.append(tb.tb_frame)
        tb = tb.tb_next
    return frames


def raised(call, *args, **kwargs):
    """The exception that call(*args, **kwargs) raises; fails the test if it returns."""
    try:
        result = call(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the caller checks the type
        return error
    pytest.fail(f"{call!r} returned {result!r} instead of raising")


@pytest.fixture
def namespace(monkeypatch):
    """monkeypatch for changes to the module namespace; its content and order are put back
    afterwards, since a deleted and restored name would otherwise move to the end."""
    saved = dict(vars(Vesperline))
    yield monkeypatch
    monkeypatch.undo()
    current = vars(Vesperline)
    current.clear()
    current.update(saved)


def resident_bytes():
    """The process's resident set size in bytes (Linux)."""
    with open("/proc/self/statm") as stream:
        return int(stream.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def allocator_is_instrumented():
    """True under ASan, TSan or valgrind: they keep or replace freed memory, so memory figures
    mean nothing there."""
    with open("/proc/self/maps") as maps:
        text = maps.read()
    return any(tool in text for tool in ("libasan", "libtsan", "vgpreload"))


# ---------------------------------------------------------------- programs that embed CPython

import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import sysconfig  # noqa: E402


def python_config():
    """The python3.X-config script of the interpreter running the tests, or None."""
    version = sysconfig.get_config_var("VERSION")
    candidates = [os.path.join(sys.base_prefix, "bin", f"python{version}-config"),
                  shutil.which(f"python{version}-config")]
    return next((path for path in candidates if path and os.access(path, os.X_OK)), None)


def c_compiler():
    """The C compiler on PATH, or None."""
    return shutil.which("gcc") or shutil.which("cc")


def build_embedding_program(source_text, folder):
    """Builds a C program that embeds this interpreter (its libpython) in `folder`: its path."""
    compiler = c_compiler()
    if compiler is None:
        pytest.skip("no C compiler")
    config = python_config()
    assert config is not None, "the interpreter has no python-config script"
    flags = []
    for option in ("--cflags", "--ldflags"):
        completed = subprocess.run([config, "--embed", option], stdout=subprocess.PIPE,
                                   universal_newlines=True, check=True)
        flags += completed.stdout.split()
    # python-config leaves out what the interpreter itself links with: LINKFORSHARED exports the
    # C API from a program linked with a static libpython (without it the module cannot resolve
    # PyExc_ValueError), and a libpython outside the loader's path needs its folder as rpath.
    flags += (sysconfig.get_config_var("LINKFORSHARED") or "").split()
    if sysconfig.get_config_var("Py_ENABLE_SHARED"):
        flags.append("-Wl,-rpath," + sysconfig.get_config_var("LIBDIR"))
    source = folder / "embed.c"
    source.write_text(source_text)
    program = folder / "embed"
    subprocess.run([compiler, str(source), "-o", str(program)] + flags, check=True)
    return program


def build_shared_library(source_text, folder):
    """Builds a plain C shared library (no Python in it) in `folder`: its path."""
    compiler = c_compiler()
    assert compiler is not None, "no C compiler to build the library with"
    source = folder / "library.c"
    source.write_text(source_text)
    library = folder / "library.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-pthread", "-O2", str(source), "-o",
                    str(library)], check=True)
    return library
