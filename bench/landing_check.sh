#!/usr/bin/env bash
# On demand: publishing with the landing check against the same publishing without it, side
# by side in one run: a 300 MiB copy to a local folder (written straight into it, and copied
# from staging), to SFTP and S3 (compared by the remote's own hash) and to WebDAV (downloaded
# and hashed), and 40 small copies four at a time. Then the whole agent against the same
# agent built without the check (cv_agent_unchecked): 40 small PostgreSQL databases at a
# limit of 4 to a local folder, SFTP and WebDAV, and a large one to a local folder and
# encrypted to WebDAV. Prints both times and their ratio; the goal is at most 1.05 for local
# folders and remotes with a hash of their own. BENCH_MB changes the size of the large copy,
# BENCH_ROWS the rows of the large database (3000000: about 300 MB), BENCH_REPEAT the agent
# runs per side.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_ROOT="${BUILD_ROOT:-$PWD/build}"
BUILD_ROOT="$BUILD_ROOT" TARGETS=linux \
  BUILD_TARGETS="cv_tasks_tests cv_e2e_tests cv_agent_unchecked" bash scripts/build.sh >/dev/null
"$BUILD_ROOT/linux/tests/cv_tasks_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='LandingBench.DISABLED_*'
"$BUILD_ROOT/linux/tests/cv_e2e_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='LandingAgentBench.DISABLED_*'
