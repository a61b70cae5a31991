#!/usr/bin/env bash
# The whole Python test suite on one interpreter against a build of the module with
# AddressSanitizer and UndefinedBehaviorSanitizer (gcc); any report fails the stage.
#   scripts/reliability/10-sanitizers.sh PYTHON
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
python=${1:?usage: $0 PYTHON}

need_packages gcc g++  # their runtime libraries (libasan, libubsan) come with them
asan_python=$(asan_venv "$python")
minor=$(python_minor "$python")

rc=0
(
  # errexit does not hold in here (the subshell's status is tested), hence the explicit exits.
  environment=$(asan_env pytest) || exit 1
  while IFS= read -r setting; do export "${setting?}"; done <<<"$environment"
  module=$(module_file "$asan_python") || exit 1
  echo "module: $module"
  cd "$ROOT/tests" || exit 1
  exec "$asan_python" -m pytest -q -ra -p no:cacheprovider --junitxml="$OUT/pytest-asan-$minor.xml"
) || rc=$?
reports=$(sanitizer_reports pytest)
echo "sanitizer reports: $reports"
((rc == 0 && reports == 0))
