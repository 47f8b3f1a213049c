#!/usr/bin/env python3
"""Startup benchmark: the shell against a bare WebKitGTK program with the same window settings and page.

Both programs are started alternately (--runs rounds, each round one start of each) on one Xvfb display with
openbox, each run with a fresh HOME (but the machine-wide caches a user has warm, GStreamer's registry and Mesa's
shader cache, shared by all runs), against the same page served on 127.0.0.1. Every start goes through
ervo_exec_probe, which takes the clock just before execve, with the main() probe preloaded (the same way for both
programs, neither of which is changed for it). For every run it records

  exec -> main()      from just before execve to the entry of main(): loading, relocating and initialising libraries
  exec -> page_load   from just before execve to the moment the first page_load line was read from the pipe
  processMs           of the first page_load line (counted by the program from its entry routine)
  UI RSS at load      VmRSS of the UI process when the first page_load line was read
  UI peak RSS         VmHWM of the UI process one second after the first page load
  tree peak RSS       the sum of VmRSS over the UI process and the web and network processes it starts, sampled
                      every 20 ms until one second after the first page load

and prints the medians, the difference shell - bare of the medians with a 95 % bootstrap interval, and the goals:
exec -> main() within 2 ms of the bare program, exec -> page_load <= 1.01 x bare, UI RSS <= bare + 5 MiB.

    python3 bench/startup/compare.py --shell build/release/src/main/ervo-studio \\
        --bare build/release/bench/startup/ervo_bare_webkit [--runs 20] [--main-runs 200]
"""

import argparse
import http.server
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import harness  # noqa: E402

PAGE = (b"<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Studio</title>"
        b"<body style=\"margin:0;background:#07070b;color:#eee;font:16px system-ui\">"
        b"<main><h1>Studio</h1><p>Benchmark page.</p></main>"
        b"<script>document.body.dataset.ready = '1'</script></body></html>")
BOOTSTRAP_RESAMPLES = 10000
MIB = 1024.0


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


def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_tree(root):
    """`root` and all its descendants."""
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
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def is_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def tree_rss_kib(root):
    """Sum of VmRSS (KiB) of `root` and all its descendants."""
    return sum(status_kib(pid, "VmRSS") for pid in process_tree(root))


class TimedLines:
    """Reads a pipe on a thread of its own and keeps each line with the monotonic instant (ns) it was read."""

    def __init__(self, stream):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            read_at = time.monotonic_ns()
            with self._lock:
                self.lines.append((read_at, raw.rstrip(b"\n").decode("utf-8", "replace")))

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def join(self):
        self._thread.join(harness.TIMEOUT)


# Caches that a user's machine has warm after the first start, shared by every run of both programs (the warm-up
# runs fill them): GStreamer's plug-in registry, which a fresh cache folder would rebuild in a scanner process at
# every start, and Mesa's shader cache. Each run's HOME, profile and cache folder stay fresh.
SHARED_CACHES = {}


