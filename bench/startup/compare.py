#!/usr/bin/env python3
"""Startup benchmark: the shell against a bare WebKitGTK program with the same window settings and page.

Both programs are started alternately (--runs times each) on one Xvfb display with openbox, each run with a fresh
HOME, against the same page served on 127.0.0.1. For every run it records processMs of the first page_load line and
the peak memory of the whole process tree (the UI process and the web and network processes it starts): the sum of
VmRSS over the tree, sampled every 20 ms from start until one second after the first page load. It prints the
medians and the ratios shell / bare. Goals: time ratio <= 1.03, memory ratio <= 1.05.

    python3 bench/startup/compare.py --shell build/release/src/main/ervo-studio \\
        --bare build/release/bench/startup/ervo_bare_webkit [--runs 10]
"""

import argparse
import http.server
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "shell"))
import harness  # noqa: E402

PAGE = (b"<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Studio</title>"
        b"<body style=\"margin:0;background:#07070b;color:#eee;font:16px system-ui\">"
        b"<main><h1>Studio</h1><p>Benchmark page.</p></main>"
        b"<script>document.body.dataset.ready = '1'</script></body></html>")


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the http.server interface
        body = PAGE if self.path.split("?")[0] in ("/", "/studio") else b""
        self.send_response(200 if body else 204)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def tree_rss_kib(root):
    """Sum of VmRSS (KiB) of `root` and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(binary, desktop, url):
    with harness.Shell(binary, desktop, env={"ERVO_STUDIO_URL": url}) as shell:
        peak, loaded_at, first_ms = 0, None, None
        deadline = time.monotonic() + harness.TIMEOUT
        while time.monotonic() < deadline:
            peak = max(peak, tree_rss_kib(shell.process.pid))
            if first_ms is None:
                loads = [line for line in shell.stdout_lines if harness.PAGE_LOAD.match(line)]
                if loads:
                    first_ms = int(harness.PAGE_LOAD.match(loads[0]).group(1))
                    loaded_at = time.monotonic()
            elif time.monotonic() - loaded_at > 1.0:
                break
            time.sleep(0.02)
        if first_ms is None:
            raise RuntimeError("%s gave no page_load line; stderr %r" % (binary, shell.stderr_lines[-5:]))
        shell.close_window()
        shell.wait_exit()
        return first_ms, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    if args.runs < 10:
        parser.error("at least 10 runs each")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/studio" % server.server_address[1]
    results = {"shell": [], "bare": []}
    with harness.Desktop() as desktop:
        one_run(args.bare, desktop, url)  # warm the file cache for both: the same engine libraries
        one_run(args.shell, desktop, url)
        for index in range(args.runs):
            for name, binary in (("shell", args.shell), ("bare", args.bare)):
                ms, peak = one_run(binary, desktop, url)
                results[name].append((ms, peak))
                print("run %2d %-5s processMs %5d  peak tree RSS %7.1f MiB" % (index + 1, name, ms, peak / 1024),
                      flush=True)
    server.shutdown()

    medians = {}
    for name, runs in results.items():
        medians[name] = (statistics.median(ms for ms, _ in runs), statistics.median(peak for _, peak in runs))
    print()
    print("%-6s %16s %22s" % ("", "median processMs", "median peak RSS (MiB)"))
    for name in ("shell", "bare"):
        print("%-6s %16.1f %22.1f" % (name, medians[name][0], medians[name][1] / 1024))
    time_ratio = medians["shell"][0] / medians["bare"][0]
    memory_ratio = medians["shell"][1] / medians["bare"][1]
    print("ratio  time %.3f (goal <= 1.03)   memory %.3f (goal <= 1.05)" % (time_ratio, memory_ratio))


if __name__ == "__main__":
    main()
