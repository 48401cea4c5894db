#!/usr/bin/env bash
# Installs what is needed, builds both platforms and runs every test of both.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="${BUILD_ROOT:-build}"

# Each phase's wall time, so a slow run shows where its time went.
phase() { echo "== $1: $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }
phase_start=$SECONDS

if [ "${SKIP_SETUP:-}" != "1" ]; then
  bash scripts/setup.sh
  phase setup
fi
bash scripts/build.sh
phase build

# Wine keeps its own prefix under the build folder; make it once, up front, so the first
# test does not pay for it. No persistent wineserver: ctest would wait for it forever.
export WINEPREFIX="$(cd "$ROOT/windows" && pwd)/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
  phase "Wine prefix"
fi

status=0
(cd "$ROOT/linux" && ctest --output-on-failure -j2) || status=1
phase "Linux tests"
(cd "$ROOT/windows" && ctest --output-on-failure) || status=1
phase "Windows tests"
# The packages administrators install, and a check of what is in them.
BUILD_ROOT="$ROOT" bash scripts/package.sh || status=1
bash tests/package/check_packages.sh "$ROOT/dist" || status=1
phase packages
# The parsers under the fuzzer for a short while each; a finding fails the run.
BUILD_ROOT="$ROOT" bash scripts/fuzz.sh all "${FUZZ_SECONDS:-30}" || status=1
phase fuzz
exit $status
