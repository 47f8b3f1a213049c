#!/usr/bin/env python3
"""End-to-end: downloads of the real test-site shell in a real window under Xvfb, pages served over HTTPS on
loopback with the test CA trusted in this mount namespace (run under tests/support/with-test-net).

  e2e_download_test.py SHELL_BINARY

Every case starts the shell on its own page, with files of the downloaded names already in the home folder and in
the download folder, and checks afterwards which files are new, where they are and that the old ones kept their
bytes. Each download is answered with `Content-Disposition: attachment`. A cancelled download is seen by its line on
standard error; after it, a click on a download link of the same page (a download the user starts, which is let
through) must land, so that a cancelled download that was written anyway would have been written by then. The
bounded waits only keep a broken run from hanging CI, they measure nothing.
"""

import os
import shutil
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "support")))
from https_server import TestServer  # noqa: E402
import harness  # noqa: E402

SHELL = sys.argv[1] if len(sys.argv) >= 2 else None
HTML = {"Content-Type": "text/html; charset=utf-8"}
OLD_BYTES = b"the user's own file\n"
CANCELLED = "download cancelled: "

# A link that fills the window, so that a click anywhere in it starts its download.
LINK = ('<a id="link" download href="/dl/%s" style="position:fixed;inset:0;display:block;background:#335">'
        'download</a>')
# Reports that the page is ready (so that the test may click), then runs the case's script.
PAGE = """<!doctype html><meta charset="utf-8"><title>downloads</title><body>%s
<script>
(async () => {
  await fetch(location.origin + '/ready?case=' + new URLSearchParams(location.search).get('case'),
              {method: 'POST', mode: 'no-cors', body: 'ready'});
  %s
})();
</script>"""
# Navigates its own frame to the download twice, without a user gesture, the second time once the first has
# reached the server.
ATTEMPT = """
  const file = new URLSearchParams(location.search).get('file');
  location.href = '/dl/' + file;
  await new Promise(resolve => setTimeout(resolve, 500));
  location.href = '/dl/' + file + '?again=1';"""


def attachment(name, body):
    return {"body": body.decode(), "headers": {"Content-Type": "text/plain",
                                      "Content-Disposition": 'attachment; filename="%s"' % name}}


def server_bytes(name):
    return ("from the server: %s\n" % name).encode()


ROUTES = {
    "/attempt.html": {"body": PAGE % (LINK % "sentinel.txt", ATTEMPT), "headers": HTML},
    "/host.html": {"body": PAGE % (LINK % "sentinel.txt" + '<iframe id="frame" style="position:fixed;top:0;left:0;'
                                   'width:200px;height:60px;border:0"></iframe>',
                                   "document.getElementById('frame').src = "
                                   "new URLSearchParams(location.search).get('frame');"), "headers": HTML},
    "/anchor.html": {"body": PAGE % ("", "document.body.insertAdjacentHTML('afterbegin', '%s'.replace('FILE', "
                                     "new URLSearchParams(location.search).get('file')));" % (LINK % "FILE")),
                     "headers": HTML},
    # Two frames of the site's own origin start the same download at once, without a user gesture.
    "/twice.html": {"body": PAGE % ("", "for (let i = 0; i < 2; i++) { const f = document.createElement('iframe');"
                                        " f.src = '/dl/site_twice.txt?n=' + i; document.body.appendChild(f); }"),
                    "headers": HTML},
    "/dl/foreign_top.txt": attachment("foreign_top.txt", server_bytes("foreign_top.txt")),
    "/dl/foreign_iframe.txt": attachment("foreign_iframe.txt", server_bytes("foreign_iframe.txt")),
    "/dl/site_anchor.txt": attachment("site_anchor.txt", server_bytes("site_anchor.txt")),
    "/dl/site_twice.txt": attachment("site_twice.txt", server_bytes("site_twice.txt")),
    "/dl/escape.txt": attachment("../../escape.txt", server_bytes("escape.txt")),
    "/dl/sentinel.txt": attachment("sentinel.txt", server_bytes("sentinel.txt")),
    "/ready": {"status": 204},
    "/downloads/studio/latest.json": {"status": 204},
}

FRAME = "https://other.test/attempt.html?case=foreign_iframe&file=foreign_iframe.txt"

