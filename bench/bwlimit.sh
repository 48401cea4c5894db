#!/usr/bin/env bash
# On demand: 4 parallel uploads to a WebDAV server (rclone serve webdav on 127.0.0.1) under a
# 10 MiB/s upload limit, with the bytes arriving at the server measured over every 10-second
# window (goal: at or below 10.5 MiB/s), and a timetable boundary about a minute ahead that
# lowers the limit to 4 MiB/s (goal: the uploads follow within 60 s). BENCH_MB sets the size
# of each upload (default 150; the uploads must outlast the boundary).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_ROOT="${BUILD_ROOT:-$PWD/build}"
BUILD_ROOT="$BUILD_ROOT" TARGETS=linux BUILD_TARGETS=cv_destinations_tests bash scripts/build.sh >/dev/null
"$BUILD_ROOT/linux/tests/cv_destinations_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='RcloneLimitRealTest.DISABLED_Bench*'
