#!/usr/bin/env bash
# Builds the MSI from a folder that holds cvagent.exe, cvagent.cfg.sample and ADMIN-GUIDE.md:
#   build.sh <folder> <version> <output.msi>
# The installer's own steps (cvsetup.dll) are compiled into the folder first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(cd "$1" && pwd)
version="$2"
out=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")

x86_64-w64-mingw32-g++ -std=c++17 -O2 -Wall -Wextra -Werror -shared -static -s \
  -o "$dir/cvsetup.dll" "$here/setup_actions.cpp" -lmsi -ladvapi32
cp "$here/cvagent.wxs" "$dir/"
# wixl takes sources relative to the descriptor's folder; its warnings are GLib noise.
(cd "$dir" && wixl -a x64 -D Version="$version" -D SourceDir=. -o "$out" cvagent.wxs \
  2> "$dir/wixl.log") || { cat "$dir/wixl.log" >&2; exit 1; }
# wixl drops Execute="rollback": make the configuration's rollback step one again
# (1 DLL + 256 rollback + 1024 in the script + 2048 as the system account).
msibuild "$out" -q "UPDATE CustomAction SET Type=3329 WHERE Action='CvRemoveConfig'"
# A rebuild of the same version replaces the installed one instead of going in beside it
# (512: the upper bound counts too; 1: the features carry over). Attributes is part of the
# row's key, so the row is replaced.
code=$(sed -n 's/.*UpgradeCode="\([^"]*\)".*/\1/p' "$here/cvagent.wxs")
msibuild "$out" -q "DELETE FROM Upgrade WHERE ActionProperty='WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO Upgrade (UpgradeCode, VersionMax, Attributes, ActionProperty) VALUES ('{$code}', '$version', 513, 'WIX_UPGRADE_DETECTED')"
