"""The digests of class hash: MD5 and SHA-256 of a text or of a file, checked against hashlib."""

import errno
import hashlib
import os
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest
from hypothesis import given, settings, strategies as st

import Vesperline
from conftest import callable_entry, module_entries, raised

hash_class = Vesperline.hash

# method name -> hashlib constructor
TEXT_METHODS = {"md5": hashlib.md5, "sha256": hashlib.sha256}
FILE_METHODS = {"md5withfile": hashlib.md5, "sha256withfile": hashlib.sha256}
ALL_METHODS = {**TEXT_METHODS, **FILE_METHODS}


def entry(name, step="body"):
    """The method's entry: at the line of every failing step after binding, or at its header
    line (step None)."""
    return callable_entry(f"hash.{name}", step)


class NamedStr(str):
    pass


TEXTS = [
    pytest.param("", id="empty"),
    pytest.param("abc", id="abc"),
    pytest.param("The quick brown fox jumps over the lazy dog", id="ascii"),
    pytest.param("\u00e9", id="latin1-e-acute"),
    pytest.param("\u0101\u4e2d\u6587", id="bmp"),
    pytest.param("\U0001f600 and \u00e9", id="astral-mixed"),
    pytest.param("\0", id="nul"),
    pytest.param("a\0b\0", id="inner-nuls"),
    pytest.param("x" * (1 << 20), id="1MiB-ascii"),
    pytest.param("\u00e9\u4e2d" * (1 << 18), id="1MiB-non-ascii"),
]


@pytest.mark.parametrize("name", TEXT_METHODS)
@pytest.mark.parametrize("text", TEXTS)
def test_text_digest_is_the_digest_of_the_utf8_bytes(name, text):
    oracle = TEXT_METHODS[name]
    result = getattr(hash_class, name)(text)
    assert type(result) is bytes
    assert result == oracle(text.encode("utf-8")).digest()


@settings(max_examples=200, deadline=None)
@given(st.text(st.characters(blacklist_categories=("Cs",))))
def test_text_digests_match_hashlib_for_any_text(text):
    data = text.encode("utf-8")
    assert hash_class.md5(text) == hashlib.md5(data).digest()
    assert hash_class.sha256(text) == hashlib.sha256(data).digest()


FILE_SIZES = [0, 1, 8191, 8192, 8193, 3 * 8192 + 5, 1 << 20, (1 << 20) + 1, 5 * (1 << 20) + 3]


@pytest.fixture(scope="module")
def sized_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sized")
    files = {}
    for size in FILE_SIZES:
        content = os.urandom(size)
        path = folder / f"{size}.bin"
        path.write_bytes(content)
        files[size] = (str(path), content)
    return files


@pytest.mark.parametrize("name", FILE_METHODS)
@pytest.mark.parametrize("size", FILE_SIZES)
def test_file_digest_is_the_digest_of_the_contents(sized_files, name, size):
    path, content = sized_files[size]
    result = getattr(hash_class, name)(path)
    assert type(result) is bytes
    assert result == FILE_METHODS[name](content).digest()


def test_empty_file_gives_the_digest_of_the_empty_text(sized_files):
    path, _ = sized_files[0]
    assert hash_class.md5withfile(path) == hash_class.md5("")
    assert hash_class.sha256withfile(path) == hash_class.sha256("")


@pytest.mark.parametrize("name", FILE_METHODS)
def test_relative_path_follows_the_working_directory_of_each_call(tmp_path, monkeypatch, name):
    oracle = FILE_METHODS[name]
    method = getattr(hash_class, name)
    for folder, content in (("one", b"first"), ("two", b"second")):
        (tmp_path / folder / "sub").mkdir(parents=True)
        (tmp_path / folder / "sub" / "data.bin").write_bytes(content)
    monkeypatch.chdir(tmp_path / "one")
    assert method("sub/data.bin") == oracle(b"first").digest()
    assert method("./sub/../sub/data.bin") == oracle(b"first").digest()
    monkeypatch.chdir(tmp_path / "two")
    assert method("sub/data.bin") == oracle(b"second").digest()