# name -> start address, the file name the case downloads (a file of that name exists beforehand), how many
# cancelled downloads it must report, whether the test then clicks the page's link, the new files expected in the
# download folder (name -> bytes), and whether XDG_DOWNLOAD_DIR names the download folder.
CASES = [
    ("foreign_top", "https://other.test/attempt.html?case=foreign_top&file=foreign_top.txt", "foreign_top.txt",
     2, True, {"sentinel.txt": server_bytes("sentinel.txt")}, False),
    ("foreign_iframe", "https://studio.test/host.html?case=foreign_host&frame=" + urllib.parse.quote(FRAME, safe=""),
     "foreign_iframe.txt", 2, True, {"sentinel.txt": server_bytes("sentinel.txt")}, False),
    ("site_anchor_click", "https://studio.test/anchor.html?case=site_anchor_click&file=site_anchor.txt",
     "site_anchor.txt", 0, True, {"site_anchor (1).txt": server_bytes("site_anchor.txt")}, False),
    ("site_two_at_once", "https://studio.test/twice.html?case=site_two_at_once", "site_twice.txt", 0, False,
     {"site_twice (1).txt": server_bytes("site_twice.txt"), "site_twice (2).txt": server_bytes("site_twice.txt")},
     False),
    ("name_with_dot_dots_into_xdg_download_dir",
     "https://studio.test/anchor.html?case=name_with_dot_dots_into_xdg_download_dir&file=escape.txt",
     "escape.txt", 0, True, None, True),
]


def files_under(root, skip=()):
    """Every file below root, as paths relative to it with their bytes, except those below the folders in skip."""
    found = {}
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as handle:
                    found[os.path.relpath(path, root)] = handle.read()
            except FileNotFoundError:
                continue  # the engine's partial file, renamed between the listing and the read
    return found


class Downloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        cert = (os.path.join(ca, "server.pem"), os.path.join(ca, "server.key"))
        cls.server = TestServer(ROUTES, addr, 443, *cert).start()
        cls.desktop = cls.enterClassContext(harness.Desktop(screen="1600x1000x24"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run_case(self, name, address, file_name, cancellations, click, expected_new, use_xdg_dir):
        scratch = tempfile.mkdtemp(prefix="ervo-download-e2e-")
        self.addCleanup(shutil.rmtree, scratch, True)
        home = os.path.join(scratch, "home")
        downloads = os.path.join(home, "Downloads")
        env = {"ERVO_STUDIO_URL": address}
        if use_xdg_dir:
            downloads = os.path.join(scratch, "chosen", "downloads")  # does not exist yet
            env["XDG_DOWNLOAD_DIR"] = downloads
        else:
            os.makedirs(downloads)
            with open(os.path.join(downloads, file_name), "wb") as old:
                old.write(OLD_BYTES)
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, file_name), "wb") as old:
            old.write(OLD_BYTES)
        # The browser profile and the runtime folder are the shell's own.
        skip = {os.path.join(home, d) for d in ("data", "cache", "config", "runtime")}
        before = files_under(scratch, skip)

        with harness.Shell(SHELL, self.desktop, env=env, home=home) as shell:
            def ready():
                return any(r.get("path") == "/ready?case=" + name for r in self.server.requests)
            harness.poll("the page of " + name, ready, describe=lambda: str(shell.stderr_lines))
            harness.poll("%d cancelled downloads" % cancellations,
                         lambda: len([line for line in shell.stderr_lines if line.startswith(CANCELLED)])
                         >= cancellations, describe=lambda: str(shell.stderr_lines))
            if click:
                self.desktop.run(["xdotool", "mousemove", "--window", str(shell.window_id()), "800", "600",
                                  "click", "1"])
            if expected_new is not None:
                harness.poll("the downloads of " + name,
                             lambda: all(files_under(downloads).get(f) == b for f, b in expected_new.items()),
                             describe=lambda: "%s %s" % (sorted(files_under(scratch, skip)), shell.stderr_lines))
            else:
                harness.poll("a new file in the download folder",
                             lambda: len(files_under(downloads)) == 1 and
                             not any(n.endswith(".wkdownload") for n in files_under(downloads)),
                             describe=lambda: "%s %s" % (sorted(files_under(scratch, skip)), shell.stderr_lines))
            cancelled = [line for line in shell.stderr_lines if line.startswith(CANCELLED)]

        after = files_under(scratch, skip)
        # The user's own files keep their bytes, wherever they are.
        for path, content in before.items():
            self.assertEqual(after.get(path), content, path)
        new = {path: content for path, content in after.items() if path not in before}
        folder = os.path.relpath(downloads, scratch)
        if expected_new is not None:
            self.assertEqual(new, {os.path.join(folder, f): b for f, b in expected_new.items()})
        else:
            # A suggested name with path parts is still saved as one file of the download folder.
            self.assertEqual(len(new), 1, new)
            (path, content), = new.items()
            self.assertEqual(os.path.dirname(path), folder)
            self.assertEqual(content, server_bytes(file_name))
            self.assertEqual(os.stat(downloads).st_mode & 0o777, 0o700)
        self.assertEqual(len(cancelled), cancellations, cancelled)
        for line in cancelled:
            self.assertIn("/dl/" + file_name, line)

    def test_download_cases(self):
        for case in CASES:
            with self.subTest(case=case[0]):
                self.run_case(*case)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
