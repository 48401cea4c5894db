#!/usr/bin/env bash
# Durability of the report queue at scale, on demand: kills the queueing and flushing program
# CYCLES times at random moments against the fake server, then reports acknowledged,
# delivered, still queued, lost and half-written. Not part of CI (it runs for minutes).
#   BUILD_ROOT=build bench/queue_stress.sh 1000
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="${BUILD_ROOT:-build}"
CYCLES="${1:-1000}"
cmake --build "$ROOT/linux" -j "${JOBS:-2}" --target cv_e2e_tests >/dev/null
CV_QUEUE_STRESS_CYCLES="$CYCLES" "$ROOT/linux/tests/cv_e2e_tests" \
  --gtest_also_run_disabled_tests --gtest_filter='QueueKillE2E.DISABLED_StressManyCycles'