@pytest.mark.parametrize("name", FILE_METHODS)
def test_path_is_taken_literally_and_as_utf8(tmp_path, monkeypatch, name):
    if sys.getfilesystemencoding().lower().replace("-", "") != "utf8":
        pytest.skip("file names are not UTF-8 here")
    oracle = FILE_METHODS[name]
    method = getattr(hash_class, name)
    (tmp_path / "~").mkdir()
    (tmp_path / "~" / "home.bin").write_bytes(b"tilde")
    (tmp_path / "f\u00e9 \u4e2d\U0001f600.bin").write_bytes(b"unicode name")
    monkeypatch.chdir(tmp_path)
    # No expansion: "~" is a folder in the working directory.
    assert method("~/home.bin") == oracle(b"tilde").digest()
    assert method("f\u00e9 \u4e2d\U0001f600.bin") == oracle(b"unicode name").digest()


@pytest.fixture
def unreadable_paths(tmp_path, monkeypatch):
    """name -> (path, message) of paths that have no digest."""
    # A file at the part before the NUL: opening that part would succeed and give a digest.
    (tmp_path / "prefix").write_bytes(b"must not be read")
    monkeypatch.chdir(tmp_path)
    return {
        "missing": (str(tmp_path / "absent.bin"), "Error opening file."),
        "missing-relative": ("absent.bin", "Error opening file."),
        "missing-folder": (str(tmp_path / "absent" / "x.bin"), "Error opening file."),
        "empty": ("", "Error opening file."),
        "nul-relative": ("prefix\0suffix", "Error opening file."),
        "nul-absolute": (str(tmp_path / "prefix") + "\0", "Error opening file."),
        "directory": (str(tmp_path), "Error reading file."),
        "directory-relative": (".", "Error reading file."),
    }


@pytest.mark.parametrize("name", FILE_METHODS)
@pytest.mark.parametrize("case", ["missing", "missing-relative", "missing-folder", "empty",
                                  "nul-relative", "nul-absolute", "directory",
                                  "directory-relative"])
def test_path_without_digest_raises_with_entry_at_the_body_line(unreadable_paths, name, case):
    path, message = unreadable_paths[case]
    error = raised(getattr(hash_class, name), path)
    assert type(error) is RuntimeError
    assert str(error) == message
    assert module_entries(error) == [entry(name)]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() == 0,
                    reason="the superuser opens files whatever their mode")
@pytest.mark.parametrize("name", FILE_METHODS)
def test_file_without_read_permission_cannot_be_opened(tmp_path, name):
    path = tmp_path / "locked.bin"
    path.write_bytes(b"secret")
    path.chmod(0)
    error = raised(getattr(hash_class, name), str(path))
    assert (type(error), str(error)) == (RuntimeError, "Error opening file.")
    assert module_entries(error) == [entry(name)]


REFUSED = [
    pytest.param(b"abc", "bytes", id="bytes"),
    pytest.param(b"", "bytes", id="empty-bytes"),
    pytest.param(bytearray(b"abc"), "bytearray", id="bytearray"),
    pytest.param(None, "NoneType", id="None"),
    pytest.param(NamedStr("abc"), "NamedStr", id="str-subclass"),
    pytest.param(97, "int", id="int"),
    pytest.param(memoryview(b"abc"), "memoryview", id="memoryview"),
]


@pytest.mark.parametrize("name", ALL_METHODS)
@pytest.mark.parametrize("value, type_name", REFUSED)
def test_anything_but_exact_str_is_refused_without_entry(name, value, type_name):
    error = raised(getattr(hash_class, name), value)
    assert type(error) is TypeError
    assert str(error) == (
        f"Argument 'text' has incorrect type (expected str, got {type_name})")
    assert module_entries(error) == []


