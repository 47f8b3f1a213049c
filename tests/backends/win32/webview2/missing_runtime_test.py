#!/usr/bin/env python3
"""The shipped Windows shell under wine, which has no WebView2 Runtime: the start ends with status 101 after the
launch line, with one report that the runtime is missing; without WebView2Loader.dll beside it, with one report that
the DLL is missing. Started as from the desktop (no standard handle at all), too, no dialog waits for a click.

    missing_runtime_test.py ERVO-STUDIO.exe WINE-RUN DESKTOP-START.exe
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SHELL, WINE_RUN, DESKTOP_START = sys.argv[1:4]
LAUNCH = '[bench] {"phase":"launch","url":"https://studio.example/studio"}'
SETUP_FAILED = "Failed to setup app: error encountered during setup hook: "


def run(executable):
    # Standard error is a pipe: a box would wait for a click that never comes, and the run would time out.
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


    def test_started_from_the_desktop_it_shows_no_dialog_and_ends_with_101(self):
        # No standard handle at all, as from Explorer or a shortcut: the report reaches nobody, yet no box may wait
        # for a click. The launcher reports any dialog window of the shell ("shown") before the exit status.
        launcher = subprocess.run([WINE_RUN, DESKTOP_START, SHELL], input="close\n", capture_output=True, text=True,
                                  timeout=240)
        lines = launcher.stdout.splitlines()
        self.assertNotIn("shown", lines, lines)
        self.assertEqual(lines[-1:], ["exit: 101"], lines)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
