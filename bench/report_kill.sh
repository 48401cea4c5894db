#!/usr/bin/env bash
# On demand: kills the real agent (SIGKILL) at random moments during server outages, many
# times over, then lets the server come back and checks that every report produced arrived,
# in order, but for at most the one under way at each kill. CV_REPORT_KILL_RUNS sets the
# number of runs (default 500).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_ROOT="${BUILD_ROOT:-$PWD/build}"
BUILD_ROOT="$BUILD_ROOT" TARGETS=linux BUILD_TARGETS=cv_e2e_tests bash scripts/build.sh >/dev/null
"$BUILD_ROOT/linux/tests/cv_e2e_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='ReportKillE2E.DISABLED_*'