def test_path_object_is_refused_for_file_digests(tmp_path):
    (tmp_path / "x.bin").write_bytes(b"x")
    error = raised(hash_class.md5withfile, tmp_path / "x.bin")
    assert str(error) == (
        f"Argument 'text' has incorrect type (expected str, got {type(tmp_path).__name__})")


@pytest.mark.parametrize("name", ALL_METHODS)
@pytest.mark.parametrize("text", ["\ud800", "ok \udfff", "a\udc80b"])
def test_lone_surrogate_raises_the_encoders_error_at_the_body_line(name, text):
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode("utf-8")
    error = raised(getattr(hash_class, name), text)
    assert type(error) is UnicodeEncodeError
    assert str(error) == str(expected.value)
    assert (error.object, error.start, error.end) == (text, expected.value.start,
                                                      expected.value.end)
    assert module_entries(error) == [entry(name)]


@pytest.fixture
def argument_for(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"file contents \0 with a NUL")
    values = {name: "some text \u00e9" for name in TEXT_METHODS}
    values.update({name: str(path) for name in FILE_METHODS})
    return values


CALL_FORMS = {
    "class-positional": lambda method, text: getattr(hash_class, method)(text),
    "class-keyword": lambda method, text: getattr(hash_class, method)(text=text),
    "instance-positional": lambda method, text: getattr(hash_class(), method)(text),
    "instance-keyword": lambda method, text: getattr(hash_class(), method)(text=text),
    "keyword-built-at-run-time": lambda method, text: getattr(hash_class, method)(
        **{"".join(["te", "xt"]): text}),
}


@pytest.mark.parametrize("name", ALL_METHODS)
@pytest.mark.parametrize("form", CALL_FORMS)
def test_every_call_form_gives_the_same_digest(argument_for, name, form):
    value = argument_for[name]
    if name in FILE_METHODS:
        with open(value, "rb") as file:
            data = file.read()
    else:
        data = value.encode("utf-8")
    assert CALL_FORMS[form](name, value) == ALL_METHODS[name](data).digest()


@pytest.mark.parametrize("name", ALL_METHODS)
@pytest.mark.parametrize("call, message", [
    pytest.param(lambda method: method("a", text="b"),
                 "{}() got multiple values for keyword argument 'text'", id="multiple-values"),
    pytest.param(lambda method: method(), "{}() takes exactly 1 positional argument (0 given)",
                 id="none"),
    pytest.param(lambda method: method("a", "b"),
                 "{}() takes exactly 1 positional argument (2 given)", id="two"),
    pytest.param(lambda method: method(path="a"),
                 "{}() takes exactly 1 positional argument (0 given)", id="other-keyword"),
    pytest.param(lambda method: method("a", "b", text="c"),
                 "{}() takes exactly 1 positional argument (2 given)", id="two-and-keyword"),
    pytest.param(lambda method: method(text="a", mode="rb"),
                 "{}() got an unexpected keyword argument 'mode'", id="extra-keyword"),
    pytest.param(lambda method: method("a", mode="rb"),
                 "{}() got an unexpected keyword argument 'mode'", id="positional-and-extra"),
])
def test_binding_failures_report_the_header_line(name, call, message):
    for method in (getattr(hash_class, name), getattr(hash_class(), name)):
        error = raised(call, method)
        assert type(error) is TypeError
        assert str(error) == message.format(name)
        assert module_entries(error) == [entry(name, None)]


# ---------------------------------------------------------------- interrupting a file digest

# Runs one file digest in a child: argv is the handler kind, the method name and the path.
DIGEST_CHILD = r"""
import signal, sys, traceback
import Vesperline

handler_kind, name, path = sys.argv[1:]
if handler_kind == "default":
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where SIGINT was ignored
elif handler_kind == "raising":
    def handler(signum, frame):
        raise LookupError("raised by the handler")
    signal.signal(signal.SIGUSR1, handler)
else:
    def handler(signum, frame):
        print("handled", flush=True)
    signal.signal(signal.SIGUSR1, handler)
print("ready", flush=True)
try:
    digest = getattr(Vesperline.hash, name)(path)
except BaseException as error:
    entries = [(e.filename, e.lineno, e.name) for e in traceback.extract_tb(error.__traceback__)
               if e.filename.startswith("Vesperline/")]
    print(type(error).__name__, error, entries, "context", repr(error.__context__),
          "cause", repr(error.__cause__), flush=True)
else:
    print(digest.hex(), flush=True)
"""

