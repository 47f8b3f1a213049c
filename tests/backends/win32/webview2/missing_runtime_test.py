#!/usr/bin/env python3
"""The shipped Windows shell under wine, which has no WebView2 Runtime: the start ends with status 101 after the
launch line, with one report that the runtime is missing; without WebView2Loader.dll beside it, with one report that
the DLL is missing. With standard error redirected nothing waits for a click; started as from the desktop (no
standard handle at all) the report is shown in a message box titled with the product name, screenshot in SCREENSHOT.

    missing_runtime_test.py ERVO-STUDIO.exe WINE-RUN DESKTOP-START.exe SCREENSHOT.png
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SHELL, WINE_RUN, DESKTOP_START, SCREENSHOT = sys.argv[1:5]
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


    def test_started_from_the_desktop_the_report_is_shown_in_a_box_titled_with_the_product_name(self):
        launcher = subprocess.Popen([WINE_RUN, DESKTOP_START, SHELL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        try:
            lines = []
            for line in launcher.stdout:
                lines.append(line.rstrip("\n"))
                if line.startswith(("shown", "exit:", "timeout", "cannot start")):
                    break
            self.assertEqual(lines[-1:], ["shown"], lines)
            if os.path.exists(SCREENSHOT):
                os.remove(SCREENSHOT)
            subprocess.run(["import", "-window", "root", SCREENSHOT], check=True, timeout=60)
            launcher.stdin.write("close\n")
            launcher.stdin.flush()
            lines += [line.rstrip("\n") for line in launcher.stdout]
        finally:
            launcher.kill()
            launcher.wait()
        self.assertIn("box-title: ERVO Studio", lines)
        text = next((line for line in lines if line.startswith("box-text: ")), "")
        self.assertTrue(text.startswith("box-text: " + SETUP_FAILED), lines)
        self.assertIn("the WebView2 Runtime is missing", text)
        self.assertIn("Install the Microsoft Edge WebView2 Runtime", text)
        self.assertEqual(lines[-1], "exit: 101", lines)
        self.assertGreater(os.path.getsize(SCREENSHOT), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
