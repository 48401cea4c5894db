#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail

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
