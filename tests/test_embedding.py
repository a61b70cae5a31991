"""The module inside a program that embeds the interpreter and starts it more than once: the
interpreter of a second start is a new one, and the module belongs to the first."""

import os
import subprocess
import sys
import textwrap

import pytest

import Vesperline
from conftest import build_embedding_program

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


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    """The path of the embedding program, built against this interpreter's libpython."""
    return build_embedding_program(EMBEDDING_PROGRAM, tmp_path_factory.mktemp("embedding"))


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
