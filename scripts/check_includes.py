#!/usr/bin/env python3
"""Fails when a folder of src/ includes a header of a layer above it.

Every `#include "folder/..."` in src/ is checked against the table below: a
file may include its own folder and the folders its row lists, nothing else.
Prints file:line, the include and the rule it breaks; exits 1 if there is any.
Usage: scripts/check_includes.py [SRC_DIR]   (default: src/ of this tree)
"""
import pathlib
import re
import sys

# Who may include whom. A folder not in the table is an error of its own, so
# that a new folder gets its place in the layering before it gets code.
# A future server and cmd/server sit beside client and cmd/client.
ALLOWED = {
    "base": [],
    "net": ["base"],
    "obfs4/elligator": ["base", "net"],
    "obfs4": ["base", "net", "obfs4/elligator"],
    "kcp": ["base", "net"],
    "hop": ["base", "net"],
    "socks5": ["base", "net"],
    "bridge": ["base", "net", "obfs4", "obfs4/elligator", "kcp"],
    "pt": ["base", "net", "obfs4", "obfs4/elligator"],
    "client": ["base", "net", "obfs4", "obfs4/elligator", "kcp", "hop", "socks5", "bridge", "pt"],
    "server": ["base", "net", "obfs4", "obfs4/elligator", "kcp", "hop", "socks5", "bridge"],
    "cmd/client": ["base", "net", "obfs4", "obfs4/elligator", "kcp", "hop", "socks5", "bridge", "pt", "client"],
    "cmd/server": ["base", "net", "obfs4", "obfs4/elligator", "kcp", "hop", "socks5", "bridge", "server"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path: str):
    """The table's folder that holds `path` (the longest that matches)."""
    best = None
    for folder in ALLOWED:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    bad = 0
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cc") or not file.is_file():
            continue
        rel = file.relative_to(src).as_posix()
        own = folder_of(rel)
        if own is None:
            print(f"src/{rel}: its folder has no row in the table of {sys.argv[0]}")
            bad += 1
            continue
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue
            target = folder_of(m.group(1))
            if target is None or target == own or target in ALLOWED[own]:
                continue
            may = ", ".join(ALLOWED[own]) or "nothing"
            print(f'src/{rel}:{number}: includes "{m.group(1)}": {own} may include {may}, not {target}')
            bad += 1
    if bad:
        print(f"{bad} include(s) against the layering")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
