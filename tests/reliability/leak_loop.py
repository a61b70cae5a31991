"""A bounded loop over the whole call catalogue, for valgrind's memcheck.

Run as a script with the interpreter that has the module installed; it exits non-zero when a
case does not take the path it names, so a loop that silently stopped failing proves nothing.
valgrind's report is read by valgrind_report.py.
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from reliability import calls  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=3)
    parser.add_argument("--fast-repeat", type=int, default=8)
    parser.add_argument("--slow-repeat", type=int, default=1)
    parser.add_argument("--slow-seconds", type=float, default=2e-4,
                        help="a case slower than this on its first call is a slow case")
    parser.add_argument("--genkeys", type=int, default=0,
                        help="key generations in the loop, besides the one that builds it")
    options = parser.parse_args()

    import Vesperline
    print(f"module: {Vesperline.__file__}")
    with tempfile.TemporaryDirectory() as workdir:
        cases = calls.build_cases(workdir)
        problems = calls.verify(cases, skip_genkey=True)
        if problems:
            print("cases that do not take the path they name:", *problems, sep="\n  ")
            return 1
        plan = calls.call_plan(cases, options.slow_seconds, options.fast_repeat,
                               options.slow_repeat)
        genkey = [case for case in cases if case.cost == calls.GENKEY]
        for _ in range(options.cycles):
            for case in plan:
                case.outcome()
        for _ in range(options.genkeys):
            for case in genkey:
                case.outcome()
        made = options.cycles * len(plan) + options.genkeys * len(genkey)
        targets = len({case.target for case in cases})
        print(f"leak loop: {made} calls of {len(cases)} cases over {targets} callables")
    return 0


if __name__ == "__main__":
    sys.exit(main())
