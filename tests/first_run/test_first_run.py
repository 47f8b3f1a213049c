#!/usr/bin/env python3
"""The first-run demo as a newcomer meets it: scripts/demo/run-demo.sh on a real build, in its own user, mount and
network namespaces, with its own Xvfb.

  test_first_run.py BUILD_DIR

Checks what the demo promises: the site's page loads, both commands answer null (on the page, in the picture and on
standard output), the login address reaches the stand-in browser, no update line appears; with --update the signed
demo release is checked, downloaded, verified and its installer started. When run as root, the plain demo also runs
as an unprivileged user, the path a newcomer takes.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEMO = os.path.join(REPO, "scripts", "demo", "run-demo.sh")
BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else None
GUARD_SECONDS = 240  # a hang guard only; nothing is asserted about time
ANSWERED = "[bench] demo: bench_report and open_external answered null"
NULL_GREEN = (0x5E, 0xE0, 0x8A)  # the colour the page gives an answer of null


def run_demo(*args, user=None, screenshot=None):
    env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    if screenshot:
        env["ERVO_DEMO_SCREENSHOT"] = screenshot
    command = [DEMO, BUILD_DIR, *args]
    if user:
        command = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", "env", "HOME=/tmp", *command]
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=GUARD_SECONDS)


def shown(result):
    return "\ndemo stdout:\n%s\ndemo stderr:\n%s" % (result.stdout, result.stderr)


def null_green_pixels(png):
    ppm = subprocess.run(["convert", png, "-depth", "8", "ppm:-"], check=True, capture_output=True).stdout
    width, height, rgb = harness.parse_ppm(ppm)
    count = sum(1 for i in range(0, len(rgb), 3)
                if all(abs(rgb[i + c] - NULL_GREEN[c]) < 24 for c in range(3)))
    return width, height, count


class FirstRun(unittest.TestCase):
    def assert_no_update_line(self, result):
        self.assertEqual([line for line in result.stderr.splitlines() if line.startswith("[update]")], [],
                         shown(result))

    def test_demo_shows_both_answers_without_an_update_line(self):
        users = [None] + (["nobody"] if os.geteuid() == 0 else [])
        for user in users:
            with self.subTest(user=user or "the current user"), tempfile.TemporaryDirectory() as scratch:
                os.chmod(scratch, 0o777)
                shot = os.path.join(scratch, "window.png")
                result = run_demo(user=user, screenshot=shot)
                self.assertEqual(result.returncode, 0, shown(result))
                out = result.stdout.splitlines()
                self.assertEqual(out[:1], ['[bench] {"phase":"launch","url":"https://studio.test/studio"}'],
                                 shown(result))
                self.assertTrue(any(harness.PAGE_LOAD.match(line) for line in out), shown(result))
                self.assertTrue(any(re.fullmatch(r"\[bench\] demo page ready after \d+ ms", l) for l in out),
                                shown(result))
                self.assertIn(ANSWERED, out, shown(result))
                self.assertIn("[demo browser] would open: https://studio.test/app-login.html?next=%2Fstudio",
                              result.stderr.splitlines(), shown(result))
                self.assert_no_update_line(result)

                width, height, green = null_green_pixels(shot)
                self.assertGreaterEqual((width, height), (1440, 900))
                # Two answers of "null" in bold: a few hundred pixels of their colour; none on a page that failed.
                self.assertGreater(green, 100, shown(result))

    def test_update_runs_the_signed_demo_installer(self):
        result = run_demo("--update")
        self.assertEqual(result.returncode, 0, "the shell exits 0 after the hand-off" + shown(result))
        self.assert_no_update_line(result)
        out = result.stdout.splitlines()
        # The page's answers race the hand-off here (the update ends the shell whenever it is ready), so only the
        # plain demo asserts them.
        started = [line for line in out if line.startswith("[demo installer] started as ")]
        self.assertEqual(len(started), 1, shown(result))
        self.assertRegex(started[0], r"/ERVO Studio-0\.2\.0-updater-[A-Za-z0-9]{6}/payload/installer\.exe$")
        self.assertIn("[demo installer] 4 arguments: '/P' '/UPDATE' '/R' '/ARGS'", out, shown(result))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
