#!/usr/bin/env python3
"""Checks the include rules of the shell's sources: every include points to the same floor or one below.

Floors, bottom up (README "Architecture"):
  os  <-  core  <-  framework/bridge  <-  config  <-  framework  <-  backends, commands  <-  update  <-  main, release
Folders on one floor do not include each other, and one backend never includes another. System and toolkit headers
(POSIX, Win32, GTK, WebKit, WebView2) are included only under src/os/ and src/backends/.

Usage: check_floors.py [ROOT]   (ROOT: the repository, by default the one holding this script)
Prints one line per broken rule and exits 1 when there is one, else prints a summary and exits 0.
"""

import pathlib
import re
import sys

# (folder under the root, floor name, rank); the longest matching folder names a file's floor.
FLOORS = [
    ("src/os", "os", 0),
    ("src/core", "core", 1),
    ("src/framework/bridge", "framework/bridge", 2),
    ("config", "config", 3),
    ("src/framework", "framework", 4),
    ("src/backends", "backends", 5),
    ("src/commands", "commands", 5),
    ("src/update", "update", 6),
    ("src/main", "main", 7),
    ("src/release", "release", 7),
]
# Quoted includes are written from src/ ("core/...") or, for config/, from the root.
INCLUDE_ROOTS = ["src", "."]
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".inc", ".in"}
QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ANGLED = re.compile(r"^\s*#\s*include\s+<([^>]+)>")
# Headers of the operating systems and toolkits, allowed only where the system calls live.
SYSTEM_HEADER = re.compile(
    r"^(windows|winhttp|shlobj|shellapi|shlwapi|objbase|bcrypt|wincrypt|winerror|winnls|unistd|fcntl|spawn|pthread|"
    r"signal|poll|termios|dlfcn|dirent|pwd|WebView2|WebView2EnvironmentOptions)\.h$"
    r"|^(sys|linux|gtk|gdk|glib|gio|webkit2|webkit|jsc|JavaScriptCore)/"
)
SYSTEM_FOLDERS = ("src/os", "src/backends")


def floor_of(relative):
    best = None
    for folder, name, rank in FLOORS:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, name, rank)
    return best


def backend_of(relative):
    parts = relative.split("/")
    return parts[2] if len(parts) > 3 and parts[:2] == ["src", "backends"] else None


def resolve(root, including, target):
    """The include's path relative to the root, or None when it names no file of the tree (a system header)."""
    candidates = [including.parent / target] + [root / base / target for base in INCLUDE_ROOTS]
    for candidate in candidates:
        if candidate.is_file():
            return candidate.resolve().relative_to(root.resolve()).as_posix()
    # Generated files (the build writes them) are named by their folder.
    for base in INCLUDE_ROOTS:
        relative = (pathlib.PurePosixPath(base) / target).as_posix().removeprefix("./")
        if floor_of(relative):
            return relative
    return None


def check(root):
    problems = []
    checked = 0
    for folder, _, _ in FLOORS:
        for path in sorted((root / folder).rglob("*")):
            if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
                continue
            relative = path.relative_to(root).as_posix()
            own = floor_of(relative)
            if own[0] != folder:
                continue  # counted under its own, deeper folder
            checked += 1
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                angled = ANGLED.match(line)
                if angled and SYSTEM_HEADER.search(angled.group(1)) and not relative.startswith(SYSTEM_FOLDERS):
                    problems.append(f"{relative}:{number}: <{angled.group(1)}> is a system header, "
                                    "included only under src/os/ and src/backends/")
                quoted = QUOTED.match(line)
                if not quoted:
                    continue
                target = resolve(root, path, quoted.group(1))
                other = floor_of(target) if target else None
                if other is None:
                    continue
                if other[1] == own[1]:
                    mine, theirs = backend_of(relative), backend_of(target)
                    if mine and theirs and mine != theirs:
                        problems.append(f'{relative}:{number}: backend {mine} includes "{quoted.group(1)}" '
                                        f"of backend {theirs}")
                    continue
                if other[2] >= own[2]:
                    where = "the same floor" if other[2] == own[2] else "a floor above"
                    problems.append(f'{relative}:{number}: {own[1]} includes "{quoted.group(1)}" '
                                    f"of {other[1]}, {where}")
    return checked, problems


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    checked, problems = check(root)
    for problem in problems:
        print(problem)
    if checked == 0:
        print(f"no sources under {root}")
        return 1
    if problems:
        print(f"{len(problems)} include(s) break the floors")
        return 1
    print(f"{checked} files keep to the floors")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
