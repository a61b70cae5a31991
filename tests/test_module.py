"""The module as the interpreter sees it: initialisation, namespace, re-import, reload, the
one-interpreter rule, and the function objects behind every public callable."""

import builtins
import copy
import importlib
import inspect
import os
import pathlib
import pickle
import re
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import Vesperline
from conftest import SOURCE_LAYOUT, callable_entry, module_entries, position, raised, reported


def run_python(tmp_path, code):
    """Runs `code` in a fresh interpreter that imports this same build; returns its stdout."""
    env = dict(os.environ)
    folder = os.path.dirname(Vesperline.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [folder, env.get("PYTHONPATH")]))
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=str(tmp_path), env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.splitlines(), completed.stderr


# ---------------------------------------------------------------- namespace

def test_namespace_binds_the_public_names_in_order(tmp_path):
    # In a fresh interpreter: tests here rebind module names, which moves them to the end.
    lines, _ = run_python(tmp_path, """
        import Vesperline
        print(" ".join(vars(Vesperline)))
    """)
    names = lines[0].split()
    bound = ["__builtins__", "Rsa", "Aes", "AesType", "__to_algmtype__", "hash", "__test__"]
    assert [name for name in names if name in bound] == bound
    assert {name for name in names if not name.startswith("_")} == {
        "Rsa", "Aes", "AesType", "hash"}
    assert names[:2] == ["__name__", "__doc__"]


def test_module_attributes():
    spec = Vesperline.__spec__
    assert Vesperline.__name__ == "Vesperline"
    assert Vesperline.__doc__ is None
    assert Vesperline.__builtins__ is builtins
    assert Vesperline.__file__ == spec.origin
    assert Vesperline.__loader__ is spec.loader
    assert Vesperline.__package__ == ""
    assert not hasattr(Vesperline, "__path__")
    assert type(Vesperline.__test__) is dict and Vesperline.__test__ == {}
    assert sys.modules["Vesperline"] is Vesperline


@pytest.mark.parametrize("cls, name", [
    (Vesperline.Aes, "Aes"), (Vesperline.Rsa, "Rsa"),
    (Vesperline.AesType, "AesType"), (Vesperline.hash, "hash"),
])
def test_class_names(cls, name):
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("Vesperline", name, name)
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("cls, content, statics", [
    (Vesperline.Aes, ["encrypt", "decrypt", "__reduce__", "__setstate__"], []),
    (Vesperline.Rsa, ["genkey", "pub_decrypt", "pri_decrypt", "pub_encrypt", "pri_encrypt",
                      "__reduce__", "__setstate__"], ["genkey"]),
    (Vesperline.hash, ["md5", "sha256", "md5withfile", "sha256withfile"],
     ["md5", "sha256", "md5withfile", "sha256withfile"]),
], ids=["Aes", "Rsa", "hash"])
def test_class_namespaces(cls, content, statics):
    namespace = vars(cls)
    assert all(name in namespace for name in content)
    assert [name for name in content if isinstance(namespace[name], staticmethod)] == statics
    if cls is Vesperline.hash:
        assert [name for name in namespace if not name.startswith("__")] == content


# ---------------------------------------------------------------- function objects

def test_source_layout_gives_each_position_a_line_of_its_own():
    places = [(filename, line) for filename, line in SOURCE_LAYOUT.values()]
    assert len(set(places)) == len(places)
    assert all(line > 0 for _, line in places)
    for name, (filename, line) in SOURCE_LAYOUT.items():
        if "/" in name:  # a later step lies below the header of its callable, in its file
            header_file, header_line = position(name.split("/")[0])
            assert (filename, line > header_line) == (header_file, True), name


