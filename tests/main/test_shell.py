#!/usr/bin/env python3
"""End-to-end tests of the shell: the real executable in a real WebKitGTK window under Xvfb and openbox, loading
pages from a loopback HTTP server. Run one case: test_shell.py Class.test_name (CTest runs each case on its own)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import build_settings  # noqa: E402
import harness  # noqa: E402
from harness import LAUNCH, PAGE_LOAD, Desktop, Shell  # noqa: E402
from https_server import TestServer  # noqa: E402

BINARY = os.environ.get("ERVO_STUDIO_BINARY", "")
TESTSITE_BINARY = os.environ.get("ERVO_STUDIO_TESTSITE_BINARY", "")
SETTINGS = build_settings.of_executable(BINARY) if BINARY else {}
SITE_ORIGIN = SETTINGS.get("site_origin", "")
PRODUCT_NAME = SETTINGS.get("product_name", "")
USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/130.0.0.0 Safari/537.36 ErvoStudio/" + SETTINGS.get("version", ""))
FAILED_SETUP = "Failed to setup app: error encountered during setup hook: "


def launch_line(url):
    return '[bench] {"phase":"launch","url":%s}' % json.dumps(url, ensure_ascii=False)


def unexpected_stderr(shell):
    """Standard error without the update task's line (offline, its check fails with one "[update] " line)."""
    return [line for line in shell.stderr_lines if not line.startswith("[update] ")]


def process_ms(line):
    return int(PAGE_LOAD.match(line).group(1))


def page(body, title="Test page", script=""):
    return {"headers": {"Content-Type": "text/html; charset=utf-8"},
            "body": "<!doctype html><title>%s</title><body>%s<script>%s</script>" % (title, body, script)}


def paths(server):
    return [request["path"] for request in server.requests]


def wait_for_request(server, path_prefix, count=1):
    return harness.poll("%d request(s) for %s" % (count, path_prefix),
                        lambda: len([p for p in paths(server) if p.startswith(path_prefix)]) >= count,
                        describe=lambda: repr(paths(server)))


