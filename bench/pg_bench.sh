#!/usr/bin/env bash
# On demand: PostgreSQL backups through the agent against the bare tools, side by side in one
# run (a 300 MB database to a local folder and to WebDAV, plain and encrypted; then 40 small
# databases at a limit of 4). Prints the times, the ratio and whether agent <= 1.05 x bare +
# 0.5 s per database. BENCH_ROWS changes the big table's row count (3000000 is about 300 MB).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_ROOT="${BUILD_ROOT:-$PWD/build}"
TARGETS=linux bash scripts/build.sh >/dev/null
cmake --build "$BUILD_ROOT/linux" --target cv_e2e_tests >/dev/null
"$BUILD_ROOT/linux/tests/cv_e2e_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='PgBench.DISABLED_*'