# Every position the module reports, written out here by hand rather than read from
# source_layout.txt: these lines are what callers see in tracebacks and __code__ objects and rely
# on, so a typo in the table the module is built from must fail here.
FIXED_POSITIONS = [
    ("<module>", "Vesperline/Vesperline", 1),
    ("Rsa.__cinit__", "Vesperline/Vesperline", 13),
    ("Rsa.genkey", "Vesperline/Vesperline", 18),
    ("Rsa.genkey/body", "Vesperline/Vesperline", 22),
    ("Rsa.genkey/result", "Vesperline/Vesperline", 23),
    ("Rsa.pub_decrypt", "Vesperline/Vesperline", 26),
    ("Rsa.pub_decrypt/body", "Vesperline/Vesperline", 27),
    ("Rsa.pri_decrypt", "Vesperline/Vesperline", 29),
    ("Rsa.pri_decrypt/body", "Vesperline/Vesperline", 30),
    ("Rsa.pub_encrypt", "Vesperline/Vesperline", 32),
    ("Rsa.pub_encrypt/body", "Vesperline/Vesperline", 33),
    ("Rsa.pri_encrypt", "Vesperline/Vesperline", 35),
    ("Rsa.pri_encrypt/body", "Vesperline/Vesperline", 36),
    ("AesType", "Vesperline/Vesperline", 39),
    ("AesType.evp_aes_128_cbc", "Vesperline/Vesperline", 40),
    ("AesType.evp_aes_192_cbc", "Vesperline/Vesperline", 41),
    ("AesType.evp_aes_256_cbc", "Vesperline/Vesperline", 42),
    ("AesType.evp_aes_128_ecb", "Vesperline/Vesperline", 44),
    ("AesType.evp_aes_192_ecb", "Vesperline/Vesperline", 45),
    ("AesType.evp_aes_256_ecb", "Vesperline/Vesperline", 46),
    ("__to_algmtype__", "Vesperline/Vesperline", 49),
    ("__to_algmtype__/evp_aes_128_cbc", "Vesperline/Vesperline", 50),
    ("__to_algmtype__/evp_aes_192_cbc", "Vesperline/Vesperline", 52),
    ("__to_algmtype__/evp_aes_256_cbc", "Vesperline/Vesperline", 54),
    ("__to_algmtype__/evp_aes_128_ecb", "Vesperline/Vesperline", 56),
    ("__to_algmtype__/evp_aes_192_ecb", "Vesperline/Vesperline", 58),
    ("__to_algmtype__/evp_aes_256_ecb", "Vesperline/Vesperline", 60),
    ("__to_algmtype__/body", "Vesperline/Vesperline", 62),
    ("Aes.__cinit__", "Vesperline/Vesperline", 67),
    ("Aes.encrypt", "Vesperline/Vesperline", 72),
    ("Aes.encrypt/body", "Vesperline/Vesperline", 73),
    ("Aes.decrypt", "Vesperline/Vesperline", 75),
    ("Aes.decrypt/body", "Vesperline/Vesperline", 76),
    ("hash", "Vesperline/hash", 6),
    ("hash.md5", "Vesperline/hash", 8),
    ("hash.md5/body", "Vesperline/hash", 10),
    ("hash.sha256", "Vesperline/hash", 12),
    ("hash.sha256/body", "Vesperline/hash", 14),
    ("hash.md5withfile", "Vesperline/hash", 16),
    ("hash.md5withfile/body", "Vesperline/hash", 18),
    ("hash.sha256withfile", "Vesperline/hash", 20),
    ("hash.sha256withfile/body", "Vesperline/hash", 22),
    ("__reduce__", "Vesperline/pickling", 2),
    ("__reduce__/body", "Vesperline/pickling", 3),
    ("__setstate__", "Vesperline/pickling", 5),
    ("__setstate__/body", "Vesperline/pickling", 6),
    ("object_to_string", "Vesperline/boundary", 1),
    ("string_to_bytes", "Vesperline/boundary", 2),
]


def test_source_layout_holds_exactly_the_fixed_positions():
    assert SOURCE_LAYOUT == {name: (filename, line) for name, filename, line in FIXED_POSITIONS}


