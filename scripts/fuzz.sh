#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang into $BUILD_ROOT/fuzz and runs each
# for a while, starting from the seed corpus in tests/fuzz/corpus.
#   scripts/fuzz.sh all 30                 every target, 30 s each
#   scripts/fuzz.sh queue_file 600         one target
# New inputs collect in $BUILD_ROOT/fuzz/corpus/<target>; a crash is written to
# $BUILD_ROOT/fuzz/findings/<target>/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="${BUILD_ROOT:-build}"
TARGET="${1:-all}"
SECONDS_EACH="${2:-30}"
ALL=(http_response checkin_answer queue_file config_file console_text)

cmake -S tests/fuzz -B "$ROOT/fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$ROOT/fuzz" -j "${JOBS:-2}" >/dev/null

if [ "$TARGET" = all ]; then targets=("${ALL[@]}"); else targets=("$TARGET"); fi

# One target: its verdict line on standard output; fails on a finding.
fuzz_one() {
  local t="$1" corpus="$ROOT/fuzz/corpus/$1" findings="$ROOT/fuzz/findings/$1"
  local log="$ROOT/fuzz/$1.log" verdict runs rc=0
  mkdir -p "$corpus" "$findings"
  # A fixed seed keeps the short CI run repeatable; FUZZ_SEED=0 lets libFuzzer pick one.
  if "$ROOT/fuzz/fuzz_$t" -seed="${FUZZ_SEED:-1}" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    verdict="no findings"
  else
    verdict="FINDING (see $log and $findings)"
    rc=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $t: ${runs:-?} executions in ${SECONDS_EACH}s, $verdict"
  return $rc
}

# Each fuzzer uses one core, so as many run at once as there are cores (FUZZ_JOBS): every
# target still gets its full time.
FUZZ_JOBS="${FUZZ_JOBS:-$(nproc)}"
status=0
pids=()
for i in "${!targets[@]}"; do
  if [ "${#pids[@]}" -ge "$FUZZ_JOBS" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
  fuzz_one "${targets[$i]}" >"$ROOT/fuzz/${targets[$i]}.verdict" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in "${targets[@]}"; do cat "$ROOT/fuzz/$t.verdict"; done
exit $status