class LaunchAndLoad(unittest.TestCase):
    def test_launch_line_first_then_page_load(self):
        with TestServer({"/page": page("hello")}) as server, Desktop() as desktop:
            url = server.url("/page")
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": url}) as shell:
                load = shell.wait_for_stdout(PAGE_LOAD)
                self.assertEqual(shell.stdout_lines[0], launch_line(url))
                self.assertEqual(shell.stdout_lines[1], load)
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
                self.assertEqual(len(shell.stdout_lines), 2, shell.stdout_lines)
            self.assertIn("/page", paths(server))

    def test_launch_line_keeps_the_text_as_written(self):
        # Surrounding spaces, an upper-case scheme, a quote and a backslash: the launch line shows the text as
        # written (JSON-escaped), while the window loads the address the URL parser made of it.
        with TestServer({"*": page("any")}) as server, Desktop() as desktop:
            written = '  HTTP://127.0.0.1:%d/pa"th\\x?q=a b  ' % server.port
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": written}) as shell:
                shell.wait_for_stdout(PAGE_LOAD)
                expected = ('[bench] {"phase":"launch","url":"  HTTP://127.0.0.1:%d/pa\\"th\\\\x?q=a b  "}'
                            % server.port)
                self.assertEqual(shell.stdout_lines[0], expected)
                self.assertEqual(json.loads(shell.stdout_lines[0][len("[bench] "):])["url"], written)
            self.assertEqual(paths(server)[0], "/pa%22th/x?q=a%20b")

    def test_default_start_url_without_the_variable(self):
        # Unset: the site origin followed by "/studio". Offline, that navigation fails, and still gives one line.
        with Desktop() as desktop:
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": None}) as shell:
                shell.wait_for_stdout(PAGE_LOAD)
                self.assertEqual(shell.stdout_lines[0], launch_line(SITE_ORIGIN + "/studio"))
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)

    def test_invalid_utf8_variable_means_the_default_url(self):
        with Desktop() as desktop:
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": b"http://127.0.0.1/\xff\xfe"}) as shell:
                shell.wait_for_stdout(LAUNCH)
                self.assertEqual(shell.stdout_lines[0], launch_line(SITE_ORIGIN + "/studio"))

    def test_reload_gives_a_second_larger_line(self):
        reload_once = ("if (!sessionStorage.getItem('reloaded')) { sessionStorage.setItem('reloaded', '1');"
                       " setTimeout(function () { location.reload(); }, 30); }"
                       " else { fetch('/after-reload'); }")
        with TestServer({"/page": page("reloading", script=reload_once), "*": {"status": 204}}) as server, \
                Desktop() as desktop:
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": server.url("/page")}) as shell:
                second = shell.wait_for_stdout(PAGE_LOAD, count=2)
                first = shell.wait_for_stdout(PAGE_LOAD, count=1)
                self.assertGreater(process_ms(second), process_ms(first))
                wait_for_request(server, "/after-reload")
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
                loads = [line for line in shell.stdout_lines if PAGE_LOAD.match(line)]
                self.assertEqual(len(loads), 2, shell.stdout_lines)
            self.assertEqual(paths(server).count("/page"), 2)

    def test_refused_connection_gives_exactly_one_line(self):
        port = harness.free_loopback_port()
        with Desktop() as desktop:
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": "http://127.0.0.1:%d/" % port}) as shell:
                shell.wait_for_stdout(PAGE_LOAD)
                # The page shown in place of the failed one is dark; once it is painted its load is over.
                harness.poll("the failed-navigation page",
                             lambda: harness.pixel(shell.screenshot(), 20, 20) == (7, 7, 11), interval=0.2)
                time.sleep(1)  # settle: a second line, if any, would come right after the paint
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
                loads = [line for line in shell.stdout_lines if PAGE_LOAD.match(line)]
                self.assertEqual(len(loads), 1, shell.stdout_lines)

    def test_a_navigation_soon_after_a_failed_one_reaches_its_server(self):
        # The page navigates to a port that refuses the connection, then, 50 ms later (long after that failure, on
        # any machine), to a page of its own site. Nothing the shell shows for the failure replaces the page before
        # it starts the second navigation, or that navigation: its request reaches the server.
        port = harness.free_loopback_port()
        script = ("location.href = 'http://127.0.0.1:%d/fail';"
                  "setTimeout(function () { navigator.sendBeacon('/second-started'); location.href = '/second'; },"
                  " 50);") % port
        routes = {"/start": page("first", script=script), "/second": page("second")}
        with TestServer(routes) as server, Desktop() as desktop:
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": server.url("/start")}) as shell:
                wait_for_request(server, "/second-started")
                wait_for_request(server, "/second")
                shell.wait_for_stdout(PAGE_LOAD, count=3)  # the first page, the failure, the second page
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)

    def test_stdout_to_a_file_and_closed_stdout(self):
        with TestServer({"*": page("streams")}) as server, Desktop() as desktop:
            env = {"ERVO_STUDIO_URL": server.url("/file")}
            folder = tempfile.mkdtemp(prefix="ervo-out-")
            try:
                out_path = os.path.join(folder, "stdout.txt")
                with Shell(BINARY, desktop, env=env, stdout=out_path) as shell:
                    harness.poll("a page_load line in the file",
                                 lambda: b"page_load" in open(out_path, "rb").read())
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(), 0)
                content = open(out_path, "rb").read().decode()
                self.assertTrue(content.endswith("\n"))
                lines = content[:-1].split("\n")
                self.assertEqual(lines[0], launch_line(server.url("/file")))
                self.assertTrue(all(PAGE_LOAD.match(line) for line in lines[1:]), lines)
                self.assertNotIn("\r", content)
            finally:
                shutil.rmtree(folder, ignore_errors=True)

            for mode, path in (("closed", "/closed"), ("gone", "/gone")):
                with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": server.url(path)}, stdout=mode) as shell:
                    wait_for_request(server, path)
                    shell.window_id()
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(), 0, mode)
                    self.assertEqual(unexpected_stderr(shell), [], mode)

    def test_https_page_with_a_trusted_test_ca(self):
        # Run under tests/support/with-test-net: studio.test resolves to our loopback address and the test CA is
        # trusted, so the test build's default start URL https://studio.test/studio loads over TLS.
        with site_server(self, {"/studio": page("secure")}) as server, \
                Desktop() as desktop:
            with Shell(TESTSITE_BINARY, desktop, env={"ERVO_STUDIO_URL": None}) as shell:
                shell.wait_for_stdout(PAGE_LOAD)
                self.assertEqual(shell.stdout_lines[0], launch_line("https://studio.test/studio"))
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
            self.assertTrue(any(r["path"] == "/studio" and r["tls"] for r in server.requests), server.requests)