def test_the_module_name_is_written_once_in_the_sources():
    # Type names, traceback entries and messages that carry the name are joined from the one
    # constant in module_name.h; a second spelling would drift from it at the next rename.
    sources = pathlib.Path(__file__).resolve().parent.parent / "Vesperline"
    literal = re.compile(r'"[^"\n]*\bVesperline\b[^"\n]*"')
    written = []
    for path in sorted(sources.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            code = line.split("//")[0]
            if not code.lstrip().startswith("#include"):
                written += [(path.name, text) for text in literal.findall(code)]
    assert written == [("module_name.h", '"Vesperline"')]


def code_of(text):
    """C++ source without comments and with its line continuations joined."""
    text = text.replace("\\\n", " ")
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)")
FORCED_UNWIND_HANDLER = re.compile(r"catch\s*\(\s*abi::__forced_unwind\s*&\s*\w*\s*\)\s*(\{[^{}]*\})")
RETHROW = re.compile(r"\{\s*throw\s*;\s*\}")


def forced_unwind_faults(sources):
    """(file, fault) for every catch-all that does not let a thread's forced unwind through, and
    every handler of the forced unwind that does anything but rethrow it."""
    faults = []
    for name, text in sources:
        code = code_of(text)
        for handler in FORCED_UNWIND_HANDLER.finditer(code):
            if not RETHROW.fullmatch(handler.group(1)):
                faults.append((name, "forced unwind not rethrown: " + handler.group(0)))
        for catch_all in CATCH_ALL.finditer(code):
            before = code[:catch_all.start()].rstrip()
            handler = None
            for handler in FORCED_UNWIND_HANDLER.finditer(before):
                pass
            if handler is None or handler.end() != len(before):
                faults.append((name, "catch-all without the forced unwind before it"))
    return faults


def module_sources():
    sources = pathlib.Path(__file__).resolve().parent.parent / "Vesperline"
    return [(path.name, path.read_text(encoding="utf-8")) for path in sorted(sources.rglob("*"))
            if path.suffix in (".cpp", ".h")]


def test_every_catch_all_lets_a_threads_forced_unwind_through():
    # CPython ends a daemon thread that wakes after finalisation with pthread_exit, also while it
    # runs Python code under one of our calls; glibc aborts the process when a catch-all swallows
    # that unwind. Every catch-all is VESPERLINE_CATCH_ALL: under libstdc++ it rethrows the unwind
    # first; under libc++, whose catch (...) would take it as a foreign exception that cannot be
    # rethrown, it takes std::exception alone, so no catch (...) is written there at all.
    sources = module_sources()
    assert any(CATCH_ALL.search(code_of(text)) for _, text in sources), "no catch-all found"
    assert forced_unwind_faults(sources) == []


# (owner, name, qualified name, parameters, annotations)
CALLABLES = [
    ("Rsa", "genkey", "Rsa.genkey", [], {}),
    ("Rsa", "pub_decrypt", "Rsa.pub_decrypt", ["self", "data", "pub_key"], {}),
    ("Rsa", "pri_decrypt", "Rsa.pri_decrypt", ["self", "data", "pri_key"], {}),
    ("Rsa", "pub_encrypt", "Rsa.pub_encrypt", ["self", "data", "pub_key"], {}),
    ("Rsa", "pri_encrypt", "Rsa.pri_encrypt", ["self", "data", "pri_key"], {}),
    (None, "__to_algmtype__", "__to_algmtype__", ["t"], {"t": "AesType"}),
    ("Aes", "encrypt", "Aes.encrypt", ["self", "data", "type", "key", "iv"], {"type": "AesType"}),
    ("Aes", "decrypt", "Aes.decrypt", ["self", "data", "type", "key", "iv"], {"type": "AesType"}),
    ("hash", "md5", "hash.md5", ["text"], {"text": "str"}),
    ("hash", "sha256", "hash.sha256", ["text"], {"text": "str"}),
    ("hash", "md5withfile", "hash.md5withfile", ["text"], {"text": "str"}),
    ("hash", "sha256withfile", "hash.sha256withfile", ["text"], {"text": "str"}),
]
CALLABLE_IDS = [row[2] for row in CALLABLES]


def function_of(owner, name):
    """The function object itself, unwrapped from its staticmethod where there is one."""
    if owner is None:
        return getattr(Vesperline, name)
    stored = vars(getattr(Vesperline, owner))[name]
    return stored.__func__ if isinstance(stored, staticmethod) else stored


