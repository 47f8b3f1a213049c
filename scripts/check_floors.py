#!/usr/bin/env python3
"""Checks the include rules of the shell's sources: every include points to the same floor or one below.

Floors, bottom up (README "Architecture"):
  os  <-  core  <-  bridge  <-  config  <-  framework  <-  backends, commands  <-  update  <-  main, release,
  packaging
Folders on one floor do not include each other, and one backend never includes another. Within os, posix/ and
linux/ never include a Win32 header of windows/ (its portable rules they may), windows/ never includes posix/ or
linux/, and posix/ never includes linux/. Headers of the project are written in quotes. System and toolkit headers
(anything in angle brackets but the C++ standard library and the libraries the shell is built with) are included only under
src/os/, src/backends/ and packaging/, directly or through a project header that includes one. No source includes
from tests/, fuzz/ or bench/, and every C, C++ and Objective-C file outside those folders belongs to a floor.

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
    ("src/bridge", "bridge", 2),
    ("src/config", "config", 3),
    ("src/framework", "framework", 4),
    ("src/backends", "backends", 5),
    ("src/commands", "commands", 5),
    ("src/update", "update", 6),
    ("src/main", "main", 7),
    ("src/release", "release", 7),
    ("packaging", "packaging", 7),
]
# Folders of the tests, fuzzers and benchmarks: their sources may include anything, the floors never include them.
TEST_FOLDERS = ("tests", "fuzz", "bench")
# Folders never read: the build trees and version control.
SKIPPED_FOLDERS = ("build", ".git")
# Quoted includes are written from src/ ("core/...", "config/..."); the root is searched too, so that an include
# of the tests ("tests/...") is seen.
INCLUDE_ROOTS = ["src", "."]
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".m", ".mm", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*(?:include|import|include_next)\s*([<"])([^">]+)[">]')
# The C++ standard library, and the libraries the shell is built with (README "Architecture"), are not system
# headers.
STANDARD_HEADERS = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes climits
clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp csignal cstdarg cstddef cstdint
cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution expected filesystem format
forward_list fstream functional future generator initializer_list iomanip ios iosfwd iostream istream iterator latch
limits list locale map mdspan memory memory_resource mutex new numbers numeric optional ostream print queue random
ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span spanstream sstream stack
stacktrace stdexcept stdfloat stop_token streambuf string string_view strstream syncstream system_error thread tuple
type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
""".split())
LIBRARY_HEADERS = re.compile(r"^(nlohmann|gtest|gmock|sodium|brotli|curl)/|^(sodium|zip|zipconf|pcre2|zlib|zstd)\.h$")
SYSTEM_FOLDERS = ("src/os/", "src/backends/", "packaging/")
# Within os: the folders whose files must not include a given folder's files (for windows/, only its Win32 headers).
OS_FOLDERS_APART = {
    "src/os/posix": ("src/os/linux", "src/os/windows"),
    "src/os/linux": ("src/os/windows",),
    "src/os/windows": ("src/os/posix", "src/os/linux"),
}


def floor_of(relative):
    best = None
    for folder, name, rank in FLOORS:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, name, rank)
    return best


def in_folder(relative, folder):
    return relative == folder or relative.startswith(folder + "/")


def backend_of(relative):
    parts = relative.split("/")
    return parts[2] if len(parts) > 3 and parts[:2] == ["src", "backends"] else None


def is_source(name):
    return name.removesuffix(".in").endswith(SOURCE_SUFFIXES)


def is_system_header(name):
    return name not in STANDARD_HEADERS and not LIBRARY_HEADERS.search(name)


def resolve(root, including, target, quoted):
    """The include's path relative to the root, or None when it names no file of the tree (a system header).
    Quotes look beside the including file first; both forms then look in the include roots."""
    candidates = ([including.parent / target] if quoted else []) + [root / base / target for base in INCLUDE_ROOTS]
    for candidate in candidates:
        if candidate.is_file():
            return candidate.resolve().relative_to(root.resolve()).as_posix()
    # Generated files (the build writes them) are named by their folder.
    if quoted:
        for base in INCLUDE_ROOTS:
            relative = (pathlib.PurePosixPath(base) / target).as_posix().removeprefix("./")
            if floor_of(relative):
                return relative
    return None


