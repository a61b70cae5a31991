"""The examples in the docs run and print what the pages say. Each page's ```pycon blocks in
docs/*.md run in order as one doctest, so later examples use names that earlier ones made; the
README's ```python blocks run as one program. A page that compares the module with other
packages names them in a comment `<!-- doctest needs: NAME, ... -->` (import names); where one
cannot be installed (a free-threaded interpreter, say) that page skips, saying which. Two tables
are run row by row: the traceback entries of each kind of failure (api.md) and what an import
gives in each order of interpreters (behaviour.md); and the README's word on an uninstalled
clone is checked. No example may replace a builtin (`from Vesperline import hash` would), and
every link of the README names a file that the sdist carries."""

import builtins
import doctest
import importlib.util
import pathlib
import re
import subprocess
import sys
import traceback

import pytest

from conftest import README, readme_program

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
BLOCK = re.compile(r"^```pycon\n(.*?)^```$", re.MULTILINE | re.DOTALL)
NEEDS = re.compile(r"<!-- doctest needs: ([\w., ]+) -->")
PAGES = sorted(path for path in DOCS.glob("*.md") if BLOCK.search(path.read_text()))


def sanitizer_loaded():
    """True under AddressSanitizer or ThreadSanitizer, whose runtimes refuse the RTLD_DEEPBIND
    with which pycryptodome opens its libraries (the process aborts)."""
    with open("/proc/self/maps") as maps:
        return any(runtime in line for line in maps for runtime in ("libasan", "libtsan"))


def test_the_pages_with_examples_are_found():
    assert {DOCS / "api.md", DOCS / "migrating.md"} <= set(PAGES)


@pytest.mark.parametrize("page", PAGES, ids=lambda path: path.name)
def test_examples_print_what_the_page_says(page, monkeypatch):
    # The openssl command that a page runs is the system's, linked against the system's
    # libcrypto; the copy this process may have been pointed at is another release.
    monkeypatch.delenv("LD_LIBRARY_PATH", raising=False)
    text = page.read_text()
    for needs in NEEDS.findall(text):
        for name in (name.strip() for name in needs.split(",")):
            if importlib.util.find_spec(name) is None:
                pytest.skip(f"{page.name} compares with {name}, which is not installed here")
            if name == "Crypto" and sanitizer_loaded():
                pytest.skip(f"{page.name} compares with pycryptodome, which cannot be loaded "
                            "under a sanitizer")
    # One blank line closes each block's last expected output.
    source = "\n".join(block + "\n" for block in BLOCK.findall(text))
    test = doctest.DocTestParser().get_doctest(source, {}, page.name, str(page), 0)
    assert test.examples, f"no examples in {page.name}"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    output = []
    try:
        result = runner.run(test, out=output.append, clear_globs=False)
        assert result.failed == 0, "".join(output)
        assert shadowed_builtins(test.globs) == [], "a reader who copies the examples loses these"
    finally:
        test.globs.clear()


def shadowed_builtins(names):
    """The builtins (hash, type, ...) that a program's own names replace; `_`, the throwaway
    name that only the interactive prompt also keeps among the builtins, aside."""
    return sorted(name for name in names
                  if not name.startswith("_") and hasattr(builtins, name))


def test_the_readme_blocks_run(tmp_path, monkeypatch):
    program = readme_program()
    assert "Rsa.genkey()" in program, "the README's quick start was not found"
    monkeypatch.chdir(tmp_path)
    names = {"__name__": "readme"}
    exec(compile(program, str(README), "exec"), names)
    assert shadowed_builtins(names) == [], "a reader who copies the quick start loses these"


# ---------------------------------------------------------------- the traceback table

TRACEBACK_TABLE = re.compile(r"^\| failure \| example \| raises \| entries added \|\n\|[-|]+\|\n"
                             r"((?:\|.*\|\n)+)", re.MULTILINE)
ENTRY = re.compile(r"`([\w.]+)` \(([\w/]+), line (\d+)\)")


def table_cells(table, doc, what):
    """The stripped cells of each body row of the table that `table` finds in docs/`doc`."""
    found = table.search((DOCS / doc).read_text())
    assert found, f"the table of {what} was not found in {doc}"
    return [[cell.strip() for cell in line.strip("|").split("|")]
            for line in found.group(1).splitlines()]


def traceback_rows():
    rows = []
    for failure, example, raises, entries in table_cells(TRACEBACK_TABLE, "api.md",
                                                         "traceback entries"):
        expected = [(file, int(number), name) for name, file, number in ENTRY.findall(entries)]
        assert expected or entries == "none", f"unreadable entries: {entries}"
        rows.append(pytest.param(example.strip("`"), raises.strip("`"), expected, id=failure))
    return rows


class Wrong:
    def encode(self, encoding):
        return "not bytes"


def entries_added(example, short_of_memory=False):
    """The exception that the table's example raises, and the traceback entries beneath the
    example's own, outermost first, as (file, line, name). Short of memory: the example, which
    succeeds, runs again with the first allocation it makes failing."""
    import Vesperline
    names = dict(vars(Vesperline), key="0123456789abcdef", iv="fedcba9876543210", Wrong=Wrong)
    filename = "<the table's example>"
    call = eval(compile(f"lambda: {example}", filename, "eval"), names)  # noqa: S307
    try:
        if short_of_memory:
            testcapi = pytest.importorskip("_testcapi", reason="no _testcapi to fail allocations")
            call()
            testcapi.set_nomemory(0, 1)
            try:
                call()
            finally:
                testcapi.remove_mem_hooks()
        else:
            call()
    except Exception as error:  # noqa: BLE001 - the table names the type
        entries = traceback.extract_tb(error.__traceback__)
        own = [entry.filename for entry in entries].index(filename)
        return error, [(entry.filename, entry.lineno, entry.name) for entry in entries[own + 1:]]
    pytest.fail(f"{example} raised nothing")


