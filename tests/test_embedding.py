"""The module inside a program that embeds the interpreter and starts it more than once: the
interpreter of a second start is a new one, and the module belongs to the first."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import Vesperline

# Starts the interpreter ROUNDS times, runs SCRIPT in each and finalises it again.
EMBEDDING_PROGRAM = r"""
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const int rounds = atoi(argv[1]);
    for (int round = 0; round < rounds; ++round) {
        Py_InitializeEx(0);
        if (PyRun_SimpleString(argv[2]) != 0) {
            return 3;
        }
        fflush(stdout);
        if (Py_FinalizeEx() < 0) {
            return 4;
        }
    }
    return 0;
}
"""

INTERPRETER_CHANGE = ("ImportError: Interpreter change detected - this module can only be loaded "
                      "into one interpreter per process.")

IMPORT_AND_USE = """
try:
    import Vesperline
except ImportError as error:
    print("ImportError:", error)
else:
    try:
        sealed = Vesperline.Aes().encrypt("abc", Vesperline.AesType.evp_aes_128_ecb,
                                          "k" * 16, "")
        print(Vesperline.hash.md5("abc").hex(), len(sealed))
    except Exception as error:
        print(type(error).__name__ + ":", error)
"""


def python_config():
    """The python3.X-config script of the interpreter running the tests, or None."""
    version = sysconfig.get_config_var("VERSION")
    candidates = [os.path.join(sys.base_prefix, "bin", f"python{version}-config"),
                  shutil.which(f"python{version}-config")]
    return next((path for path in candidates if path and os.access(path, os.X_OK)), None)


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    """The path of the embedding program, built against this interpreter's libpython."""
    compiler = shutil.which("gcc") or shutil.which("cc")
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
    folder = tmp_path_factory.mktemp("embedding")
    source = folder / "embed.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = folder / "embed"
    subprocess.run([compiler, str(source), "-o", str(program)] + flags, check=True)
    return program


def run_embedded(program, rounds, script):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(Vesperline.__file__)
    env["PYTHONHOME"] = sys.base_prefix
    completed = subprocess.run([str(program), str(rounds), textwrap.dedent(script)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.splitlines()


def test_a_restarted_interpreter_is_refused_instead_of_getting_the_dead_module(
        embedding_program):
    lines = run_embedded(embedding_program, 3, IMPORT_AND_USE)
    assert lines == ["900150983cd24fb0d6963f7d28e17f72 16", INTERPRETER_CHANGE,
                     INTERPRETER_CHANGE]


def test_a_restarted_interpreter_is_refused_also_after_a_failed_first_import(
        embedding_program):
    # A failed import leaves the first interpreter's names and types behind; a second
    # interpreter must not build on them either. The environment outlives the interpreter.
    lines = run_embedded(embedding_program, 2, """
        import builtins, os
        if "FIRST_ROUND_DONE" not in os.environ:
            os.environ["FIRST_ROUND_DONE"] = "1"
            del builtins.staticmethod
            try:
                import Vesperline
            except NameError as error:
                print("NameError:", error)
        else:
    """ + textwrap.indent(textwrap.dedent(IMPORT_AND_USE), " " * 12))
    assert lines == ["NameError: name 'staticmethod' is not defined", INTERPRETER_CHANGE]