def sources(root):
    """Every C, C++ and Objective-C file of the tree outside the build trees, relative to the root."""
    found = []
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root).as_posix()
        top = relative.split("/", 1)[0]
        if top in SKIPPED_FOLDERS or top.startswith(".") or not path.is_file() or not is_source(path.name):
            continue
        found.append(relative)
    return found


def includes_of(root, relative):
    """(line number, quoted, name, resolved path or None) of each include of a file."""
    path = root / relative
    found = []
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            quoted = match.group(1) == '"'
            found.append((number, quoted, match.group(2), resolve(root, path, match.group(2), quoted)))
    return found


def system_bound(root, files):
    """The project files that include a system header, directly or through another project file: {path: header}."""
    bound = {}
    includes = {relative: includes_of(root, relative) for relative in files}
    changed = True
    while changed:
        changed = False
        for relative, found in includes.items():
            if relative in bound:
                continue
            for _, _, name, target in found:
                reason = None
                if target is None and is_system_header(name):
                    reason = "<%s>" % name
                elif target in bound:
                    reason = bound[target]
                if reason:
                    bound[relative] = reason
                    changed = True
                    break
    return bound


def check_include(relative, own, number, quoted, name, target, bound):
    """The broken rules of one include, as lines."""
    where = f"{relative}:{number}: "
    shown = f'"{name}"' if quoted else f"<{name}>"
    system_allowed = relative.startswith(SYSTEM_FOLDERS)
    if target is None:
        if not quoted and is_system_header(name) and not system_allowed:
            return [f"{where}<{name}> is a system header, included only under " + ", ".join(SYSTEM_FOLDERS)]
        return []
    problems = []
    if not quoted:
        problems.append(f"{where}{shown} is a header of the project, written in quotes")
    if target.split("/", 1)[0] in TEST_FOLDERS:
        return problems + [f"{where}{own[1]} includes {shown} from {target.split('/', 1)[0]}/"]
    other = floor_of(target)
    if other is None:
        return problems
    if target in bound and not system_allowed:
        problems.append(f"{where}{shown} brings the system header {bound[target]} into {own[1]}")
    for folder, apart in OS_FOLDERS_APART.items():
        for kept_out in apart:
            if in_folder(relative, folder) and in_folder(target, kept_out):
                if kept_out == "src/os/windows" and target not in bound:
                    continue  # the portable Windows rules build everywhere
                problems.append(f"{where}{folder.removeprefix('src/')} includes {shown} of "
                                f"{kept_out.removeprefix('src/')}")
    if other[1] == own[1]:
        mine, theirs = backend_of(relative), backend_of(target)
        if mine and theirs and mine != theirs:
            problems.append(f"{where}backend {mine} includes {shown} of backend {theirs}")
        return problems
    if other[2] >= own[2]:
        level = "the same floor" if other[2] == own[2] else "a floor above"
        problems.append(f"{where}{own[1]} includes {shown} of {other[1]}, {level}")
    return problems


def check(root):
    problems = []
    files = sources(root)
    floored = [relative for relative in files if floor_of(relative)]
    for relative in files:
        if not floor_of(relative) and relative.split("/", 1)[0] not in TEST_FOLDERS:
            problems.append(f"{relative}: a source outside the floors (its folder belongs in check_floors.py's "
                            "FLOORS and README \"Architecture\")")
    bound = system_bound(root, floored)
    for relative in floored:
        own = floor_of(relative)
        for number, quoted, name, target in includes_of(root, relative):
            problems += check_include(relative, own, number, quoted, name, target, bound)
    return len(floored), problems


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
