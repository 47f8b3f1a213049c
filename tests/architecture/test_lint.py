#!/usr/bin/env python3
"""scripts/lint.py on small git checkouts with the repository's .clang-format and .clang-tidy: a clang-format
difference anywhere fails, a clang-tidy finding fails in a changed file and not in an unchanged one."""

import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
LINT = REPOSITORY / "scripts" / "lint.py"
FORMATTED = "namespace {\nint twice(int value) { return value * 2; }\n}  // namespace\n"
UNFORMATTED = "namespace {\nint   twice( int value ){return value*2;}\n}  // namespace\n"
# modernize-use-nullptr: a finding of a check the tree keeps.
FINDING = "namespace {\nint* nothing() {\n  int* none = 0;\n  return none;\n}\n}  // namespace\n"
COMPILER = next((shutil.which(name) for name in ("clang++-19", "clang++")), "c++")


def git(root, *args):
    subprocess.run(["git", "-C", str(root), *args], check=True, capture_output=True)


class Checkout:
    """A git checkout holding the repository's style files and `files`, committed once."""

    def __init__(self, files):
        self.folder = tempfile.TemporaryDirectory(prefix="ervo-lint-")
        self.root = pathlib.Path(self.folder.name)
        shutil.copy(REPOSITORY / ".clang-format", self.root)
        shutil.copy(REPOSITORY / ".clang-tidy", self.root)
        self.write(files)
        git(self.root, "init", "-q", "-b", "main")
        git(self.root, "add", "-A")
        git(self.root, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "first")

    def write(self, files):
        for name, text in files.items():
            (self.root / name).parent.mkdir(parents=True, exist_ok=True)
            (self.root / name).write_text(text)

    def commit(self, message):
        git(self.root, "add", "-A")
        git(self.root, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", message)

    def compile_database(self):
        build = self.root / "build"
        build.mkdir(exist_ok=True)
        entries = [{"directory": str(self.root), "file": str(path), "command": f"{COMPILER} -std=c++20 -c {path}"}
                   for path in sorted((self.root / "src").rglob("*.cpp"))]
        (build / "compile_commands.json").write_text(json.dumps(entries))
        return build

    def lint(self, *args):
        done = subprocess.run([sys.executable, str(LINT), *args, "--root", str(self.root)], capture_output=True,
                              text=True, timeout=300)
        return done.returncode, done.stdout

    def tidy(self, *args):
        return self.lint("tidy", "--build", str(self.compile_database()), *args)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.folder.cleanup()


class Format(unittest.TestCase):
    def test_formatted_sources_pass(self):
        with Checkout({"src/core/a.cpp": FORMATTED, "tests/a_test.cpp": FORMATTED}) as checkout:
            code, output = checkout.lint("format")
            self.assertEqual(code, 0, output)
            self.assertIn("2 files as clang-format writes them", output)

    def test_a_difference_in_any_file_fails_naming_it(self):
        with Checkout({"src/core/a.cpp": FORMATTED, "tests/a_test.cpp": UNFORMATTED}) as checkout:
            code, output = checkout.lint("format")
            self.assertEqual(code, 1, output)
            self.assertIn("tests/a_test.cpp: not as clang-format writes it", output)
            self.assertNotIn("src/core/a.cpp", output)


class Tidy(unittest.TestCase):
    def test_a_finding_in_a_changed_file_fails(self):
        with Checkout({"src/core/a.cpp": FORMATTED}) as checkout:
            checkout.write({"src/core/b.cpp": FINDING})
            checkout.commit("b")
            code, output = checkout.tidy()
            self.assertEqual(code, 1, output)
            self.assertIn("src/core/b.cpp:3:", output)
            self.assertIn("[modernize-use-nullptr]", output)

    def test_uncommitted_changes_count_too(self):
        with Checkout({"src/core/a.cpp": FORMATTED}) as checkout:
            checkout.write({"src/core/a.cpp": FINDING})
            code, output = checkout.tidy("--base", "HEAD")
            self.assertEqual(code, 1, output)
            self.assertIn("src/core/a.cpp:3:", output)

    def test_a_finding_in_an_unchanged_file_does_not_count(self):
        with Checkout({"src/core/old.cpp": FINDING}) as checkout:
            checkout.write({"src/core/a.cpp": FORMATTED})
            checkout.commit("a")
            code, output = checkout.tidy()
            self.assertEqual(code, 0, output)
            self.assertIn("1 file(s) changed since", output)
            self.assertIn("1 checked by clang-tidy, no findings", output)


if __name__ == "__main__":
    unittest.main()
