"""Every CPython the project is tested and packaged on, found in one place.

    interpreters.py tags                  "TAG SOURCE PLACE" of each, nothing made or looked up
    interpreters.py list [SOURCE...]      "TAG PLACE PATH" of each (of those SOURCEs), in order
    interpreters.py path TAG              the interpreter's path, on the last line
    interpreters.py arm64-tags            "TAG RELEASE" of each arm64 one, nothing made
    interpreters.py arm64                 "TAG RELEASE PATH" of each arm64 one, in order
    --jobs N (before the command)         jobs for what is built once per machine (default 4)

SOURCE says where an interpreter comes from: pyenv (the newest plain release of its minor under
$(pyenv root)/versions), freethreaded (scripts/freethreaded-python, built once per machine) or
unstable (Debian unstable's package, in scripts/unstable-chroot's chroot, made once per machine).
PLACE is where PATH runs: "host", or "chroot" (inside scripts/unstable-chroot --run). What is
made once per machine is made by the first list or path that needs it; its progress goes to
standard error. A new interpreter is one row of INTERPRETERS.

The arm64 interpreters (ARM64) are Debian's packages, each in the arm64 chroot of its release
(scripts/unstable-chroot --arch arm64 --release RELEASE, run under qemu-user); PATH is inside it.
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# TAG, SOURCE: in the order the stages take them.
INTERPRETERS = (
    ("3.8", "pyenv"),
    ("3.9", "pyenv"),
    ("3.10", "pyenv"),
    ("3.11", "pyenv"),
    ("3.12", "pyenv"),
    ("3.13", "pyenv"),
    ("3.13t", "freethreaded"),
    ("3.14", "unstable"),
    ("3.15", "unstable"),
)
PLACES = {"pyenv": "host", "freethreaded": "host", "unstable": "chroot"}

# TAG, RELEASE: the aarch64 wheels and where they are built and tested. Of the releases the
# archive serves, none has an arm64 package of 3.8, 3.10 or 3.12 (bullseye has 3.9, bookworm 3.11,
# trixie and sid 3.13, sid 3.14 and 3.15), and 3.13t is our own x86-64 build: no wheel of those.
ARM64 = (
    ("3.9", "bullseye"),
    ("3.11", "bookworm"),
    ("3.13", "sid"),
    ("3.14", "sid"),
    ("3.15", "sid"),
)


def _pyenv_root():
    try:
        return subprocess.run(["pyenv", "root"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")


def _from_pyenv(tag, jobs):
    root = _pyenv_root()
    versions = os.path.join(root, "versions")
    # Plain releases only: no 3.13.0t, no virtualenvs, no pre-releases.
    plain = re.compile(r"^%s\.(\d+)$" % re.escape(tag))
    found = []
    for name in os.listdir(versions) if os.path.isdir(versions) else ():
        match = plain.match(name)
        python = os.path.join(versions, name, "bin", "python3")
        if match and os.access(python, os.X_OK):
            found.append((int(match.group(1)), python))
    if not found:
        sys.exit("no CPython %s under %s (install with: pyenv install %s)" % (tag, versions, tag))
    return max(found)[1]


def _last_line(command):
    # The maker's progress goes to our standard error; its last line of output is the answer.
    result = subprocess.run(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    lines = result.stdout.strip().splitlines()
    if result.returncode != 0 or not lines:
        sys.exit("%s failed (exit %d)" % (" ".join(command), result.returncode))
    return lines[-1]


def _freethreaded(tag, jobs):
    return _last_line([os.path.join(ROOT, "scripts", "freethreaded-python"), "--jobs", str(jobs)])


def _unstable(tag, jobs):
    chroot = _last_line([os.path.join(ROOT, "scripts", "unstable-chroot")])
    path = "/usr/bin/python" + tag
    if not os.access(chroot + path, os.X_OK):
        sys.exit("no %s in the chroot %s" % (path, chroot))
    return path


def _arm64(tag, release):
    chroot = _last_line([os.path.join(ROOT, "scripts", "unstable-chroot"), "--arch", "arm64",
                         "--release", release])
    path = "/usr/bin/python" + tag
    if not os.access(chroot + path, os.X_OK):
        sys.exit("no %s in the chroot %s" % (path, chroot))
    return path


FINDERS = {"pyenv": _from_pyenv, "freethreaded": _freethreaded, "unstable": _unstable}


def _row(tag):
    for row in INTERPRETERS:
        if row[0] == tag:
            return row
    sys.exit("no interpreter %r; known: %s" % (tag, " ".join(row[0] for row in INTERPRETERS)))


def main(argv):
    jobs = 4
    if argv[:1] == ["--jobs"] and len(argv) >= 2:
        jobs, argv = int(argv[1]), argv[2:]
    if not argv:
        sys.exit(__doc__)
    command, args = argv[0], argv[1:]
    if command == "tags" and not args:
        for tag, source in INTERPRETERS:
            print(tag, source, PLACES[source])
    elif command == "list":
        unknown = set(args) - set(FINDERS)
        if unknown:
            sys.exit("unknown sources: %s" % " ".join(sorted(unknown)))
        for tag, source in INTERPRETERS:
            if not args or source in args:
                print(tag, PLACES[source], FINDERS[source](tag, jobs), flush=True)
    elif command == "arm64-tags" and not args:
        for tag, release in ARM64:
            print(tag, release)
    elif command == "arm64" and not args:
        for tag, release in ARM64:
            print(tag, release, _arm64(tag, release), flush=True)
    elif command == "path" and len(args) == 1:
        tag, source = _row(args[0])
        print(FINDERS[source](tag, jobs))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
