#!/usr/bin/env bash
# On demand: publishing with the landing check against the same publishing without it, side
# by side in one run: a 300 MiB copy to a local folder (written straight into it, and copied
# from staging), to SFTP and S3 (compared by the remote's own hash) and to WebDAV (downloaded
# and hashed), and 40 small copies four at a time. Prints both times and their ratio; the
# goal is at most 1.05 for local folders and remotes with a hash of their own. BENCH_MB
# changes the size of the large copy.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_ROOT="${BUILD_ROOT:-$PWD/build}"
BUILD_ROOT="$BUILD_ROOT" TARGETS=linux BUILD_TARGETS=cv_tasks_tests bash scripts/build.sh >/dev/null
"$BUILD_ROOT/linux/tests/cv_tasks_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='LandingBench.DISABLED_*'
