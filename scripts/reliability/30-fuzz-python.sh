#!/usr/bin/env bash
# Generated calls of every public callable, for a bounded time, against the sanitizer build:
# only results and ordinary exceptions may come out (tests/reliability/fuzz_api.py says what
# else each call is checked for).
#   scripts/reliability/30-fuzz-python.sh PYTHON
# FUZZ_PYTHON_SECONDS (default 90) bounds the run; FUZZ_PYTHON_SEED repeats an earlier one.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
python=${1:?usage: $0 PYTHON}
seconds=${FUZZ_PYTHON_SECONDS:-90}

need_packages gcc g++  # their runtime libraries (libasan, libubsan) come with them
asan_python=$(asan_venv "$python")
last_call=$OUT/fuzz-python-last-call.txt
seed_args=()
[[ -n ${FUZZ_PYTHON_SEED:-} ]] && seed_args=(--seed "$FUZZ_PYTHON_SEED")

rc=0
(
  environment=$(asan_env fuzz-python) || exit 1
  while IFS= read -r setting; do export "${setting?}"; done <<<"$environment"
  # A hang is a finding too: the run is cut off well after its own deadline.
  exec timeout --signal=KILL "$((seconds + 300))" "$asan_python" \
    "$ROOT/tests/reliability/fuzz_api.py" --seconds "$seconds" --last-call "$last_call" \
    "${seed_args[@]}"
) || rc=$?
reports=$(sanitizer_reports fuzz-python)
echo "sanitizer reports: $reports"
if ((rc > 1 || reports > 0)); then
  echo "the harness died (exit $rc) during this call:"
  cat "$last_call"
fi
((rc == 0 && reports == 0))
