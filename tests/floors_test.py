#!/usr/bin/env python3
"""Fails when a file in src/<lib>/ includes a header of a library on a higher floor, or of a
sibling on its own floor. The floors are read from CV_FLOORS in CMakeLists.txt, bottom floor
first; names joined by "|" share a floor; common lies under every floor.

Usage: floors_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)


def read_floors(cmakelists):
    text = cmakelists.read_text(encoding="utf-8")
    # Drop comments, then take the words of set(CV_FLOORS ...), which may span lines.
    text = re.sub(r"#[^\n]*", "", text)
    m = re.search(r"\bset\(\s*CV_FLOORS\s+([^)]*)\)", text)
    if not m:
        raise SystemExit(f"{cmakelists}: no set(CV_FLOORS ...) found")
    floors = {"common": -1}
    for level, word in enumerate(re.findall(r'"[^"]*"|[^\s"]+', m.group(1))):
        for name in word.strip('"').split("|"):
            if name in floors:
                raise SystemExit(f"{cmakelists}: {name} stands on two floors")
            floors[name] = level
    return floors


def check(src, floors):
    faults = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        lib = folder.name
        if lib not in floors:
            faults.append(f"src/{lib}/ is a library folder that CV_FLOORS does not name")
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".inc"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for m in INCLUDE.finditer(text):
                name = m.group(1)
                if name.startswith("."):
                    # A relative include names the folder it lands in.
                    landed = (path.parent / name).resolve()
                    if src not in landed.parents:
                        continue
                    name = landed.relative_to(src).as_posix()
                target = name.split("/")[0]
                if "/" not in name or target not in floors or target == lib:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                where = f"{path.relative_to(src.parent)}:{line}"
                if floors[target] > floors[lib]:
                    faults.append(f"{where}: {lib} includes {m.group(1)} from a higher floor")
                elif floors[target] == floors[lib]:
                    faults.append(f"{where}: {lib} includes {m.group(1)} from its own floor")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    floors = read_floors(root / "CMakeLists.txt")
    faults = check(root / "src", floors)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) break the floors of CV_FLOORS in CMakeLists.txt")
        return 1
    levels = sorted(set(floors.values()))
    order = [" | ".join(n for n in floors if floors[n] == lv) for lv in levels]
    print("every include goes down the floors: " + " < ".join(order))
    return 0


if __name__ == "__main__":
    sys.exit(main())