def environment(home, display, url):
    runtime_dir = os.path.join(home, "runtime")
    os.makedirs(runtime_dir, mode=0o700)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_RUNTIME_DIR": runtime_dir,
           "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
           "XDG_CONFIG_HOME": os.path.join(home, "config"), "NO_AT_BRIDGE": "1", "DISPLAY": display,
           "ERVO_STUDIO_URL": url}
    env.update(SHARED_CACHES)
    for key in ("LANG", "LC_ALL"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env


def start_probed(binary, probes, desktop, url, output):
    """Starts `binary` through the exec probe with the main() probe, in a fresh HOME, its standard output and error
    going to `output`; returns the process, its HOME and the read end of the clock pipe."""
    exec_probe, main_probe = probes
    home = tempfile.mkdtemp(prefix="ervo-bench-home-")
    clock_read, clock_write = os.pipe()
    process = subprocess.Popen([exec_probe, str(clock_write), main_probe, binary], pass_fds=(clock_write,),
                               env=environment(home, desktop.display, url), stdin=subprocess.DEVNULL,
                               stdout=output, stderr=output, start_new_session=True)
    os.close(clock_write)
    return process, home, clock_read


# After a run is killed, the kernel still frees the memory of its processes (some 450 MiB) for a while, and the X
# server and window manager still handle its window. A start that overlapped with that would pay for it.
SETTLE_SECONDS = 0.3


def end_run(process, home):
    tree = process_tree(process.pid)
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for pid in tree[1:]:  # WebKit's processes, should any have left the group
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()
    harness.poll("the processes of the run to end", lambda: all(is_gone(pid) for pid in tree), interval=0.01)
    shutil.rmtree(home, ignore_errors=True)
    time.sleep(SETTLE_SECONDS)


def one_run(binary, probes, desktop, url):
    """Starts `binary` once; returns a dict of the run's figures."""
    process, home, clock_read = start_probed(binary, probes, desktop, url, subprocess.PIPE)
    try:
        out, err = TimedLines(process.stdout), harness.LineCollector(process.stderr)
        with os.fdopen(clock_read, "r") as clocks:
            # Ends when main() closed its copy (the exec probe's is gone with the exec).
            stamps = dict(line.split() for line in clocks.read().splitlines())
        if set(stamps) != {"exec", "main"}:
            raise RuntimeError("%s: the probes wrote %r; stderr %r" % (binary, stamps, err.snapshot()[-5:]))
        exec_ns, main_ns = int(stamps["exec"]), int(stamps["main"])

        tree_peak, load = 0, None
        deadline = time.monotonic() + harness.TIMEOUT
        while time.monotonic() < deadline and process.poll() is None:
            if load is None:
                loads = [(at, line) for at, line in out.snapshot() if harness.PAGE_LOAD.match(line)]
                if loads:
                    read_at, line = loads[0]
                    load = {"read_ns": read_at, "processMs": int(harness.PAGE_LOAD.match(line).group(1)),
                            "ui_rss": status_kib(process.pid, "VmRSS")}
            tree_peak = max(tree_peak, tree_rss_kib(process.pid))
            if load is not None and time.monotonic_ns() - load["read_ns"] > 1_000_000_000:
                break
            time.sleep(0.02)
        if load is None:
            raise RuntimeError("%s gave no page_load line; stderr %r" % (binary, err.snapshot()[-5:]))
        ui_peak = status_kib(process.pid, "VmHWM")
    finally:
        end_run(process, home)
    return {"exec_main_ms": (main_ns - exec_ns) / 1e6, "exec_load_ms": (load["read_ns"] - exec_ns) / 1e6,
            "process_ms": load["processMs"], "ui_rss_load": load["ui_rss"] / MIB, "ui_rss_peak": ui_peak / MIB,
            "tree_peak": tree_peak / MIB}


def one_start_to_main(binary, probes, desktop, url):
    """Starts `binary` once and kills it as soon as main() was entered; returns exec -> main() in ms."""
    process, home, clock_read = start_probed(binary, probes, desktop, url, subprocess.DEVNULL)
    try:
        with os.fdopen(clock_read, "r") as clocks:
            stamps = dict(line.split() for line in clocks.read().splitlines())
    finally:
        end_run(process, home)
    if set(stamps) != {"exec", "main"}:
        raise RuntimeError("%s: the probes wrote %r" % (binary, stamps))
    return (int(stamps["main"]) - int(stamps["exec"])) / 1e6


def bootstrap_interval(shell, bare, statistic, rng):
    """95 % percentile bootstrap interval of statistic(median(shell), median(bare)), each group resampled."""
    values = sorted(statistic(statistics.median(rng.choices(shell, k=len(shell))),
                              statistics.median(rng.choices(bare, k=len(bare))))
                    for _ in range(BOOTSTRAP_RESAMPLES))
    return values[int(0.025 * len(values))], values[int(0.975 * len(values)) - 1]


METRICS = [
    # key, label, unit
    ("exec_main_ms", "exec -> main()", "ms"),
    ("exec_load_ms", "exec -> page_load", "ms"),
    ("process_ms", "processMs", "ms"),
    ("ui_rss_load", "UI RSS at load", "MiB"),
    ("ui_rss_peak", "UI peak RSS", "MiB"),
    ("tree_peak", "tree peak RSS", "MiB"),
]


def report(results, main_only):
    rng = random.Random(13)
    medians = {}
    print()
    print("%-18s %10s %10s %10s   %s" % ("", "shell", "bare", "shell-bare", "95% bootstrap interval of the difference"))
    for key, label, unit in METRICS:
        shell = [run[key] for run in results["shell"]]
        bare = [run[key] for run in results["bare"]]
        medians[key] = (statistics.median(shell), statistics.median(bare))
        low, high = bootstrap_interval(shell, bare, lambda s, b: s - b, rng)
        print("%-18s %10.2f %10.2f %+10.2f   [%+.2f, %+.2f] %s" % (label, medians[key][0], medians[key][1],
                                                                  medians[key][0] - medians[key][1], low, high, unit))
    shell = [run["exec_load_ms"] for run in results["shell"]]
    bare = [run["exec_load_ms"] for run in results["bare"]]
    low, high = bootstrap_interval(shell, bare, lambda s, b: s / b, rng)
    ratio = medians["exec_load_ms"][0] / medians["exec_load_ms"][1]
    main_diff = medians["exec_main_ms"][0] - medians["exec_main_ms"][1]
    main_source = "full starts"
    if main_only["shell"]:
        shell_main, bare_main = main_only["shell"], main_only["bare"]
        main_diff = statistics.median(shell_main) - statistics.median(bare_main)
        low_main, high_main = bootstrap_interval(shell_main, bare_main, lambda s, b: s - b, rng)
        main_source = "%d starts each, ended at main()" % len(shell_main)
        print("%-18s %10.2f %10.2f %+10.2f   [%+.2f, %+.2f] ms  (%s)"
              % ("exec -> main() *", statistics.median(shell_main), statistics.median(bare_main), main_diff,
                 low_main, high_main, main_source))
    rss_diff = medians["ui_rss_peak"][0] - medians["ui_rss_peak"][1]
    print()
    print("goal exec -> main() within 2 ms of bare:   %+.2f ms  %s  (%s)"
          % (main_diff, "met" if main_diff <= 2 else "MISSED", main_source))
    print("goal exec -> page_load <= 1.01 x bare:     %.3f x [%.3f, %.3f]  %s"
          % (ratio, low, high, "met" if ratio <= 1.01 else "MISSED"))
    print("goal UI peak RSS <= bare + 5 MiB:          %+.2f MiB  %s" % (rss_diff, "met" if rss_diff <= 5 else "MISSED"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=20, help="alternating rounds (at least 10)")
    parser.add_argument("--main-runs", type=int, default=0,
                        help="further alternating starts of each program that end at main(), for a tighter exec -> "
                             "main() figure (the goal then uses them)")
    parser.add_argument("--probes", help="folder of ervo_exec_probe and libervo_main_probe.so (default: the bare "
                                         "program's folder)")
    args = parser.parse_args()
    if args.runs < 10:
        parser.error("at least 10 rounds")
    probe_dir = args.probes or os.path.dirname(os.path.abspath(args.bare))
    probes = (os.path.join(probe_dir, "ervo_exec_probe"), os.path.join(probe_dir, "libervo_main_probe.so"))
    for path in probes:
        if not os.path.exists(path):
            parser.error("%s is missing (build the bench/startup targets)" % path)
    binaries = {"shell": os.path.abspath(args.shell), "bare": os.path.abspath(args.bare)}

    caches = tempfile.mkdtemp(prefix="ervo-bench-caches-")
    SHARED_CACHES.update({"GST_REGISTRY_1_0": os.path.join(caches, "gstreamer-registry.bin"),
                          "MESA_SHADER_CACHE_DIR": os.path.join(caches, "mesa-shaders")})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/studio" % server.server_address[1]
    results = {"shell": [], "bare": []}
    with harness.Desktop() as desktop:
        one_run(binaries["bare"], probes, desktop, url)  # warm the file cache for both: the same engine libraries
        one_run(binaries["shell"], probes, desktop, url)
        for index in range(args.runs):
            # Alternate which program goes first, so that neither always follows the other.
            order = ("shell", "bare") if index % 2 == 0 else ("bare", "shell")
            for name in order:
                run = one_run(binaries[name], probes, desktop, url)
                results[name].append(run)
                print("round %2d %-5s exec->main %6.2f ms  exec->page_load %7.1f ms  processMs %5d  "
                      "UI RSS %6.1f/%6.1f MiB  tree %7.1f MiB"
                      % (index + 1, name, run["exec_main_ms"], run["exec_load_ms"], run["process_ms"],
                         run["ui_rss_load"], run["ui_rss_peak"], run["tree_peak"]), flush=True)
        main_only = {"shell": [], "bare": []}
        for index in range(args.main_runs):
            order = ("shell", "bare") if index % 2 == 0 else ("bare", "shell")
            for name in order:
                main_only[name].append(one_start_to_main(binaries[name], probes, desktop, url))
    server.shutdown()
    shutil.rmtree(caches, ignore_errors=True)
    report(results, main_only)


if __name__ == "__main__":
    main()
