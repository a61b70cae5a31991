"""The type information installed with the module: mypy --strict accepts ordinary use, the
tour and the README's quick start, flags every marked line of misuse and nothing else, and stubtest finds the stubs in
agreement with the runtime. Runs against whatever mypy the interpreter's test requirements
pin, with that interpreter's version as the target. Where pyright is installed (scripts/
check-package installs it beside the wheel) its strict mode must agree with the same marks."""

import importlib.metadata
import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import Vesperline
from conftest import readme_program

HERE = pathlib.Path(__file__).resolve().parent
TYPING = HERE / "typing"
ORDINARY = TYPING / "ordinary.py"
MISUSE = TYPING / "misuse.py"
TOUR = HERE.parent / "examples" / "tour.py"

# "# E: CODE" marks a line mypy must flag; "# E[strict-bytes]: CODE" one it flags only where a
# memoryview no longer passes for bytes, which depends on the release: a probe in the same run
# tells (PROBE).
EXPECTATION = re.compile(r"#\s*E(?:\[(?P<condition>[a-z-]+)\])?:\s*(?P<code>[a-z-]+)\s*$")
PROBE = """def takes_bytes(data: bytes) -> None: ...


takes_bytes(memoryview(b""))
"""
# path:line: error: message  [code]
REPORTED = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


def run_tool(args, cwd):
    # Away from the source tree, so that no Vesperline/ folder on the path can stand in for the
    # installed module or its stubs; and with no search path of the caller's.
    env = {key: value for key, value in os.environ.items()
           if key not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run([sys.executable, "-m", *args], cwd=str(cwd), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)


def marked_lines(conditions):
    """{line: code} of the marks in misuse.py that hold under `conditions`."""
    expected = {}
    for number, text in enumerate(MISUSE.read_text().splitlines(), start=1):
        match = EXPECTATION.search(text)
        if match and (match["condition"] is None or conditions[match["condition"]]):
            expected[number] = match["code"]
    return expected


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """({file: [(line, code), ...]}, conditions) from one mypy --strict run over the three files,
    the README's quick start and the probe."""
    if importlib.util.find_spec("mypy") is None:
        # A free-threaded 3.13 gets no wheel of mypy's compiled dependency.
        pytest.skip("mypy is not installed here (scripts/check-package runs this on the wheel)")
    work = tmp_path_factory.mktemp("mypy")
    probe = work / "probe.py"
    probe.write_text(PROBE)
    readme = work / "readme.py"
    readme.write_text(readme_program())
    files = [ORDINARY, MISUSE, TOUR, readme.resolve(), probe.resolve()]
    completed = run_tool(["mypy", "--strict", "--show-error-codes", "--no-error-summary",
                          "--no-color-output", "--hide-error-context",
                          "--cache-dir", str(work / "cache")] + [str(path) for path in files],
                         work)
    # 0 is clean, 1 is "found errors"; anything else is mypy failing to run at all.
    assert completed.returncode in (0, 1), completed.stdout
    errors = {path: [] for path in files}
    for line in completed.stdout.splitlines():
        match = REPORTED.match(line)
        if match is None:
            assert ": error:" not in line, f"unparsed mypy report line: {line}"
            continue
        path = (work / match["path"]).resolve()  # mypy names files as given or relative to cwd
        errors[path].append((int(match["line"]), match["code"]))
    assert errors[files[4]] in ([], [(4, "arg-type")]), errors[files[4]]
    return errors, {"strict-bytes": bool(errors.pop(files[4]))}


@pytest.fixture(scope="module")
def mypy_errors(mypy_run):
    return mypy_run[0]


def test_the_distribution_installs_the_stubs_beside_the_module():
    files = {str(path) for path in importlib.metadata.files("vesperline")}
    assert "Vesperline-stubs/__init__.pyi" in files
    stubs = pathlib.Path(Vesperline.__file__).parent / "Vesperline-stubs" / "__init__.pyi"
    assert stubs.is_file()


@pytest.mark.parametrize("path", [ORDINARY, TOUR], ids=lambda path: path.name)
def test_strict_mypy_accepts_ordinary_use(mypy_errors, path):
    assert mypy_errors[path] == []


def test_strict_mypy_accepts_the_readme_quick_start(mypy_errors):
    readme = [path for path in mypy_errors if path.name == "readme.py"]
    assert len(readme) == 1 and mypy_errors[readme[0]] == []


def test_strict_mypy_flags_exactly_the_marked_lines_of_misuse(mypy_run):
    mypy_errors, conditions = mypy_run
    expected = marked_lines(conditions)
    assert len(expected) >= 10, "the marks in misuse.py were not found"
    reported = {}
    for number, code in mypy_errors[MISUSE]:
        reported.setdefault(number, set()).add(code)
    # Exactly the marked lines; on each, the marked code among those reported (some mypy
    # releases add a second error to a line).
    assert sorted(reported) == sorted(expected)
    assert {number: code for number, code in expected.items()
            if code not in reported[number]} == {}


def test_strict_pyright_accepts_ordinary_use_and_flags_exactly_the_marked_lines(tmp_path):
    if importlib.util.find_spec("basedpyright") is None:
        pytest.skip("pyright is not installed here (scripts/check-package runs this on the wheel)")
    version = "%d.%d" % sys.version_info[:2]
    (tmp_path / "pyrightconfig.json").write_text(
        json.dumps({"typeCheckingMode": "strict", "pythonVersion": version}))
    files = [ORDINARY, MISUSE, TOUR]
    completed = run_tool(["basedpyright", "--outputjson", "--pythonpath", sys.executable]
                         + [str(path) for path in files], tmp_path)
    report = json.loads(completed.stdout)
    errors = {path: set() for path in files}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            line = diagnostic["range"]["start"]["line"] + 1  # pyright counts from 0
            errors[pathlib.Path(diagnostic["file"]).resolve()].add(line)
    assert errors[ORDINARY] == set()
    assert errors[TOUR] == set()
    # pyright never passes bytearray or memoryview for bytes.
    assert sorted(errors[MISUSE]) == sorted(marked_lines({"strict-bytes": True}))


def test_ordinary_use_runs(tmp_path):
    completed = subprocess.run([sys.executable, str(ORDINARY)], cwd=str(tmp_path),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               universal_newlines=True)
    assert completed.returncode == 0, completed.stdout


def test_stubtest_finds_the_stubs_in_agreement_with_the_runtime(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed here (scripts/check-package runs this on the wheel)")
    # No allowlist: stubtest finds nothing in the stubs that the runtime contradicts.
    completed = run_tool(["mypy.stubtest", "Vesperline", "--mypy-config-file", os.devnull],
                         tmp_path)
    assert completed.returncode == 0, completed.stdout


WRONG_KEY = """from Vesperline import Aes

Aes().encrypt("text", 0, b"0123456789abcdef", "fedcba9876543210")
"""


def test_a_type_error_names_the_parameter_type_a_program_can_import(tmp_path):
    # ordinary.py imports that name under TYPE_CHECKING and annotates a wrapper with it; the
    # runtime has no such name.
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed here (scripts/check-package runs this on the wheel)")
    program = tmp_path / "wrong_key.py"
    program.write_text(WRONG_KEY)
    completed = run_tool(["mypy", "--strict", "--no-error-summary", "--no-color-output",
                          "--cache-dir", str(tmp_path / "cache"), program.name], tmp_path)
    assert completed.returncode == 1, completed.stdout
    named = re.findall(r'expected "(\w+)"', completed.stdout)
    assert named == ["Encodable"], completed.stdout
    assert not hasattr(Vesperline, "Encodable")