SIGNAL_OF_HANDLER = {"default": "SIGINT", "raising": "SIGUSR1", "returning": "SIGUSR1"}
PATIENCE = 60  # seconds a step may take before the test gives up on it


def process_stat(pid):
    """(state, CPU ticks used) of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as stream:
        fields = stream.read().rsplit(")", 1)[1].split()
    return fields[0], int(fields[11]) + int(fields[12])


def wait_until(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting until {what}"
        time.sleep(0.01)


@pytest.fixture
def digest_child(tmp_path):
    """Starts DIGEST_CHILD and waits until it is inside the digest: reading a FIFO it is asleep
    in the read; reading /dev/zero it burns CPU time, which nothing else after "ready" does.
    A child still alive after twice PATIENCE is killed, so that no read of its output waits for
    good."""
    children = []
    killers = []

    def start(handler_kind, name, path):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.path.dirname(Vesperline.__file__)
        child = subprocess.Popen([sys.executable, "-c", DIGEST_CHILD, handler_kind, name, path],
                                 cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, universal_newlines=True)
        children.append(child)
        killers.append(threading.Timer(2 * PATIENCE, child.kill))
        killers[-1].start()
        assert child.stdout.readline() == "ready\n", child.communicate()[1]
        _, ticks_when_ready = process_stat(child.pid)
        if stat.S_ISFIFO(os.stat(path).st_mode):
            wait_until(lambda: process_stat(child.pid)[0] == "S", "the child waits on the FIFO")
        else:
            wait_until(lambda: process_stat(child.pid)[1] >= ticks_when_ready + 5,
                       "the child digests")
        return child

    yield start
    for killer in killers:
        killer.cancel()
    for child in children:
        if child.poll() is None:
            child.kill()
        child.communicate()


class Fifo:
    """A FIFO that no writer has opened yet: a digest of it waits in the open until
    open_writer() or open_writer_for() makes this test its writer, and then in its reads."""

    def __init__(self, path):
        self.path = path
        self.writer = None

    def open_writer(self):
        """Opens the writer at once, whether a reader has opened the FIFO or not."""
        self.writer = os.open(self.path, os.O_RDWR)

    def open_writer_for(self, child):
        """Opens the writer once the child is opening the FIFO; fails if the child ends first."""
        deadline = time.monotonic() + PATIENCE
        while self.writer is None:
            try:
                self.writer = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:  # ENXIO: no reader has the FIFO open yet
                    raise
                if child.poll() is not None:
                    pytest.fail(f"the child ended without opening the FIFO: {child.communicate()}")
                assert time.monotonic() < deadline, "gave up waiting for the child to open it"
                time.sleep(0.01)
        os.set_blocking(self.writer, True)

    def write_and_close(self, data):
        """Writes data; closing the only writer then gives the reader the end of the file."""
        view = memoryview(data)
        while view:
            view = view[os.write(self.writer, view):]
        self.close()

    def close(self):
        if self.writer is not None:
            os.close(self.writer)
            self.writer = None


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(str(path))
    made = Fifo(str(path))
    yield made
    made.close()


def finish(child):
    try:
        out, errors = child.communicate(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        child.kill()
        pytest.fail("the digest went on after the signal")
    assert child.returncode == 0, errors
    return out.splitlines()


# Where the digest is when the signal comes: digesting without end, waiting in a read, or
# waiting in the open for a writer.
SOURCES = ["/dev/zero", "fifo-read", "fifo-open"]


def source_path(source, fifo):
    if source == "fifo-read":
        fifo.open_writer()  # the open does not wait, and the reads wait for data
    return fifo.path if source.startswith("fifo") else source


@pytest.mark.parametrize("name", FILE_METHODS)
@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("handler_kind, outcome", [
    pytest.param("default", "KeyboardInterrupt ", id="default"),
    pytest.param("raising", "LookupError raised by the handler", id="raising"),
])
def test_a_signal_handler_that_raises_ends_a_file_digest_with_its_exception(
        digest_child, fifo, source, handler_kind, outcome, name):
    child = digest_child(handler_kind, name, source_path(source, fifo))
    os.kill(child.pid, getattr(signal, SIGNAL_OF_HANDLER[handler_kind]))
    expected_entries = [entry(name)]
    # The handler's exception alone: no failure of the engine's is chained to it.
    assert finish(child) == [f"{outcome} {expected_entries} context None cause None"]


@pytest.mark.parametrize("name", FILE_METHODS)
@pytest.mark.parametrize("source", ["fifo-read", "fifo-open"])
def test_a_signal_handler_that_returns_lets_a_fifo_digest_go_on(digest_child, fifo, source,
                                                                name):
    child = digest_child("returning", name, source_path(source, fifo))
    os.kill(child.pid, signal.SIGUSR1)
    assert child.stdout.readline() == "handled\n"
    if source == "fifo-open":
        fifo.open_writer_for(child)  # the child opens the FIFO again after the signal
    data = os.urandom(3 * 8192 + 7)
    fifo.write_and_close(data)
    assert finish(child) == [FILE_METHODS[name](data).hexdigest()]


# A digest of a FIFO whose writer is a thread of the same process: with an interpreter lock the
# digest holds it, so the writer never writes, and only the alarm's handler ends the wait;
# without one (3.13t) the digest is detached and returns. hashlib lets the writer run either way.
SAME_PROCESS_WRITER = r"""
import hashlib, os, signal, sys, threading
import Vesperline

