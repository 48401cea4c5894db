#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the Windows 7-Zip the
# Windows end-to-end tests run under Wine. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="${BUILD_ROOT:-build}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev
  libssl-dev libcpp-httplib-dev
  unixodbc-dev tdsodbc
  openssl ca-certificates procps
  postgresql postgresql-client 7zip p7zip-full rclone
  python3-pyftpdlib samba
  clang libclang-rt-14-dev
  python3 chromium
  msitools wixl logrotate
)

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
# Wine pulls in a desktop's worth of recommendations; the loader alone is enough.
$SUDO apt-get install -y -qq --no-install-recommends wine64 >/dev/null

# Cross builds must use the POSIX threading model (std::thread, std::mutex).
if command -v update-alternatives >/dev/null; then
  $SUDO update-alternatives --set x86_64-w64-mingw32-g++ /usr/bin/x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || true
  $SUDO update-alternatives --set x86_64-w64-mingw32-gcc /usr/bin/x86_64-w64-mingw32-gcc-posix >/dev/null 2>&1 || true
fi

# The Windows console 7-Zip (7za.exe, 7-Zip 21.07) comes inside the npm package 7zip-bin,
# pinned with its integrity hash in tools/win7zip/package-lock.json; npm ci checks it.
# A machine that already has an npm (e.g. from Node's own packages) keeps it.
if ! command -v npm >/dev/null; then
  $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
WIN7ZIP="$ROOT/tools/win7zip"
if [ ! -f "$WIN7ZIP/node_modules/7zip-bin/win/x64/7za.exe" ] ||
   ! cmp -s tools/win7zip/package-lock.json "$WIN7ZIP/package-lock.json"; then
  mkdir -p "$WIN7ZIP"
  cp tools/win7zip/package.json tools/win7zip/package-lock.json "$WIN7ZIP/"
  (cd "$WIN7ZIP" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi
test -f "$WIN7ZIP/node_modules/7zip-bin/win/x64/7za.exe"