@pytest.mark.parametrize(("example", "raises", "expected"), traceback_rows())
def test_each_kind_of_failure_adds_the_entries_the_table_gives(example, raises, expected):
    error, entries = entries_added(example, short_of_memory=raises == "MemoryError")
    assert type(error).__name__ == raises, error
    assert entries == expected


def test_the_clones_folder_is_not_the_module_where_none_is_installed():
    # -S leaves site-packages, and so the installed module, off the path: what a clone's root
    # gives where the module is not installed.
    said = re.search(r"fails with `(ImportError: [^`]*)`", README.read_text())
    assert said, "the README's word on an uninstalled clone was not found"
    done = subprocess.run([sys.executable, "-S", "-c", "from Vesperline import Aes"],
                          cwd=README.parent, capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == " ".join(said.group(1).split())


# ---------------------------------------------------------------- the sub-interpreter table

SUBINTERPRETER_TABLE = re.compile(
    r"^\| imports, in order \| sub-interpreters \| CPython \| what each import gives \|\n"
    r"\|[-|]+\|\n((?:\|.*\|\n)+)", re.MULTILINE)

# Imports the module in each interpreter of sys.argv[1] ("main,sub,...") in turn, with
# sub-interpreters of the kind sys.argv[2]; prints what each import gave.
IMPORTS_IN_ORDER = '''
import sys
order, kind = sys.argv[1].split(","), sys.argv[2]
IMPORT = """
try:
    import Vesperline
    assert Vesperline.hash.md5("abc").hex() == "900150983cd24fb0d6963f7d28e17f72"
except ImportError as error:
    print("ImportError:", error, flush=True)
else:
    print("the module", flush=True)
"""
def import_in_a_sub_interpreter():
    if sys.version_info >= (3, 13):
        import _interpreters as interpreters
        made = interpreters.create(kind)
    else:
        import _xxsubinterpreters as interpreters
        made = (interpreters.create(isolated=kind == "isolated") if sys.version_info >= (3, 12)
                else interpreters.create())
    interpreters.run_string(made, IMPORT)
    interpreters.destroy(made)
first = None
for where in order:
    if where == "sub":
        import_in_a_sub_interpreter()
        continue
    sys.modules.pop("Vesperline", None)
    try:
        import Vesperline
    except ImportError as error:
        print("ImportError:", error, flush=True)
    else:
        print("the same module as at first" if Vesperline is first else "the module", flush=True)
        first = first or Vesperline
'''


def minors_named(cell):
    """The minor versions of "3.8 to 3.15" or "3.12 and 3.13"."""
    minors = [int(minor) for minor in re.findall(r"3\.(\d+)", cell)]
    return set(range(minors[0], minors[-1] + 1)) if " to " in cell else set(minors)


def subinterpreter_rows():
    rows = []
    for order, kind, versions, gives in table_cells(SUBINTERPRETER_TABLE, "behaviour.md",
                                                    "imports in sub-interpreters"):
        expected = []
        for outcome in gives.split("; "):
            if outcome == "the same `ImportError`":
                expected.append([said for said in expected if said.startswith("Import")][-1])
            else:
                expected.append(outcome.strip("`"))
        rows.append(pytest.param(order.replace(" ", ""), kind, minors_named(versions), expected,
                                 id=f"{order} ({kind})"))
    return rows


@pytest.mark.parametrize(("order", "kind", "minors", "expected"), subinterpreter_rows())
def test_imports_in_sub_interpreters_give_what_the_table_says(order, kind, minors, expected,
                                                              tmp_path):
    if sys.version_info[1] not in minors:
        pytest.skip(f"the row is for CPython 3.{min(minors)} to 3.{max(minors)}")
    done = subprocess.run([sys.executable, "-c", IMPORTS_IN_ORDER, order, kind], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == expected


# ---------------------------------------------------------------- the README's links

def load_checks():
    path = README.parent / "scripts" / "lib" / "checks.py"
    found = importlib.util.spec_from_file_location("checks", str(path))
    checks = importlib.util.module_from_spec(found)
    found.loader.exec_module(checks)
    return checks


def sdist_files():
    """The repository's files less the folders pyproject.toml keeps out of the sdist."""
    pyproject = (README.parent / "pyproject.toml").read_text()
    excluded = re.search(r"^sdist\.exclude = \[(.*?)\]", pyproject, re.MULTILINE)
    assert excluded, "sdist.exclude was not found in pyproject.toml"
    left_out = set(re.findall(r'"([^"]+)"', excluded.group(1))) | {".git", "build", "dist"}
    return {str(path.relative_to(README.parent)) for path in README.parent.rglob("*")
            if path.is_file() and path.relative_to(README.parent).parts[0] not in left_out}


def test_every_link_of_the_readme_names_a_file_the_sdist_carries():
    # What scripts/check-package checks on the built packages, here on the tree.
    checks = load_checks()
    links = checks.description_links(README.read_text())
    assert "CONTRIBUTING.md" in links, "the README does not link the contributor guide"
    shipped = sdist_files()
    assert {link: checks.link_problem(link, shipped) for link in links
            if checks.link_problem(link, shipped)} == {}
