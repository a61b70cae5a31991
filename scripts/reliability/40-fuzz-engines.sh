#!/usr/bin/env bash
# libFuzzer over the engines' byte-string inputs (fuzz/engine/), built with clang, ASan and
# UBSan: every regression input under fuzz/corpus/HARNESS/ is replayed, then each harness runs
# for a bounded time. A crashing or failing input is left under build/reliability/fuzz-artifacts/
# and is to be kept as a regression input (copy it into fuzz/corpus/HARNESS/).
#   scripts/reliability/40-fuzz-engines.sh [PYTHON]
# FUZZ_ENGINE_SECONDS (default 60) bounds each harness; the harnesses run side by side.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
seconds=${FUZZ_ENGINE_SECONDS:-60}
HARNESSES=(fuzz_aes fuzz_rsa)

need_packages clang-14 libclang-rt-14-dev libssl-dev
build=$BUILD/fuzz
cmake -S "$ROOT" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESPERLINE_BUILD_MODULE=OFF -DVESPERLINE_BUILD_FUZZERS=ON \
  -DVESPERLINE_SANITIZE=address,undefined >"$LOGS/fuzz-configure.log"
cmake --build "$build" -j "$JOBS" --target "${HARNESSES[@]}" >"$LOGS/fuzz-build.log" 2>&1 || {
  tail -n 60 "$LOGS/fuzz-build.log"
  exit 1
}

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
rc=0
for harness in "${HARNESSES[@]}"; do
  regressions=$ROOT/fuzz/corpus/$harness
  inputs=()
  for file in "$regressions"/*; do [[ -f $file ]] && inputs+=("$file"); done
  echo "$harness: replaying ${#inputs[@]} regression inputs"
  if ((${#inputs[@]})) && ! "$build/fuzz/engine/$harness" "${inputs[@]}" >"$LOGS/$harness-replay.log" 2>&1; then
    tail -n 60 "$LOGS/$harness-replay.log"
    echo "$harness: a regression input fails (log: ${LOGS#"$ROOT"/}/$harness-replay.log)"
    rc=1
  fi
done
((rc == 0)) || exit 1

# Each harness forks workers (libFuzzer's fork mode), half the machine each.
workers=$(((JOBS - 1) / 2))
((workers < 1)) && workers=1
((workers > 6)) && workers=6
pids=()
for harness in "${HARNESSES[@]}"; do
  work=$OUT/fuzz-corpus/$harness
  artifacts=$OUT/fuzz-artifacts/$harness
  mkdir -p "$work" "$artifacts"
  # New inputs go to the working corpus; the checked-in one is only read.
  "$build/fuzz/engine/$harness" -fork="$workers" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2048 -max_len=4096 -artifact_prefix="$artifacts/" \
    "$work" "$ROOT/fuzz/corpus/$harness" >"$LOGS/$harness.log" 2>&1 &
  pids+=($!)
done
for i in "${!HARNESSES[@]}"; do
  harness=${HARNESSES[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$LOGS/$harness.log" | tail -n1)
  echo "$harness: ${runs:-?} executions in ${seconds}s with $workers workers (exit $status)"
  if ((status != 0)); then
    tail -n 80 "$LOGS/$harness.log"
    for artifact in "$OUT/fuzz-artifacts/$harness"/*; do
      [[ -f $artifact ]] && echo "keep it: cp $artifact fuzz/corpus/$harness/"
    done
    rc=1
  fi
done
exit "$rc"
