"""Every link in the package's long description (the README as the wheel's METADATA carries it,
which is what a package index page shows) must resolve there: an absolute URL, an anchor of the
page itself, or a file that the sdist ships (a reader who has only the package has those).
Links inside code are not links. Prints the links it checked; exits non-zero naming each one
that does not resolve.

    python package_links.py SDIST WHEEL
"""

import email.parser
import posixpath
import re
import sys
import tarfile
import zipfile

FENCED = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.MULTILINE | re.DOTALL)
CODE_SPAN = re.compile(r"(`+)(?!`).+?(?<!`)\1(?!`)", re.DOTALL)
INLINE = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$", re.MULTILINE)
HTML = re.compile(r"""\b(?:href|src)\s*=\s*["']([^"']*)["']""", re.IGNORECASE)
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def long_description(wheel):
    with zipfile.ZipFile(wheel) as archive:
        name = next(name for name in archive.namelist() if name.endswith(".dist-info/METADATA"))
        message = email.parser.Parser().parsestr(archive.read(name).decode("utf-8"))
    return message.get_payload() or message.get("Description", "")


def sdist_files(sdist):
    with tarfile.open(sdist) as archive:
        return {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}


def links(text):
    prose = CODE_SPAN.sub("", FENCED.sub("", text))
    for pattern in (INLINE, REFERENCE, HTML):
        yield from pattern.findall(prose)
    yield from re.findall(r"<([a-zA-Z][a-zA-Z0-9+.-]*:[^>\s]+)>", prose)


def problem(target, shipped):
    if SCHEME.match(target):
        return None if target.split(":", 1)[0].lower() in ("http", "https", "mailto") else (
            "a scheme a package page cannot follow")
    path = target.split("#", 1)[0].split("?", 1)[0]
    if not path:
        return None  # an anchor of the page itself
    if path.startswith("/"):
        return "an absolute path of some host's"
    normal = posixpath.normpath(path)
    if normal.startswith("../"):
        return "a path outside the package"
    if normal not in shipped:
        return "a file the sdist does not ship"
    return None


def main(sdist, wheel):
    shipped = sdist_files(sdist)
    found = list(links(long_description(wheel)))
    if not found:
        sys.exit("the long description has no links: was the README read?")
    bad = [(target, problem(target, shipped)) for target in found]
    bad = [(target, why) for target, why in bad if why]
    for target, why in bad:
        print(f"long description link '{target}': {why}")
    print(f"long description: {len(found)} links, {len(found) - len(bad)} resolve: "
          + ", ".join(sorted(set(found))))
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
