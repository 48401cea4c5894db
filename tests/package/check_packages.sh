#!/usr/bin/env bash
# Checks the packages scripts/package.sh made: their file lists, that the programs are what
# they claim to be and run, that the sample configuration is the agent's own and loads, the
# systemd unit's settings, and SHA256SUMS. Usage: check_packages.sh <package folder>
set -uo pipefail
cd "$(dirname "$0")/../.."
DIST="${1:?usage: check_packages.sh <package folder>}"
DIST=$(cd "$DIST" && pwd)
passed=0
failed=0
check() {  # check <description> <command...>
  local what="$1"
  shift
  if "$@" >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}

version=$(sed -n 's/.*kAgentVersion = "\([^"]*\)".*/\1/p' src/protocol/types.h)
win="cvagent-$version-windows-x64"
lin="cvagent-$version-linux-x86_64"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check "SHA256SUMS lists the four packages" \
  bash -c "cd '$DIST' && [ \"\$(awk '{print \$2}' SHA256SUMS | LC_ALL=C sort | tr '\n' ' ')\" = '$lin.tar.gz $win.zip cvagent-$version-x64.msi cvagent_${version}_amd64.deb ' ]"
check "SHA256SUMS verifies" bash -c "cd '$DIST' && sha256sum -c --strict SHA256SUMS"
# A changed byte must be noticed.
cp "$DIST"/SHA256SUMS "$DIST"/*.zip "$DIST"/*.tar.gz "$DIST"/*.msi "$DIST"/*.deb "$work/"
printf 'x' >> "$work/$win.zip"
check "SHA256SUMS notices a changed package" bash -c "cd '$work' && ! sha256sum -c SHA256SUMS"
rm -f "$work"/SHA256SUMS "$work"/*.zip "$work"/*.tar.gz "$work"/*.msi "$work"/*.deb

# --- Windows zip
check "zip holds exactly the agent, the sample and the guide" bash -c "
  python3 -c 'import sys, zipfile; print(\"\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' \
    '$DIST/$win.zip' > '$work/zip.list' &&
  printf '%s\n' '$win/ADMIN-GUIDE.md' '$win/cvagent.cfg.sample' '$win/cvagent.exe' | diff - '$work/zip.list'"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$DIST/$win.zip" "$work/zip" 2>/dev/null
exe="$work/zip/$win/cvagent.exe"
check "cvagent.exe is a 64-bit PE executable" python3 - "$exe" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:2] == b"MZ"
pe = struct.unpack_from("<I", data, 0x3C)[0]
assert data[pe:pe + 4] == b"PE\0\0"
machine, = struct.unpack_from("<H", data, pe + 4)
assert machine == 0x8664
characteristics, = struct.unpack_from("<H", data, pe + 22)
assert characteristics & 0x0002 and not characteristics & 0x2000  # executable, not a DLL
PY
check "cvagent.exe carries the long-path-aware manifest" \
  grep -q '<ws2:longPathAware>true</ws2:longPathAware>' "$exe"
check "the Windows sample is the agent's sample, with Windows line ends" bash -c "
  tr -d '\r' < '$work/zip/$win/cvagent.cfg.sample' | cmp - config/cvagent.cfg.sample &&
  [ \$(grep -c \$'\r\$' '$work/zip/$win/cvagent.cfg.sample') = \$(wc -l < config/cvagent.cfg.sample) ]"
# The packaged (stripped) program starts under Wine and reads the configuration beside it.
wine=/usr/lib/wine/wine64
if [ -x "$wine" ] && [ -n "${WINEPREFIX:-}" ]; then
  printf 'SERVER_URL=https://backup.example.com\r\n' > "$work/zip/$win/cvagent.cfg"
  check "the packaged cvagent.exe runs and refuses a configuration without API_KEY" bash -c "
    cd '$work/zip/$win' && out=\$(WINEDEBUG=-all timeout 120 '$wine' ./cvagent.exe 2>&1); rc=\$?
    [ \$rc = 2 ] && grep -q '^API_KEY is not set in .*cvagent.cfg' <<<\"\$out\""
  rm -f "$work/zip/$win/cvagent.cfg"
fi
for topic in '7za.exe' 'rclone.exe' 'cvagent.exe install' 'Recovery settings' 'pending-reports' \
  'cvagent.log' 'SERVER_CERT_FINGERPRINT' 'SHA256' 'Event Log'; do
  check "the guide covers $topic" grep -qF "$topic" "$work/zip/$win/ADMIN-GUIDE.md"
done

# --- Linux tarball
check "tarball holds exactly the agent, the sample, the unit and the notes" bash -c "
  tar -tzf '$DIST/$lin.tar.gz' | sort > '$work/tar.list' &&
  printf '%s\n' '$lin/' '$lin/INSTALL.md' '$lin/cvagent' '$lin/cvagent.cfg.sample' \
    '$lin/cvagent.service' | diff - '$work/tar.list'"
mkdir -p "$work/tar" && tar -C "$work/tar" -xzf "$DIST/$lin.tar.gz"
dir="$work/tar/$lin"
check "the Linux agent is an executable x86-64 ELF file" bash -c "
  [ -x '$dir/cvagent' ] && [ \"\$(head -c 4 '$dir/cvagent' | od -An -tx1 | tr -d ' ')\" = 7f454c46 ] &&
  [ \"\$(od -An -tx1 -j 18 -N 2 '$dir/cvagent' | tr -d ' ')\" = 3e00 ]"
check "the Linux sample is the agent's sample" cmp "$dir/cvagent.cfg.sample" config/cvagent.cfg.sample

unit="$dir/cvagent.service"
for line in 'ExecStart=/opt/cvagent/cvagent' 'Environment=ProgramData=/var/lib' \
  'StateDirectory=CorvaneAgent' 'WorkingDirectory=/var/lib/CorvaneAgent' 'Restart=on-failure' \
  'RestartPreventExitStatus=2' 'KillMode=mixed' 'WantedBy=multi-user.target'; do
  check "the unit sets $line" grep -qx "$line" "$unit"
done
check "the unit has its three sections" bash -c "
  [ \"\$(grep -x '\[[A-Za-z]*\]' '$unit' | tr '\n' ' ')\" = '[Unit] [Service] [Install] ' ]"
if command -v systemd-analyze >/dev/null; then
  sed "s|/opt/cvagent/cvagent|$dir/cvagent|" "$unit" > "$work/cvagent.service"
  check "systemd accepts the unit" bash -c "
    out=\$(systemd-analyze verify '$work/cvagent.service' 2>&1) &&
    ! grep -q 'cvagent.service' <<<\"\$out\""
fi

# The agent's own loader: with the sample beside it the agent loads the configuration and
# goes on to the service command (not supported on Linux); with a required key missing it
# stops with status 2 and says which.
cp "$dir/cvagent.cfg.sample" "$dir/cvagent.cfg"
check "the packaged agent loads the sample configuration" bash -c "
  out=\$(cd '$work' && ProgramData='$work/data' timeout 20 '$dir/cvagent' install 2>&1); rc=\$?
  [ \$rc = 0 ] && grep -q 'Error: Windows services are not supported on this platform' <<<\"\$out\""
grep -v '^API_KEY=' "$dir/cvagent.cfg.sample" > "$dir/cvagent.cfg"
check "the packaged agent refuses a configuration without API_KEY" bash -c "
  out=\$(cd '$work' && ProgramData='$work/data' timeout 20 '$dir/cvagent' 2>&1); rc=\$?
  [ \$rc = 2 ] && [ \"\$out\" = 'API_KEY is not set in $dir/cvagent.cfg' ]"

# --- Debian package and MSI
. tests/package/deb_checks.sh
. tests/package/msi_checks.sh

echo "packages: $passed passed, $failed failed"
[ "$failed" = 0 ]
