#!/usr/bin/env python3
"""Format and lint, as scripts/test.sh runs them.

  lint.py format [--root ROOT]
      clang-format (the repository's .clang-format) over every C, C++ and Objective-C file that git knows, but the
      generated tables (*.inc): each file that it would change is named, and the run fails.
  lint.py tidy [--root ROOT] [--build BUILD] [--base REF] [--jobs N]
      clang-tidy (the repository's .clang-tidy) over the changed C++ files of src/ and packaging/ that the
      build BUILD compiles (its compile_commands.json; default build/release); a changed header is checked through
      the source file of its name. Only findings in the changed files count, each one fails the run.

The changed files are those that differ from the base, in commits, in the working tree or untracked. The base is
REF, else $ERVO_LINT_BASE, else the merge base of HEAD with the branch it lands on (origin/main, else main) when HEAD
has commits of its own, else HEAD^: on a fresh clone of main, the last landed commit's own changes.
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

SOURCES = ("*.c", "*.cc", "*.cpp", "*.h", "*.hpp", "*.mm")
LINTED_FOLDERS = ("src/", "packaging/")
FORMATTER = "clang-format"
# clang-tidy of a release that reads the C++23 the build is written in (GCC 12's <expected> needs it).
TIDY_PROGRAMS = ("clang-tidy-19", "clang-tidy")
FINDING = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): (.*)$")


def git(root, *args):
    done = subprocess.run(["git", "-C", str(root), *args], capture_output=True, text=True)
    return done.stdout.splitlines() if done.returncode == 0 else None


def format_check(root):
    files = git(root, "ls-files", "--", *SOURCES)
    if files is None:
        print(f"lint: {root} is not a git checkout")
        return 1
    files = [name for name in files if (root / name).is_file()]

    def differs(name):
        done = subprocess.run([FORMATTER, "--dry-run", "--Werror", name], cwd=root, capture_output=True, text=True)
        return name if done.returncode != 0 else None

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        unformatted = [name for name in pool.map(differs, files) if name]
    for name in unformatted:
        print(f"{name}: not as clang-format writes it (clang-format -i {name})")
    if unformatted:
        print(f"lint: {len(unformatted)} of {len(files)} files differ from clang-format")
        return 1
    print(f"lint: {len(files)} files as clang-format writes them")
    return 0


def lint_base(root, given):
    if given:
        return given
    if os.environ.get("ERVO_LINT_BASE"):
        return os.environ["ERVO_LINT_BASE"]
    for branch in ("origin/main", "main"):
        base = git(root, "merge-base", "HEAD", branch)
        if base and base[0] != (git(root, "rev-parse", "HEAD") or [""])[0]:
            return base[0]
    return "HEAD^" if git(root, "rev-parse", "--verify", "--quiet", "HEAD^") else None


def changed_files(root, base):
    changed = set(git(root, "ls-files", "--others", "--exclude-standard") or [])
    if base:
        listed = git(root, "diff", "--name-only", "--diff-filter=d", base, "--")
        if listed is None:
            return None
        changed.update(listed)
    return sorted(name for name in changed if name.startswith(LINTED_FOLDERS) and (root / name).is_file()
                  and pathlib.PurePosixPath(name).match("*.*") and name.endswith(tuple(s[1:] for s in SOURCES)))


def tidy_check(root, build, base_ref, jobs):
    database = build / "compile_commands.json"
    if not database.is_file():
        print(f"lint: {database} is missing; configure the build first")
        return 1
    tidy = next((shutil.which(name) for name in TIDY_PROGRAMS if shutil.which(name)), None)
    if tidy is None:
        print("lint: clang-tidy is not installed (scripts/setup.sh installs it)")
        return 1
    base = lint_base(root, base_ref)
    changed = changed_files(root, base)
    if changed is None:
        print(f"lint: cannot compare with {base}")
        return 1
    compiled = {pathlib.Path(entry["file"]).resolve() for entry in json.loads(database.read_text())}
    units = set()
    for name in changed:
        path = (root / name).resolve()
        for candidate in [path] + [path.with_suffix(s) for s in (".cpp", ".cc", ".c", ".mm")]:
            if candidate in compiled:
                units.add(candidate)
                break
    wanted = {(root / name).resolve() for name in changed}

    def findings_of(unit):
        done = subprocess.run([tidy, "-p", str(build), "--quiet", "--extra-arg=-Wno-unknown-warning-option",
                               str(unit)], cwd=root, capture_output=True, text=True)
        found = []
        for line in done.stdout.splitlines():
            match = FINDING.match(line)
            if match and pathlib.Path(match.group(1)).resolve() in wanted:
                found.append(line)
        return found

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        findings = sorted(set(sum(pool.map(findings_of, sorted(units)), [])))
    for line in findings:
        print(line.replace(str(root.resolve()) + "/", ""))
    since = f"since {base}" if base else "(no base)"
    if findings:
        print(f"lint: {len(findings)} clang-tidy finding(s) in the files changed {since}")
        return 1
    print(f"lint: {len(changed)} file(s) changed {since}, {len(units)} checked by clang-tidy, no findings")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="format and lint the sources")
    parser.add_argument("what", choices=["format", "tidy"])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--build", type=pathlib.Path)
    parser.add_argument("--base")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args(argv[1:])
    root = args.root.resolve()
    if args.what == "format":
        return format_check(root)
    return tidy_check(root, (args.build or root / "build" / "release").resolve(), args.base, max(1, args.jobs))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