def web_processes(shell):
    return harness.web_processes(shell.process.pid)


def site_server(test, routes):
    """A server of `routes` for the test names (studio.test, other.test) over HTTPS on port 443, as
    tests/support/with-test-net provides them."""
    address = os.environ.get("ERVO_TEST_ADDR")
    ca_dir = os.environ.get("ERVO_TEST_CA_DIR")
    if not address or not ca_dir:
        test.fail("needs tests/support/with-test-net (ERVO_TEST_ADDR, ERVO_TEST_CA_DIR)")
    cert, key = os.path.join(ca_dir, "server.pem"), os.path.join(ca_dir, "server.key")
    return TestServer(routes, bind=address, port=443, cert=cert, key=key)


BRIDGE_ANSWERED = re.compile(re.escape("[bench] bridge answered on load") + "$")


class Recovery(unittest.TestCase):
    def test_killing_the_web_process_reloads_the_page_and_the_bridge_works_there(self):
        # Run under tests/support/with-test-net, with the test-site build: the site's page may call the bridge.
        report = ("window.__ERVO__.invoke('bench_report', {data: 'bridge answered on load'})"
                  ".then(function (answer) { fetch('/answered?' + JSON.stringify(answer)); })")
        studio = page("studio", script=report)
        studio["headers"]["Cache-Control"] = "no-store"  # so that the reload asks the site again
        routes = {"/studio": studio, "*": {"status": 204}}
        with site_server(self, routes) as server, Desktop() as desktop:
            with Shell(TESTSITE_BINARY, desktop, env={"ERVO_STUDIO_URL": None}) as shell:
                shell.wait_for_stdout(PAGE_LOAD)
                shell.wait_for_stdout(BRIDGE_ANSWERED)
                victims = harness.poll("the web process", lambda: web_processes(shell))
                self.assertEqual(len(victims), 1, victims)
                os.kill(victims[0], 9)
                shell.wait_for_stdout(PAGE_LOAD, count=2)
                shell.wait_for_stdout(BRIDGE_ANSWERED, count=2)
                wait_for_request(server, "/answered?null", count=2)
                recovered = [line for line in shell.stderr_lines if line.startswith("webview: ")]
                self.assertEqual(recovered, ["webview: the page's process ended (crashed); loading the page again"])
                self.assertNotIn(victims[0], web_processes(shell))
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
            self.assertEqual(paths(server).count("/studio"), 2)


    def test_a_page_whose_frame_keeps_ending_its_process_is_loaded_again_past_the_budget(self):
        # The site page embeds a foreign frame; each time the frame is up, its web process ends (here the test ends
        # it, standing in for a frame that allocates until the engine's memory limit kills the process, which
        # takes seconds and gigabytes each time). The first three ends reload at once; from the fourth on each
        # reload waits, longer each time (the test-only setting makes the waits 300 ms doubling to 600 ms), and
        # every later load still gets the bridge.
        report = ("window.__ERVO__.invoke('bench_report', {data: 'bridge answered on load'})"
                  ".then(function (answer) { return fetch('/answered?' + JSON.stringify(answer)); })"
                  ".then(function () { var frame = document.createElement('iframe');"
                  " frame.src = 'https://other.test/frame.html'; document.body.appendChild(frame); })")
        studio = page("studio", script=report)
        studio["headers"]["Cache-Control"] = "no-store"
        frame = page("foreign frame", script="fetch('/frame-up', {mode: 'no-cors'})")
        frame["headers"]["Cache-Control"] = "no-store"
        routes = {"/studio": studio, "/frame.html": frame, "*": {"status": 204}}
        ends = 6
        with site_server(self, routes) as server, Desktop() as desktop:
            with Shell(TESTSITE_BINARY, desktop, env={"ERVO_STUDIO_URL": None,
                                                       "ERVO_TEST_RECOVERY_BACKOFF_MS": "300,600"}) as shell:
                ended_at = []
                for end in range(1, ends + 1):
                    wait_for_request(server, "/frame-up", count=end)
                    victims = harness.poll("the web process", lambda: web_processes(shell))
                    self.assertEqual(len(victims), 1, victims)
                    ended_at.append(time.monotonic())
                    os.kill(victims[0], 9)
                    shell.wait_for_stderr(re.compile("^webview: "), count=end)
                    wait_for_request(server, "/studio", count=end + 1)
                    reloaded_at = time.monotonic()
                    if end > 3:
                        # A lower bound only: a busy machine makes the wait longer, never shorter.
                        self.assertGreaterEqual(reloaded_at - ended_at[-1], 0.3, "end %d" % end)
                # The window lives on past the budget: the latest load has the bridge and answers.
                shell.wait_for_stdout(BRIDGE_ANSWERED, count=ends + 1)
                wait_for_request(server, "/answered?null", count=ends + 1)
                lines = [line for line in shell.stderr_lines if line.startswith("webview: ")]
                at_once = "webview: the page's process ended (crashed); loading the page again"
                waiting = ("webview: the page's process ended (crashed) again within 60 seconds of its last "
                           "recovery; loading the page again in %d ms")
                self.assertEqual(lines, [at_once] * 3 + [waiting % 300, waiting % 600, waiting % 600])
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)


