#!/usr/bin/env bash
# On demand: twenty one-unit tasks through the task queue with the real HTTPS client, against
# a healthy fake server, a port that refuses connections and a server that accepts
# connections and never answers; prints the times of the backups and of the whole run and
# their ratios (at most 1.1), and checks that every report arrives in order once the server
# is back. CV_BENCH_UNIT_MS sets the length of one unit (default 1000).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_ROOT="${BUILD_ROOT:-$PWD/build}"
BUILD_ROOT="$BUILD_ROOT" TARGETS=linux BUILD_TARGETS=cv_tasks_tests bash scripts/build.sh >/dev/null
"$BUILD_ROOT/linux/tests/cv_tasks_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='ReportOutageBench.DISABLED_*'
