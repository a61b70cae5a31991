#!/usr/bin/env bash
# The call catalogue in a bounded loop under valgrind's memcheck: no block definitely lost from
# the module, no memcheck error in it. The module is built with debug information for readable
# reports; the interpreter allocates through malloc so that memcheck sees every object.
#   scripts/reliability/20-valgrind.sh PYTHON
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
python=${1:?usage: $0 PYTHON}
# Fast cases 80 times each, the slow private-key ones 8 times: about 32,000 calls.
CYCLES=${VALGRIND_CYCLES:-4}

need_packages valgrind
vg_python=$(module_venv "$python" valgrind cmake.build-type=RelWithDebInfo)
module=$(module_file "$vg_python")
echo "module: $module"
report=$OUT/memcheck.xml
rm -f "$report"
loop=0
(
  cd /
  PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --num-callers=40 --xml=yes --xml-file="$report" \
    "$vg_python" "$ROOT/tests/reliability/leak_loop.py" --cycles "$CYCLES" --fast-repeat 20 \
    --slow-repeat 2 --slow-seconds 0.01
) || loop=$?
# The report is read even when the loop failed: an invalid access is often the reason.
findings=0
"$vg_python" "$ROOT/tests/reliability/valgrind_report.py" "$report" "$(readlink -f "$module")" \
  --known "$ROOT/tests/reliability/valgrind-known.txt" || findings=$?
((loop == 0 && findings == 0))
