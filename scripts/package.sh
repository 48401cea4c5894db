#!/usr/bin/env bash
# Makes the packages administrators install, from the build folders (the agent is brought
# up to date first), into $PACKAGE_DIR (default $BUILD_ROOT/dist):
#   cvagent-<version>-windows-x64.zip      cvagent.exe, cvagent.cfg.sample, ADMIN-GUIDE.md
#   cvagent-<version>-linux-x86_64.tar.gz  cvagent, cvagent.cfg.sample, cvagent.service,
#                                          INSTALL.md
#   SHA256SUMS                             for sha256sum -c
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="${BUILD_ROOT:-build}"
OUT="${PACKAGE_DIR:-$ROOT/dist}"

version=$(sed -n 's/.*kAgentVersion = "\([^"]*\)".*/\1/p' src/protocol/types.h)
[ -n "$version" ] || { echo "package.sh: no kAgentVersion in src/protocol/types.h" >&2; exit 1; }

# Only the agent itself; the test suites are not needed for a package.
BUILD_ROOT="$ROOT" TARGETS="linux windows" BUILD_TARGETS=cvagent bash scripts/build.sh
for exe in "$ROOT/linux/cvagent" "$ROOT/windows/cvagent.exe"; do
  [ -f "$exe" ] || { echo "package.sh: $exe was not built" >&2; exit 1; }
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$OUT"
win="cvagent-$version-windows-x64"
lin="cvagent-$version-linux-x86_64"
rm -f "$OUT/$win.zip" "$OUT/$lin.tar.gz" "$OUT/SHA256SUMS"

mkdir "$stage/$win" "$stage/$lin"
x86_64-w64-mingw32-strip -o "$stage/$win/cvagent.exe" "$ROOT/windows/cvagent.exe"
cp config/cvagent.cfg.sample "$stage/$win/cvagent.cfg.sample"
cp packaging/windows/ADMIN-GUIDE.md "$stage/$win/ADMIN-GUIDE.md"
strip -o "$stage/$lin/cvagent" "$ROOT/linux/cvagent"
cp config/cvagent.cfg.sample "$stage/$lin/cvagent.cfg.sample"
cp packaging/linux/cvagent.service packaging/linux/INSTALL.md "$stage/$lin/"
chmod 0755 "$stage/$lin/cvagent" "$stage/$win/cvagent.exe"
chmod 0644 "$stage/$lin"/*.sample "$stage/$lin"/*.md "$stage/$lin"/*.service "$stage/$win"/*.sample \
  "$stage/$win"/*.md
# Windows text files get Windows line ends, so Notepad shows them right.
sed -i 's/$/\r/' "$stage/$win/cvagent.cfg.sample" "$stage/$win/ADMIN-GUIDE.md"

# Python's zipfile: no extra package needed, and the entry order is fixed.
python3 - "$stage" "$win" "$OUT/$win.zip" <<'PY'
import os, sys, zipfile
stage, top, out = sys.argv[1:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name in sorted(os.listdir(os.path.join(stage, top))):
        z.write(os.path.join(stage, top, name), f"{top}/{name}")
PY
tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name -czf "$OUT/$lin.tar.gz" "$lin"

(cd "$OUT" && sha256sum "$win.zip" "$lin.tar.gz" > SHA256SUMS)
echo "Packages in $OUT:"
(cd "$OUT" && cat SHA256SUMS)
