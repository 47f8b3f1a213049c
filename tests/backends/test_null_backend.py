#!/usr/bin/env python3
"""Configures the shell with the null backend of tests/support/null_backend/ and builds its portable parts: a
backend is its folder, so a build with one that brings no toolkit and names nothing outside itself must configure
and compile everything but the executables (which would need its entry functions).

Usage: test_null_backend.py SOURCE_DIR BUILD_DIR  (BUILD_DIR is made afresh; a compiler launcher such as ccache is
taken from the environment, CMAKE_CXX_COMPILER_LAUNCHER, as CMake takes it)
"""

import os
import shutil
import subprocess
import sys
import unittest

SOURCE_DIR = ""
BUILD_DIR = ""
# The libraries the shell's executables link apart from the backend: the whole portable part of the shell.
PORTABLE_TARGETS = ["ervo_shell", "ervo_update_helper"]


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    return result.returncode, result.stdout


class NullBackend(unittest.TestCase):
    def test_configures_without_a_toolkit_and_builds_the_portable_parts(self):
        shutil.rmtree(BUILD_DIR, ignore_errors=True)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        code, output = run(["cmake", "-S", SOURCE_DIR, "-B", BUILD_DIR, *generator, "-DCMAKE_BUILD_TYPE=Debug",
                            "-DERVO_BACKEND=null",
                            "-DERVO_BACKEND_DIR=" + os.path.join(SOURCE_DIR, "tests", "support", "null_backend"),
                            "-DERVO_BUILD_TESTS=OFF", "-DERVO_BUILD_BENCH=OFF", "-DERVO_WARNINGS_AS_ERRORS=ON"])
        self.assertEqual(code, 0, "configure failed:\n" + output)
        # Nothing of the GTK backend's toolkit was looked for.
        self.assertNotIn("gtk+-3.0", output)
        self.assertNotIn("webkit2gtk", output)
        code, output = run(["cmake", "--build", BUILD_DIR, "--target", *PORTABLE_TARGETS, "-j", "2"])
        self.assertEqual(code, 0, "build failed:\n" + output[-20000:])


if __name__ == "__main__":
    SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