class StalledReader(unittest.TestCase):
    def test_a_reader_that_stops_for_10_seconds_holds_up_no_page_call(self):
        # Standard output is a pipe that nobody reads for 10 seconds; the page first writes a 10 MiB line (far more
        # than the pipe holds), then keeps calling. Its calls are answered meanwhile, the update line reaches
        # standard error, and once reading starts every line arrives whole and in order.
        big = "y" * (10 << 20)
        calls = ("var invoke = window.__ERVO__.invoke;"
                 "invoke('bench_report', {data: 'stall big ' + 'y'.repeat(10 << 20)}).then(async function () {"
                 "  for (var n = 0; ; n++) {"
                 "    await invoke('bench_report', {data: 'stall ' + n});"
                 "    await fetch('/answered?' + n);"
                 "    if ((await fetch('/keep-going')).status !== 204) break;"
                 "  }"
                 "  fetch('/done');"
                 "});")
        routes = {"/studio": page("studio", script=calls), "/keep-going": {"status": 204},
                  "/downloads/studio/latest.json": {"status": 500}, "*": {"status": 204}}
        with site_server(self, routes) as server, Desktop() as desktop:
            with Shell(TESTSITE_BINARY, desktop, env={"ERVO_STUDIO_URL": None}, stdout="held") as shell:
                wait_for_request(server, "/answered?0")
                stalled_since = time.monotonic()
                answered_before = len([p for p in paths(server) if p.startswith("/answered?")])
                shell.wait_for_stderr(re.compile(r"^\[update\] "))
                # The scenario is a reader stopped for 10 seconds; the window answers all the while.
                harness.poll("10 seconds of a stopped reader", lambda: time.monotonic() - stalled_since >= 10,
                             timeout=60, interval=0.2)
                answered_during = len([p for p in paths(server) if p.startswith("/answered?")]) - answered_before
                self.assertGreater(answered_during, 10, "the page's calls were answered during the stall")
                server.set_routes(dict(routes, **{"/keep-going": {"status": 200}}))
                shell.read_stdout()
                wait_for_request(server, "/done")
                last = int(sorted((p for p in paths(server) if p.startswith("/answered?")),
                                  key=lambda p: int(p.split("?")[1]))[-1].split("?")[1])
                shell.wait_for_stdout(lambda line: line == "[bench] stall %d" % last)
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
                lines = shell.stdout_lines
        self.assertEqual(lines[0], launch_line("https://studio.test/studio"))
        self.assertRegex(lines[1], PAGE_LOAD)
        self.assertEqual(lines[2], "[bench] stall big " + big)
        self.assertEqual(lines[3:], ["[bench] stall %d" % n for n in range(last + 1)])
        self.assertEqual([line for line in shell.stderr_lines if line.startswith("trace: ")], [])


class BadStartUrl(unittest.TestCase):
    def test_unusable_urls_exit_101_after_the_launch_line(self):
        cases = [
            ("", "relative URL without a base"),
            ("   ", "relative URL without a base"),
            ("just a few words", "relative URL without a base"),
            ("http://exa mple.test/", "invalid domain character"),
            ("http://127.0.0.1:99999/", "invalid port number"),
            ("http://[::1/", "invalid IPv6 address"),
        ]
        with Desktop() as desktop:
            for value, message in cases:
                with self.subTest(value=value), Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": value}) as shell:
                    self.assertEqual(shell.wait_exit(), 101)
                    self.assertEqual(shell.stdout_lines, [launch_line(value)])
                    self.assertIn(FAILED_SETUP + message, shell.stderr_lines)


