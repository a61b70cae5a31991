"""Prints one line per file in the site-packages folders of the interpreter that runs it (the
system-wide ones and the user's): path, size, mode and modification time. Two snapshots that
differ show that something was installed into, or removed from, that interpreter. Run it with
-I -B, so that it neither reads the caller's settings nor writes byte code of its own."""

import os
import site
import sys


def folders():
    found = list(site.getsitepackages())
    user = site.getusersitepackages()
    if isinstance(user, str):
        found.append(user)
    return sorted({os.path.realpath(folder) for folder in found})


def main():
    for folder in folders():
        print(f"folder {folder}")
        for parent, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(parent, name)
                info = os.lstat(path)
                print(f"{path} {info.st_size} {info.st_mode:o} {info.st_mtime_ns}")


if __name__ == "__main__":
    sys.exit(main())
