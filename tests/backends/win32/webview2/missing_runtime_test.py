#!/usr/bin/env python3
"""The shipped Windows shell under wine, which has no WebView2 Runtime: the start ends with status 101 after the
launch line, with one report that the runtime is missing; without WebView2Loader.dll beside it, with one report that
the DLL is missing.

    missing_runtime_test.py ERVO-STUDIO.exe WINE-RUN
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SHELL, WINE_RUN = sys.argv[1], sys.argv[2]
LAUNCH = '[bench] {"phase":"launch","url":"https://studio.example/studio"}'
SETUP_FAILED = "Failed to setup app: error encountered during setup hook: "


def run(executable):
    result = subprocess.run([WINE_RUN, executable], capture_output=True, text=True, timeout=240)
    errors = [line for line in result.stderr.splitlines() if line.startswith(SETUP_FAILED)]
    return result, errors


class MissingRuntime(unittest.TestCase):
    def test_the_real_loader_finds_no_runtime_and_the_start_fails_with_101(self):
        result, errors = run(SHELL)
        self.assertEqual(result.returncode, 101, result.stderr)
        self.assertEqual(result.stdout.splitlines()[:1], [LAUNCH])
        self.assertEqual(len(errors), 1, result.stderr)
        self.assertIn("the WebView2 Runtime is missing", errors[0])

    def test_without_the_loader_dll_the_start_fails_with_101_and_says_so(self):
        folder = tempfile.mkdtemp(prefix="ervo-no-loader-")
        try:
            alone = os.path.join(folder, os.path.basename(SHELL))
            shutil.copy(SHELL, alone)
            result, errors = run(alone)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(result.returncode, 101, result.stderr)
        self.assertEqual(len(errors), 1, result.stderr)
        self.assertIn("WebView2Loader.dll is missing beside the executable", errors[0])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
