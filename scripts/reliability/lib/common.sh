# Shared by the reliability stages: where things go, system packages, and venvs with a
# differently built copy of the module. Sourced, not run.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
BUILD=$ROOT/build
OUT=$BUILD/reliability
LOGS=$BUILD/logs
JOBS=$(nproc 2>/dev/null || echo 2)
mkdir -p "$OUT" "$LOGS"

# A stray PYTHONPATH or PYTHONHOME would decide which Vesperline is imported.
unset PYTHONPATH PYTHONHOME

# need_packages PACKAGE...: installs the Debian packages that are missing (as root), or says
# what to run.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "missing: ${missing[*]}"
  if (($(id -u) != 0)); then
    echo "not root; run: sudo apt-get update && sudo apt-get install -y ${missing[*]}"
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# python_minor PYTHON: prints X.Y
python_minor() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

# module_venv PYTHON NAME [KEY=VALUE...]: a venv build/venv-NAME-X.Y made from the interpreter
# behind PYTHON, with the test requirements and the module built with the given build-backend
# settings (build tree build/NAME, kept between runs so rebuilds are incremental). Prints the
# venv's python.
module_venv() {
  local python=$1 name=$2 minor venv log setting settings=()
  shift 2
  for setting in "build-dir=build/$name" "$@"; do settings+=("--config-settings=$setting"); done
  minor=$(python_minor "$python")
  venv=$BUILD/venv-$name-$minor
  log=$LOGS/install-$name-$minor.log
  if [[ ! -x $venv/bin/python ]] || ! "$venv/bin/python" -c '' 2>/dev/null; then
    rm -rf "$venv"
    "$python" -m venv "$venv" >&2
  fi
  echo "pip install . for $name (log: ${log#"$ROOT"/})" >&2
  if ! "$venv/bin/python" -m pip install --only-binary=:all: -r "$ROOT/tests/requirements.txt" \
      >"$log" 2>&1 || ! CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$venv/bin/python" -m pip install -v \
      --no-deps --force-reinstall "$ROOT" "${settings[@]}" >>"$log" 2>&1; then
    tail -n 100 "$log" >&2
    return 1
  fi
  echo "$venv/bin/python"
}

# The module file that a venv's python imports, checked to be the installed extension.
module_file() {
  (cd / && "$1" "$ROOT/scripts/lib/checks.py" module-file)
}

# The sanitizer build: AddressSanitizer and UndefinedBehaviorSanitizer from gcc, every report
# fatal and written to a file under $SAN_LOGS. The interpreter itself is not instrumented, so
# the ASan runtime is preloaded and Python allocates through malloc, where ASan sees it.
asan_venv() {
  module_venv "$1" asan cmake.build-type=RelWithDebInfo \
    cmake.define.VESPERLINE_SANITIZE=address,undefined
}

# asan_env NAME: prints the environment (NAME=VALUE lines) that runs a python of asan_venv,
# with reports going to a fresh $OUT/sanitizer-reports/NAME.
asan_env() {
  local runtime cxx_runtime
  SAN_LOGS=$OUT/sanitizer-reports/$1
  runtime=$(gcc -print-file-name=libasan.so)
  cxx_runtime=$(g++ -print-file-name=libstdc++.so)
  [[ -f $runtime ]] || { echo "gcc has no libasan.so ($runtime)" >&2; return 1; }
  rm -rf "$SAN_LOGS"
  mkdir -p "$SAN_LOGS"
  # The C++ runtime is preloaded behind ASan's so that ASan finds the real __cxa_throw when
  # it starts; the interpreter, being C, would load it only with the module. Leaks are the
  # valgrind stage's: the interpreter keeps much of its memory until exit.
  printf '%s\n' \
    "LD_PRELOAD=$runtime:$cxx_runtime" \
    "PYTHONMALLOC=malloc" \
    "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$SAN_LOGS/asan" \
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$SAN_LOGS/ubsan"
}

# sanitizer_reports NAME: how many report files the sanitizers wrote; prints each to stderr.
sanitizer_reports() {
  local files=("$OUT/sanitizer-reports/$1"/*) count=0 f
  for f in "${files[@]}"; do
    [[ -f $f ]] || continue
    count=$((count + 1))
    echo "---- $f" >&2
    cat "$f" >&2
  done
  echo "$count"
}
