"""Reads memcheck's XML report of the leak loop and decides what belongs to the module.

A block counts as the module's when a frame of its allocation stack lies in the module's shared
object; so does any other memcheck error (invalid read or write, use of an uninitialised value)
with a frame there. Prints the figures, and exits non-zero when the module lost a block or
caused an error, unless the finding is listed in the known-findings file. A listed finding
that no longer occurs fails the run too, so the list only ever shrinks as fixes land.

    valgrind_report.py REPORT.xml MODULE.so [--known FILE]
"""

import argparse
import sys
import xml.etree.ElementTree as ET


def frames_of(error):
    stack = error.find("stack")
    if stack is None:
        return []
    return [{"fn": frame.findtext("fn") or "?", "obj": frame.findtext("obj") or "?",
             "file": frame.findtext("file"), "line": frame.findtext("line")}
            for frame in stack.findall("frame")]


def describe(frame):
    where = f"{frame['file']}:{frame['line']}" if frame["file"] else frame["obj"].split("/")[-1]
    return f"{frame['fn']} ({where})"


def load_known(path):
    """Accepted finding -> [records, bytes, blocks] seen in this report."""
    known = {}
    if path:
        with open(path, encoding="utf-8") as stream:
            for line in stream:
                text = line.split("#", 1)[0].strip()
                if text:
                    known[text] = [0, 0, 0]
    return known


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report")
    parser.add_argument("module")
    parser.add_argument("--known", help="innermost module functions of accepted findings")
    options = parser.parse_args()

    root = ET.parse(options.report).getroot()
    known = load_known(options.known)
    total_bytes = total_blocks = module_bytes = module_blocks = 0
    other_errors = 0
    failures = []
    for error in root.iter("error"):
        kind = error.findtext("kind")
        frames = frames_of(error)
        in_module = [frame for frame in frames if frame["obj"] == options.module]
        lost = blocks = 0
        if kind == "Leak_DefinitelyLost":
            lost = int(error.findtext("xwhat/leakedbytes") or 0)
            blocks = int(error.findtext("xwhat/leakedblocks") or 0)
            total_bytes += lost
            total_blocks += blocks
            if not in_module:
                continue
            module_bytes += lost
            module_blocks += blocks
            title = f"{lost} bytes in {blocks} blocks definitely lost"
        elif kind.startswith("Leak_"):
            continue
        else:
            if not in_module:
                other_errors += 1
                continue
            title = f"{kind}: {error.findtext('what') or error.findtext('xwhat/text')}"
        innermost = in_module[0]["fn"]
        matched = next((name for name in known if name in innermost), None)
        entry = "\n".join([title] + [f"    {describe(frame)}" for frame in frames[:16]])
        if matched is None:
            failures.append(entry)
        else:
            tally = known[matched]
            tally[0] += 1
            tally[1] += lost
            tally[2] += blocks

    print(f"definitely lost, whole process: {total_bytes} bytes in {total_blocks} blocks")
    print(f"definitely lost from the module: {module_bytes} bytes in {module_blocks} blocks")
    print(f"memcheck errors outside the module (the interpreter's own): {other_errors}")
    for name, (records, lost, blocks) in known.items():
        if records:
            print(f"known finding {name}: {records} records, {lost} bytes in {blocks} blocks")
    gone = [name for name, (records, _, _) in known.items() if records == 0]
    for entry in failures:
        print(f"MODULE FINDING: {entry}")
    for name in gone:
        print(f"KNOWN FINDING NO LONGER SEEN: {name} - remove it from {options.known}")
    return 1 if failures or gone else 0


if __name__ == "__main__":
    sys.exit(main())