class FailedBuild(unittest.TestCase):
    def test_no_display_fails_the_build_with_101_and_no_launch_line(self):
        with Shell(BINARY, None, env={"ERVO_STUDIO_URL": "http://127.0.0.1:9/", "DISPLAY": None,
                                      "WAYLAND_DISPLAY": None}) as shell:
            self.assertEqual(shell.wait_exit(), 101)
            self.assertEqual(shell.stdout_lines, [])
            self.assertIn(PRODUCT_NAME + " failed to start: failed to initialize GTK: cannot open the display",
                          shell.stderr_lines)


class Window(unittest.TestCase):
    def test_close_like_a_user_exits_0(self):
        with TestServer({"*": page("close me")}) as server, Desktop() as desktop:
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": server.url("/")}) as shell:
                shell.wait_for_stdout(PAGE_LOAD)
                self.assertEqual(len(shell.windows()), 1, "the configuration declares no window of its own")
                result = desktop.run(["xdotool", "windowactivate", "--sync", shell.window_id(), "key", "--clearmodifiers", "alt+F4"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(shell.wait_exit(), 0)
                self.assertEqual(unexpected_stderr(shell), [])

    def test_size_minimum_size_title_and_icon(self):
        with TestServer({"*": page("size", title="The page's own title")}) as server, Desktop() as desktop:
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": server.url("/")}) as shell:
                shell.wait_for_stdout(PAGE_LOAD)
                window = shell.window_id()
                info = desktop.run(["xwininfo", "-id", window]).stdout
                self.assertRegex(info, r"\n\s*Width: 1440\n")
                self.assertRegex(info, r"\n\s*Height: 900\n")
                hints = desktop.run(["xprop", "-id", window, "WM_NORMAL_HINTS"]).stdout
                self.assertIn("program specified minimum size: 1024 by 640", hints)
                names = desktop.run(["xprop", "-id", window, "_NET_WM_NAME", "WM_NAME"]).stdout
                self.assertIn('_NET_WM_NAME(UTF8_STRING) = "%s"' % PRODUCT_NAME, names)
                icon = desktop.run(["xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"]).stdout
                self.assertRegex(icon, r"_NET_WM_ICON = 32, 32, ", "the default window icon, 32 x 32")

                # A user cannot make it smaller than the minimum.
                desktop.run(["xdotool", "windowsize", "--sync", window, "600", "400"])
                time.sleep(0.5)
                info = desktop.run(["xwininfo", "-id", window]).stdout
                width = int(re.search(r"\n\s*Width: (\d+)\n", info).group(1))
                height = int(re.search(r"\n\s*Height: (\d+)\n", info).group(1))
                self.assertGreaterEqual(width, 1024)
                self.assertGreaterEqual(height, 640)

    def test_screenshot_shows_the_page(self):
        green = page("", script="document.body.style.cssText='margin:0;background:rgb(0,200,100);height:100vh'")
        with TestServer({"*": green}) as server, Desktop() as desktop:
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": server.url("/")}) as shell:
                shell.wait_for_stdout(PAGE_LOAD)
                image = harness.poll("the page on screen",
                                     lambda: (lambda shot: shot if harness.pixel(shot, 720, 450) == (0, 200, 100)
                                              else None)(shell.screenshot()), interval=0.2)
                self.assertEqual((image[0], image[1]), (1440, 900))
                self.assertEqual(harness.pixel(image, 5, 5), (0, 200, 100))
                self.assertEqual(harness.pixel(image, 1430, 890), (0, 200, 100))

    def test_user_agent_seen_by_the_site_and_the_page(self):
        report = "fetch('/ua?' + encodeURIComponent(navigator.userAgent))"
        with TestServer({"/": page("ua", script=report), "*": {"status": 204}}) as server, Desktop() as desktop:
            with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": server.url("/")}) as shell:
                wait_for_request(server, "/ua?")
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
        self.assertEqual(len(USER_AGENT), 128)
        first = server.requests[0]
        self.assertEqual(first["path"], "/")
        self.assertEqual(first["headers"]["user-agent"], USER_AGENT)
        seen_by_page = [r["path"] for r in server.requests if r["path"].startswith("/ua?")][0]
        from urllib.parse import unquote
        self.assertEqual(unquote(seen_by_page[len("/ua?"):]), USER_AGENT)


class Profile(unittest.TestCase):
    def test_cookies_and_storage_survive_a_restart(self):
        store = ("localStorage.setItem('kept', 'yes'); fetch('/stored')")
        read = ("fetch('/read?storage=' + localStorage.getItem('kept'))")
        routes = {
            "/first": dict(page("first", script=store),
                           headers={"Content-Type": "text/html", "Set-Cookie": "visit=1; Max-Age=86400; Path=/"}),
            "/second": page("second", script=read),
            "*": {"status": 204},
        }
        home = tempfile.mkdtemp(prefix="ervo-profile-")
        try:
            with TestServer(routes) as server, Desktop() as desktop:
                with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": server.url("/first")}, home=home) as shell:
                    wait_for_request(server, "/stored")
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(), 0)
                profile = os.path.join(home, "data", "com.halvette.studio")
                self.assertTrue(os.path.isfile(os.path.join(profile, "cookies.sqlite")))
                self.assertTrue(os.path.isdir(os.path.join(home, "cache", "com.halvette.studio")))
                with Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": server.url("/second")}, home=home) as shell:
                    wait_for_request(server, "/read")
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(), 0)
            second = [r for r in server.requests if r["path"] == "/second"][0]
            self.assertIn("visit=1", second["headers"].get("cookie", ""))
            self.assertIn("/read?storage=yes", paths(server))
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_relative_xdg_folders_are_passed_over_as_the_updater_does(self):
        # The base directory rule takes only absolute paths: relative ones mean the defaults under HOME, for the
        # profile as for the update lock, never a folder under the working directory.
        home = tempfile.mkdtemp(prefix="ervo-profile-")
        try:
            work = os.path.join(home, "work")
            os.mkdir(work)
            with TestServer({"*": page("any")}) as server, Desktop() as desktop:
                env = {"ERVO_STUDIO_URL": server.url("/page"), "XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache"}
                with Shell(BINARY, desktop, env=env, home=home, cwd=work) as shell:
                    shell.wait_for_stdout(PAGE_LOAD)
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(), 0)
            # (Libraries below the toolkit, such as the shader cache, follow the variables as they find them.)
            made_here = [root for root, folders, _ in os.walk(work) if "com.halvette.studio" in folders]
            self.assertEqual(made_here, [], "the shell's folders are never made under the working directory")
            self.assertTrue(os.path.isdir(os.path.join(home, ".local", "share", "com.halvette.studio")))
            self.assertTrue(os.path.isdir(os.path.join(home, ".cache", "com.halvette.studio")))
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_unwritable_profile_folder_exits_101(self):
        home = tempfile.mkdtemp(prefix="ervo-profile-")
        try:
            blocker = os.path.join(home, "not-a-folder")
            open(blocker, "w").close()
            with Desktop() as desktop:
                env = {"ERVO_STUDIO_URL": "http://127.0.0.1:9/", "XDG_DATA_HOME": blocker}
                with Shell(BINARY, desktop, env=env) as shell:
                    self.assertEqual(shell.wait_exit(), 101)
                    self.assertEqual(shell.stdout_lines, [launch_line("http://127.0.0.1:9/")])
                    report = [line for line in shell.stderr_lines if line.startswith(FAILED_SETUP)]
                    self.assertEqual(len(report), 1, shell.stderr_lines)
                    self.assertIn("failed to create the browser profile folder " + blocker, report[0])
        finally:
            shutil.rmtree(home, ignore_errors=True)


class LocalOrigin(unittest.TestCase):
    def test_local_origin_shows_the_fallback_page(self):
        with Desktop() as desktop:
            for address in ("ervo://localhost/", "ervo://localhost/no/such/page", "ervo://localhost/%FF/x"):
                with self.subTest(address=address), Shell(BINARY, desktop, env={"ERVO_STUDIO_URL": address}) as shell:
                    shell.wait_for_stdout(PAGE_LOAD)
                    # The fallback page: #07070b background with light text in the middle.
                    image = harness.poll("the fallback page", lambda: (lambda shot: shot if harness.pixel(
                        shot, 10, 10) == (7, 7, 11) else None)(shell.screenshot()), interval=0.2)
                    middle = image[2][(450 * 1440 + 400) * 3:(450 * 1440 + 1040) * 3]
                    self.assertTrue(any(value > 150 for value in middle), "the notice is drawn in the middle")
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
