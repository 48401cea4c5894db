#!/usr/bin/env bash
# Makes the packages administrators install, from the build folders (the agent is brought
# up to date first), into $PACKAGE_DIR (default $BUILD_ROOT/dist):
#   cvagent-<version>-windows-x64.zip      cvagent.exe, cvagent.cfg.sample, ADMIN-GUIDE.md
#   cvagent-<version>-linux-x86_64.tar.gz  cvagent, cvagent.cfg.sample, cvagent.service,
#                                          INSTALL.md
#   cvagent-<version>-x64.msi              the Windows installer (wixl, from msitools)
#   cvagent_<version>_amd64.deb            the Debian package (dpkg-deb)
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
msi="cvagent-$version-x64.msi"
deb="cvagent_${version}_amd64.deb"
rm -f "$OUT/$win.zip" "$OUT/$lin.tar.gz" "$OUT/$msi" "$OUT/$deb" "$OUT/SHA256SUMS"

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

# --- MSI: the zip's files, and the installer's own steps.
mkdir "$stage/msi"
cp "$stage/$win/cvagent.exe" "$stage/$win/cvagent.cfg.sample" "$stage/$win/ADMIN-GUIDE.md" \
  "$stage/msi/"
bash packaging/windows/msi/build.sh "$stage/msi" "$version" "$OUT/$msi"

# --- Debian package, owned by root.
d="$stage/deb"
install -d -m 0755 "$d/DEBIAN" "$d/usr/lib/cvagent" "$d/usr/bin" "$d/etc/cvagent" "$d/etc/logrotate.d" \
  "$d/lib/systemd/system" "$d/usr/share/doc/cvagent"
install -d -m 0750 "$d/var/log/cvagent"
install -m 0755 "$stage/$lin/cvagent" "$d/usr/lib/cvagent/cvagent"
ln -s ../lib/cvagent/cvagent "$d/usr/bin/cvagent"
# The agent reads its configuration and writes its default log beside its binary.
ln -s /etc/cvagent/cvagent.cfg "$d/usr/lib/cvagent/cvagent.cfg"
ln -s /var/log/cvagent/cvagent.log "$d/usr/lib/cvagent/cvagent.log"
ln -s /usr/bin/7za "$d/usr/lib/cvagent/7za"
install -m 0644 config/cvagent.cfg.sample "$d/etc/cvagent/cvagent.cfg.sample"
install -m 0644 packaging/linux/debian/logrotate "$d/etc/logrotate.d/cvagent"
sed -e 's|/opt/cvagent/cvagent|/usr/lib/cvagent/cvagent|' \
  -e 's|^Documentation=.*|Documentation=file:/usr/share/doc/cvagent/README.Debian|' \
  -e '1,2c # The Corvane backup agent under systemd, from the Debian package cvagent.\
# Configuration: /etc/cvagent/cvagent.cfg (see /usr/share/doc/cvagent/README.Debian).' \
  packaging/linux/cvagent.service > "$d/lib/systemd/system/cvagent.service"
chmod 0644 "$d/lib/systemd/system/cvagent.service"
install -m 0644 packaging/linux/debian/README.Debian packaging/linux/INSTALL.md \
  "$d/usr/share/doc/cvagent/"
install -m 0755 packaging/linux/debian/postinst packaging/linux/debian/prerm \
  packaging/linux/debian/postrm "$d/DEBIAN/"
install -m 0644 packaging/linux/debian/conffiles "$d/DEBIAN/"
size=$(du -sk --exclude=DEBIAN "$d" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" packaging/linux/debian/control \
  > "$d/DEBIAN/control"
chmod 0644 "$d/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz --build "$d" "$OUT/$deb" >/dev/null

(cd "$OUT" && sha256sum "$win.zip" "$lin.tar.gz" "$msi" "$deb" > SHA256SUMS)
echo "Packages in $OUT:"
(cd "$OUT" && cat SHA256SUMS)