@pytest.mark.parametrize("owner, name, qualname, parameters, annotations", CALLABLES,
                         ids=CALLABLE_IDS)
def test_function_attributes(owner, name, qualname, parameters, annotations):
    function = function_of(owner, name)
    assert function.__name__ == name
    assert function.__qualname__ == qualname
    assert function.__module__ == "Vesperline"
    assert function.__doc__ is None
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    assert function.__annotations__ == annotations
    assert all(type(value) is str for value in function.__annotations__.values())
    assert function.__globals__ is vars(Vesperline)
    code = function.__code__
    assert (code.co_filename, code.co_firstlineno, code.co_name) == (*position(qualname), name)
    assert list(code.co_varnames[:code.co_argcount]) == parameters
    assert code.co_kwonlyargcount == 0
    assert not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)
    if name == "genkey":
        assert list(code.co_varnames) == ["pub", "pri"]


@pytest.mark.parametrize("owner, name, qualname, parameters, annotations", CALLABLES,
                         ids=CALLABLE_IDS)
def test_signature_lists_exactly_the_parameters(owner, name, qualname, parameters, annotations):
    signature = inspect.signature(function_of(owner, name))
    assert list(signature.parameters) == parameters
    for parameter in signature.parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty
        assert parameter.annotation == annotations.get(parameter.name, inspect.Parameter.empty)
    assert signature.return_annotation is inspect.Signature.empty


@pytest.mark.parametrize("cls, name", [
    (Vesperline.Aes, "encrypt"), (Vesperline.Aes, "decrypt"),
    (Vesperline.Rsa, "pub_decrypt"), (Vesperline.Rsa, "pri_encrypt"),
])
def test_method_binds_like_a_function_in_a_class_body(cls, name):
    function = vars(cls)[name]
    assert getattr(cls, name) is function
    instance = cls()
    bound = getattr(instance, name)
    assert bound.__self__ is instance
    assert bound.__func__ is function
    assert list(inspect.signature(bound).parameters) == list(
        inspect.signature(function).parameters)[1:]


@pytest.mark.parametrize("cls, name", [
    (Vesperline.Rsa, "genkey"), (Vesperline.hash, "md5"), (Vesperline.hash, "sha256withfile"),
])
def test_static_method_is_the_same_function_through_class_and_instance(cls, name):
    function = vars(cls)[name].__func__
    assert getattr(cls, name) is function
    assert getattr(cls(), name) is function


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("owner, name", [row[:2] for row in CALLABLES], ids=CALLABLE_IDS)
def test_function_pickles_as_a_reference(owner, name, protocol):
    function = function_of(owner, name)
    data = pickle.dumps(function, protocol)
    assert b"Vesperline" in data
    assert pickle.loads(data) is function
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function


# ---------------------------------------------------------------- import, re-import, reload

def test_import_again_after_removal_gives_the_same_module(monkeypatch):
    monkeypatch.setattr(Vesperline, "left_behind", "marker", raising=False)
    for _ in range(5):
        monkeypatch.delitem(sys.modules, "Vesperline")
        again = importlib.import_module("Vesperline")
        assert again is Vesperline
        assert sys.modules["Vesperline"] is Vesperline
        assert importlib.reload(again) is Vesperline
    assert again.left_behind == "marker"


def test_reload_changes_nothing(monkeypatch):
    monkeypatch.setattr(Vesperline, "left_behind", "marker", raising=False)
    before = {name: value for name, value in vars(Vesperline).items()
              if not name.startswith("__") or name in ("__test__", "__to_algmtype__")}
    type_contents = {cls: dict(vars(cls)) for cls in (Vesperline.Aes, Vesperline.Rsa)}
    assert importlib.reload(Vesperline) is Vesperline
    for name, value in before.items():
        assert getattr(Vesperline, name) is value, name
    for cls, content in type_contents.items():
        assert all(vars(cls)[name] is value for name, value in content.items())
    assert Vesperline.hash.md5("abc") == bytes.fromhex("900150983cd24fb0d6963f7d28e17f72")


