#!/usr/bin/env bash
# Builds build/linux/cvagent (GCC) and build/windows/cvagent.exe (MinGW-w64, static).
# BUILD_ROOT moves the build folders (parallel work trees); TARGETS limits to "linux" or
# "windows"; BUILD_TARGETS names the CMake targets to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="${BUILD_ROOT:-build}"
TARGETS="${TARGETS:-linux windows}"
JOBS="${JOBS:-$(nproc)}"
TARGET_ARGS=()
for b in ${BUILD_TARGETS:-}; do TARGET_ARGS+=(--target "$b"); done

# ccache, when present, keeps the objects built without a precompiled header (helper
# programs, GoogleTest) for the next build folder; the others differ with each header build.
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

for t in $TARGETS; do
  case "$t" in
    linux)
      cmake -S . -B "$ROOT/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" >/dev/null
      cmake --build "$ROOT/linux" -j "$JOBS" "${TARGET_ARGS[@]}"
      ;;
    windows)
      cmake -S . -B "$ROOT/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw.cmake" "${LAUNCHER[@]}" >/dev/null
      cmake --build "$ROOT/windows" -j "$JOBS" "${TARGET_ARGS[@]}"
      ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
done
