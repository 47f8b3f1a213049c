#!/usr/bin/env python3
"""The work on a start's way to the first page load, counted in instructions (callgrind) rather than timed, so that a
busy or virtual machine does not blur it, for the shell and a bare WebKitGTK program:

  UI process    its main thread, from exec to the call that starts the page's load (webkit_web_view_load_uri)
  web process   its main thread, from exec to the moment the UI process wrote the first page_load line

Everything else the start waits for (the engine's network process, the X server) runs the same for both programs.
Both run on one Xvfb display with openbox, in fresh HOMEs but with the machine-wide caches warm, against the same
page on 127.0.0.1, as in compare.py; the network process and the update helper run outside valgrind. Each counted
start takes a minute or two.

    python3 bench/startup/path_cost.py --shell build/release/src/main/ervo-studio \\
        --bare build/release/bench/startup/ervo_bare_webkit

The web process's figure includes what it did while the page_load line travelled to this script (its idle loop,
timers): from a few to some 20 million instructions, varying from run to run. So each program is counted --runs
times (default 3, alternating) and the medians are compared.
"""

import argparse
import http.server
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import harness  # noqa: E402
import compare  # noqa: E402

LOAD_TIMEOUT = 600  # seconds: a start under valgrind is some 200 times slower


def dump_total(path):
    """The instruction total of a callgrind dump, or 0 while the dump is still being written."""
    with open(path) as dump:
        found = re.search(r"^summary: (\d+)$", dump.read(), re.M)
    return int(found.group(1)) if found else 0


def web_process_pids(root):
    """The web processes among `root`'s descendants (under valgrind their command line names the program), so
    that other runs on a shared machine are never counted."""
    found = []
    for pid in compare.process_tree(root):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
        except OSError:
            continue
        if any(argument == b"WebKitWebProcess" or argument.endswith(b"/WebKitWebProcess") for argument in arguments):
            found.append(pid)
    return found


def warm_up(binary, desktop, url):
    """One start of `binary` outside valgrind, to its first page load: it fills the caches that every later start
    of either program finds warm (GStreamer's registry, Mesa's shader cache), as a user's machine has them."""
    home = tempfile.mkdtemp(prefix="ervo-path-cost-home-")
    process = subprocess.Popen([binary], env=compare.environment(home, desktop.display, url),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        lines = harness.LineCollector(process.stdout)
        harness.poll("the first page_load line of %s" % binary,
                     lambda: any(harness.PAGE_LOAD.match(line) for line in lines.snapshot()))
    finally:
        compare.end_run(process, home)


def counted_start(binary, desktop, url, folder):
    """Starts `binary` under callgrind; returns the main-thread instructions of (the UI process to the load call,
    the web process to the first page load)."""
    home = tempfile.mkdtemp(prefix="ervo-path-cost-home-")
    out = os.path.join(folder, "callgrind.%p")
    process = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--trace-children=yes",
         "--trace-children-skip=*WebKitNetworkProcess*,*ervo-update*", "--separate-threads=yes",
         "--dump-before=webkit_web_view_load_uri", "--callgrind-out-file=" + out, binary],
        env=compare.environment(home, desktop.display, url), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        lines = harness.LineCollector(process.stdout)
        harness.poll("the first page_load line of %s" % binary,
                     lambda: any(harness.PAGE_LOAD.match(line) for line in lines.snapshot()),
                     timeout=LOAD_TIMEOUT, interval=0.05)
        web = web_process_pids(process.pid)
        if len(web) != 1:
            raise RuntimeError("%s: expected one web process, found %r" % (binary, web))
        subprocess.run(["callgrind_control", "--dump=page_load", str(web[0])], capture_output=True, check=True,
                       timeout=60)
        # The UI process's first dump, of its main thread, ends where the load call begins.
        ui_main = os.path.join(folder, "callgrind.%d.1-01" % process.pid)
        web_main = os.path.join(folder, "callgrind.%d.1-01" % web[0])
        harness.poll("the web process's dump", lambda: os.path.exists(web_main) and dump_total(web_main) > 0,
                     timeout=60)
        if not os.path.exists(ui_main):
            raise RuntimeError("%s: the UI process never called webkit_web_view_load_uri" % binary)
        return dump_total(ui_main), dump_total(web_main)
    finally:
        compare.end_run(process, home)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=3, help="counted starts of each, alternating (default 3)")
    args = parser.parse_args()
    for tool in ("valgrind", "callgrind_control"):
        if shutil.which(tool) is None:
            parser.error("%s is missing (Debian package valgrind)" % tool)

    caches = tempfile.mkdtemp(prefix="ervo-path-cost-caches-")
    compare.SHARED_CACHES.update({"GST_REGISTRY_1_0": os.path.join(caches, "gstreamer-registry.bin"),
                       "MESA_SHADER_CACHE_DIR": os.path.join(caches, "mesa-shaders")})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), compare.PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/studio" % server.server_address[1]
    figures = {"shell": [], "bare": []}
    with harness.Desktop() as desktop:
        for binary in (args.bare, args.shell):
            warm_up(os.path.abspath(binary), desktop, url)
        for index in range(args.runs):
            for name in (("shell", "bare") if index % 2 == 0 else ("bare", "shell")):
                binary = args.shell if name == "shell" else args.bare
                with tempfile.TemporaryDirectory(prefix="ervo-path-cost-") as folder:
                    started = time.monotonic()
                    figures[name].append(counted_start(os.path.abspath(binary), desktop, url, folder))
                print("%-5s UI %s  web %s  (counted in %.0f s)"
                      % (name, "{:,}".format(figures[name][-1][0]), "{:,}".format(figures[name][-1][1]),
                         time.monotonic() - started), flush=True)
    server.shutdown()
    shutil.rmtree(caches, ignore_errors=True)

    print()
    print("%-42s %16s %16s %12s %8s" % ("instructions (median of %d)" % args.runs, "shell", "bare", "shell-bare",
                                         "ratio"))
    for index, label in enumerate(("UI main thread, exec -> load call", "web process main thread, exec -> load")):
        shell = int(statistics.median(run[index] for run in figures["shell"]))
        bare = int(statistics.median(run[index] for run in figures["bare"]))
        print("%-42s %16s %16s %+12s %8.4f" % (label, "{:,}".format(shell), "{:,}".format(bare),
                                                "{:,}".format(shell - bare), shell / bare))

if __name__ == "__main__":
    main()