def test_import_gives_no_warning_on_the_interpreter_it_was_built_for(tmp_path):
    lines, errors = run_python(tmp_path, """
        import warnings
        warnings.simplefilter("error")
        import Vesperline
        print(Vesperline.__file__)
    """)
    assert lines == [Vesperline.__file__]
    assert errors == ""


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="only a free-threaded build can keep the GIL off")
def test_import_keeps_the_gil_off_under_w_error(tmp_path, monkeypatch):
    # A module that did not declare Py_mod_gil would turn the GIL on, with a RuntimeWarning
    # that -W error makes fatal; PYTHON_GIL would decide for it, so it is not set.
    monkeypatch.delenv("PYTHON_GIL", raising=False)
    done = subprocess.run([sys.executable, "-W", "error", "-c",
                           "import sys, Vesperline; print(sys._is_gil_enabled())"],
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "False\n"


def test_import_under_another_name_registers_the_fixed_name(tmp_path):
    lines, _ = run_python(tmp_path, f"""
        import importlib.util, sys
        spec = importlib.util.spec_from_file_location("alias.Vesperline", {Vesperline.__file__!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(module.__name__, module.__package__, module.__file__ == spec.origin)
        print(sys.modules["Vesperline"] is module)
        import Vesperline
        print(Vesperline is module, Vesperline.hash.md5("abc").hex())
    """)
    assert lines == ["alias.Vesperline alias True", "True",
                     "True 900150983cd24fb0d6963f7d28e17f72"]


@pytest.mark.parametrize("missing", ["staticmethod", "TypeError"])
def test_failed_initialisation_can_be_retried(tmp_path, missing):
    lines, _ = run_python(tmp_path, f"""
        import builtins, sys, traceback
        saved = builtins.{missing}
        del builtins.{missing}
        try:
            import Vesperline
        except NameError as error:
            print(error)
            print([(e.filename, e.lineno, e.name) for e in traceback.extract_tb(error.__traceback__)
                   if e.filename.startswith("Vesperline/")])
        print("Vesperline" in sys.modules)
        builtins.{missing} = saved
        import Vesperline
        print(sorted(name for name in vars(Vesperline) if not name.startswith("__")))
        print(Vesperline.hash.md5("abc").hex())
        try:
            Vesperline.Aes().__reduce__()
        except TypeError as error:
            print(error)
    """)
    assert lines == [
        f"name '{missing}' is not defined",
        repr([reported("<module>", "init Vesperline")]),
        "False",
        "['Aes', 'AesType', 'Rsa', 'hash']",
        "900150983cd24fb0d6963f7d28e17f72",
        "no default __reduce__ due to non-trivial __cinit__",
    ]


# ---------------------------------------------------------------- one interpreter per process

SUBINTERPRETER_IMPORT = '''
try:
    import Vesperline
except ImportError as error:
    print("ImportError:", error, flush=True)
else:
    print("imported", flush=True)
'''
INTERPRETER_CHANGE = ("ImportError: Interpreter change detected - this module can only be loaded "
                      "into one interpreter per process.")


@pytest.fixture
def subinterpreters():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("_testcapi cannot run sub-interpreters here")


def test_subinterpreter_import_fails_and_main_keeps_working(tmp_path, subinterpreters):
    lines, _ = run_python(tmp_path, f"""
        import sys, _testcapi
        import Vesperline
        code = {SUBINTERPRETER_IMPORT!r}
        _testcapi.run_in_subinterp(code)
        _testcapi.run_in_subinterp(code)
        print(Vesperline.hash.md5("abc").hex())
        del sys.modules["Vesperline"]
        import Vesperline as again
        print(again is Vesperline)
    """)
    assert lines == [INTERPRETER_CHANGE, INTERPRETER_CHANGE,
                     "900150983cd24fb0d6963f7d28e17f72", "True"]


def test_first_interpreter_keeps_the_module_after_it_has_ended(tmp_path, subinterpreters):
    lines, _ = run_python(tmp_path, f"""
        import _testcapi
        code = {SUBINTERPRETER_IMPORT!r}
        _testcapi.run_in_subinterp(code)
        _testcapi.run_in_subinterp(code)
        try:
            import Vesperline
        except ImportError as error:
            print("ImportError:", error)
    """)
    assert lines == ["imported", INTERPRETER_CHANGE, INTERPRETER_CHANGE]


# ---------------------------------------------------------------- name lookups

# Uses the module the way a program does, then rebinds the names its calls look up; prints what
# each step gives. Run with and without every dict watcher id taken, which only the lookup
# cache depends on.
LOOKUP_SCRIPT = """
import ctypes
if TAKE_EVERY_WATCHER:
    callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                ctypes.c_void_p)(lambda *event: 0)
    add_watcher = ctypes.pythonapi.PyDict_AddWatcher
    add_watcher.argtypes, add_watcher.restype = [type(callback)], ctypes.c_int
    taken = []
    try:
        while True:
            taken.append(add_watcher(callback))
    except RuntimeError as error:
        assert taken and str(error) == "no more dict watcher IDs available", error
import Vesperline

def show(step):
    try:
        print(repr(step()))
    except Exception as error:
        print(type(error).__name__, error)

to_algmtype = Vesperline.__to_algmtype__
key, plain = "k" * 16, "attack at dawn"
sealed = Vesperline.Aes().encrypt(plain, Vesperline.AesType.evp_aes_128_ecb, key, "")
for _ in range(3):
    show(lambda: Vesperline.Aes().decrypt(sealed, 3, key, ""))
    show(lambda: Vesperline.__to_algmtype__(5))
Vesperline.__to_algmtype__ = lambda t: 3
show(lambda: Vesperline.Aes().decrypt(sealed, "any", key, ""))
class Renamed:
    evp_aes_128_cbc = 5
Vesperline.AesType = Renamed
show(lambda: to_algmtype(5))
del Vesperline.__to_algmtype__
show(lambda: Vesperline.Aes().decrypt(sealed, 3, key, ""))
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers came with 3.12")
def test_import_and_lookups_work_when_every_dict_watcher_is_taken(tmp_path):
    expected, _ = run_python(tmp_path, LOOKUP_SCRIPT.replace("TAKE_EVERY_WATCHER", "False"))
    assert expected[0] == repr(b"attack at dawn") and "NameError" in expected[-1]
    lines, _ = run_python(tmp_path, LOOKUP_SCRIPT.replace("TAKE_EVERY_WATCHER", "True"))
    assert lines == expected


class RaisingKey:
    """A namespace key that collides with `name` and raises when compared with anything."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise LookupError(f"cannot compare with {other!r}")


TO_ALGMTYPE_ENTRY = callable_entry("__to_algmtype__", "evp_aes_128_cbc")  # its first test
ENCRYPT_ENTRY = callable_entry("Aes.encrypt", "body")


def encrypt():
    return Vesperline.Aes().encrypt("abc", 3, "k" * 16, "")


@pytest.mark.parametrize("name, call, entries", [
    ("AesType", lambda: Vesperline.__to_algmtype__(3), [TO_ALGMTYPE_ENTRY]),
    ("AesType", encrypt, [ENCRYPT_ENTRY, TO_ALGMTYPE_ENTRY]),
    ("__to_algmtype__", encrypt, [ENCRYPT_ENTRY]),
], ids=["AesType-in-__to_algmtype__", "AesType-in-encrypt", "__to_algmtype__-in-encrypt"])
def test_a_name_lookup_that_raises_ends_the_call_with_its_own_error(namespace, name, call,
                                                                    entries):
    before = call()
    namespace.delitem(vars(Vesperline), name)
    namespace.setitem(vars(Vesperline), RaisingKey(name), None)
    for _ in range(2):  # a failed lookup leaves nothing behind for the next one
        error = raised(call)
        assert (type(error), str(error)) == (LookupError, f"cannot compare with {name!r}")
        assert module_entries(error) == entries
    namespace.undo()
    assert call() == before