path, reader = sys.argv[1], sys.argv[2]
gil = getattr(sys, "_is_gil_enabled", lambda: True)()


class Waited(Exception):
    pass


def on_alarm(signum, frame):
    raise Waited


def writer():
    try:
        with open(path, "wb") as stream:
            stream.write(b"abc")
    except OSError:  # the reader gave up and closed its end
        pass


signal.signal(signal.SIGALRM, on_alarm)
threading.Thread(target=writer, daemon=True).start()
# Long enough that a writer which can run has written; the GIL case waits it out in full.
signal.alarm(2 if gil else 60)
try:
    if reader == "hashlib":
        with open(path, "rb") as stream:
            digest = hashlib.file_digest(stream, "md5").digest()
    else:
        digest = getattr(Vesperline.hash, reader)(path)
    outcome = digest.hex()
except Waited:
    # The writer may run while the handler does, once the digest has given up; had it run
    # before, the digest would have returned.
    outcome = "waited"
print("gil" if gil else "no gil", outcome, sep="\n", flush=True)
"""


@pytest.mark.parametrize("reader", [*FILE_METHODS, "hashlib"])
def test_a_file_digest_waits_for_good_for_a_writer_thread_of_its_own_process(tmp_path, reader):
    if reader == "hashlib" and sys.version_info < (3, 11):
        pytest.skip("hashlib.file_digest is new in 3.11")
    path = tmp_path / "pipe"
    os.mkfifo(str(path))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(Vesperline.__file__))
    done = subprocess.run([sys.executable, "-c", SAME_PROCESS_WRITER, str(path), reader],
                          cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=PATIENCE * 2)
    assert done.returncode == 0, done.stderr
    lock, outcome = done.stdout.splitlines()
    if lock == "gil" and reader != "hashlib":
        assert outcome == "waited"
    else:
        assert outcome == FILE_METHODS.get(reader, hashlib.md5)(b"abc").hexdigest()
