"""Run the shell like a user would, for end-to-end tests. Python standard library only.

    import harness
    with harness.Desktop() as desktop:                      # own Xvfb on a free display, with openbox
        with harness.Shell(binary, desktop, env={"ERVO_STUDIO_URL": url}) as shell:
            shell.wait_for_stdout(harness.PAGE_LOAD)        # a regex (or a predicate) over whole lines
            shell.close_window()                            # like a user: the window manager's close
            assert shell.wait_exit() == 0

Desktop(window_manager=True, screen="1920x1200x24")
    .display (":N"), .env (dict with DISPLAY), .run(args) -> CompletedProcess of an X client on this display.
Shell(binary, desktop, env=None, home=None, stdout="pipe", built_as=None)
    env: extra variables; a value of None removes a variable; values may be str or bytes.
    home: a folder used as HOME with XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME under it (default: a fresh
          temporary folder, removed afterwards); pass the same folder to two Shells to keep the profile.
    stdout: "pipe" (lines collected), a path (written to that file), "closed" (descriptor 1 closed), "gone"
            (a pipe whose reader is closed before the shell starts) or "held" (a pipe nobody reads until
            .read_stdout() is called: a reader that has stopped).
    built_as: the build's executable that `binary` is a copy of, for its build settings (default: `binary` itself;
              for a copy installed where no settings file sits beside it).
    .stdout_lines / .stderr_lines       lines so far, without their line feeds
    .read_stdout()                      starts reading a "held" standard output
    .wait_for_stdout(match, count=1)    the count-th matching line; .wait_for_stderr(match) likewise
    .window_id()                        X id of the shell's window titled with its product name (waits for it)
    .close_window()                     asks the window manager to close that window
    .screenshot() -> (width, height, rgb bytes) of the window
    .wait_exit() -> exit status; .kill()
Every wait is bounded (TIMEOUT seconds) and raises HarnessTimeout with what was seen so far.
free_loopback_port() -> a TCP port on 127.0.0.1 that refuses connections (nothing listens).
web_processes(pid) -> PIDs of the WebKit web processes that the process `pid` started (its children named so).

For tests that start a program themselves (their own environment and arguments) on a Desktop:
poll(what, check, timeout=TIMEOUT, interval=0.05, describe=lambda: "")
    calls check() until it returns something other than None or False and returns that; after timeout seconds
    raises HarnessTimeout naming what, with describe() appended.
LineCollector(stream)
    reads a binary stream on a thread of its own from the start: .snapshot() the lines so far, without their line
    feeds; .closed once the stream has ended; .join(timeout=TIMEOUT) waits for that, after which .lines is final.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_settings  # noqa: E402

TIMEOUT = 60
LAUNCH = re.compile(r'^\[bench\] \{"phase":"launch","url":.*\}$')
PAGE_LOAD = re.compile(r'^\[bench\] \{"phase":"page_load","processMs":(0|[1-9][0-9]*)\}$')


class HarnessTimeout(AssertionError):
    pass


def poll(what, check, timeout=TIMEOUT, interval=0.05, describe=lambda: ""):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result is not None and result is not False:
            return result
        if time.monotonic() > deadline:
            raise HarnessTimeout("timed out waiting for %s; %s" % (what, describe()))
        time.sleep(interval)


def install_shell(folder, shell, extensions, update_helper=None, name=None):
    """Lays the shell out in `folder` as an installation has it: the executable (as `name`, else its own name), the
    page-bridge extensions in ervo-webext/ and, where the build has one, the update helper beside the executable.
    Returns the executable's path."""
    os.makedirs(os.path.join(folder, "ervo-webext"), exist_ok=True)
    path = os.path.join(folder, name or os.path.basename(shell))
    shutil.copy2(shell, path)
    build_settings.copy_beside(shell, path)
    for extension in extensions:
        shutil.copy2(extension, os.path.join(folder, "ervo-webext"))
    if update_helper:
        shutil.copy2(update_helper, folder)
    return path


def processes_of(executable):
    """Process ids whose executable is `executable` (a real path)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == executable:
                    found.append(int(entry))
            except OSError:
                pass  # ended meanwhile, or not ours to look at
    return found


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def child_processes(parent, matches):
    """The processes whose parent is `parent` and for which `matches(pid)` holds (it may raise OSError: a process
    that has just ended)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == parent and matches(int(entry)):
                found.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    return found


def web_processes(parent):
    def is_web_process(pid):
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip().startswith("WebKitWebProces")

    return child_processes(parent, is_web_process)


class Desktop:
    def __init__(self, window_manager=True, screen="1920x1200x24"):
        self.window_manager = window_manager
        self.screen = screen
        self.display = None
        self._xvfb = None
        self._wm = None
        self._dir = None

    @property
    def env(self):
        return {"DISPLAY": self.display}

    def run(self, args, **kwargs):
        env = dict(os.environ, DISPLAY=self.display, HOME=self._dir)
        return subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=TIMEOUT, **kwargs)

    def __enter__(self):
        self._dir = tempfile.mkdtemp(prefix="ervo-desktop-")
        read_end, write_end = os.pipe()
        # -displayfd: the server picks a free display number itself and writes it to the pipe once it accepts
        # connections, so parallel tests never collide.
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as reader:
            while not number.endswith(b"\n"):
                chunk = reader.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb ended before it reported its display")
                number += chunk
        self.display = ":" + number.decode().strip()
        if self.window_manager:
            self._wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.display,
                                                                               HOME=self._dir),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            poll("the window manager", lambda: self.run(["wmctrl", "-m"]).returncode == 0)
        return self

    def __exit__(self, *exc):
        for process in (self._wm, self._xvfb):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self._dir, ignore_errors=True)


class LineCollector:
    def __init__(self, stream):
        self.lines = []
        self.closed = False
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            text = raw.decode("utf-8", errors="surrogateescape")
            with self._lock:
                self.lines.append(text[:-1] if text.endswith("\n") else text)
        with self._lock:
            self.closed = True

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def join(self, timeout=TIMEOUT):
        self._thread.join(timeout)


def _matches(match, line):
    if callable(match):
        return match(line)
    if isinstance(match, str):
        return re.search(match, line) is not None
    return match.search(line) is not None


class Shell:
    def __init__(self, binary, desktop, env=None, home=None, stdout="pipe", built_as=None, cwd=None):
        self.binary = binary
        self.cwd = cwd
        self.built_as = built_as or binary
        self.desktop = desktop
        self.extra_env = env or {}
        self.home = home
        self._own_home = home is None
        self.stdout_mode = stdout
        self.process = None
        self._out = None
        self._err = None
        self._window = None

    # -- start and stop --
    def __enter__(self):
        if self._own_home:
            self.home = tempfile.mkdtemp(prefix="ervo-home-")
        runtime_dir = os.path.join(self.home, "runtime")
        os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
        env = {
            b"PATH": os.environb.get(b"PATH", b"/usr/bin:/bin"),
            b"HOME": self.home.encode(),
            b"XDG_DATA_HOME": os.path.join(self.home, "data").encode(),
            b"XDG_CACHE_HOME": os.path.join(self.home, "cache").encode(),
            b"XDG_CONFIG_HOME": os.path.join(self.home, "config").encode(),
            b"XDG_RUNTIME_DIR": runtime_dir.encode(),
            b"NO_AT_BRIDGE": b"1",
        }
        for key in (b"LANG", b"LC_ALL", b"ASAN_OPTIONS", b"UBSAN_OPTIONS", b"TSAN_OPTIONS", b"LSAN_OPTIONS"):
            if key in os.environb:
                env[key] = os.environb[key]
        if self.desktop:
            env[b"DISPLAY"] = self.desktop.display.encode()
        for key, value in self.extra_env.items():
            key = key.encode() if isinstance(key, str) else key
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value.encode() if isinstance(value, str) else value

        stdout_target, reader_to_close, stdout_file = subprocess.PIPE, None, None
        pass_fds = ()
        preexec = None
        if self.stdout_mode == "closed":
            stdout_target = subprocess.DEVNULL
            preexec = lambda: os.close(1)  # noqa: E731 - runs in the child between fork and exec
        elif self.stdout_mode == "gone":
            read_end, write_end = os.pipe()
            os.close(read_end)
            stdout_target, reader_to_close = write_end, write_end
        elif self.stdout_mode not in ("pipe", "held"):
            stdout_file = open(self.stdout_mode, "wb")
            stdout_target = stdout_file
        self.process = subprocess.Popen([self.binary], env=env, stdin=subprocess.DEVNULL, stdout=stdout_target,
                                        stderr=subprocess.PIPE, preexec_fn=preexec, pass_fds=pass_fds,
                                        start_new_session=True, cwd=self.cwd)
        if reader_to_close is not None:
            os.close(reader_to_close)
        if stdout_file:
            stdout_file.close()
        self._out = LineCollector(self.process.stdout) if self.stdout_mode == "pipe" else None
        self._err = LineCollector(self.process.stderr)
        return self

    def read_stdout(self):
        assert self.stdout_mode == "held" and self._out is None
        self._out = LineCollector(self.process.stdout)

    def __exit__(self, *exc):
        self.kill()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def kill(self):
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
        elif self.process:
            # The web and network processes of an exited shell may linger for a moment; end the whole group.
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def wait_exit(self, timeout=TIMEOUT):
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessTimeout("the shell did not exit; stderr: %r" % self.stderr_lines[-10:])
        if self._out:
            self._out.join()
        self._err.join()
        return status

    # -- output --
    @property
    def stdout_lines(self):
        return self._out.snapshot() if self._out else []

    @property
    def stderr_lines(self):
        return self._err.snapshot()

    def _wait_for(self, collector, name, match, count):
        def check():
            found = [line for line in collector.snapshot() if _matches(match, line)]
            if len(found) >= count:
                return found[count - 1]
            if collector.closed:
                raise HarnessTimeout("%s closed before %d matching lines; saw %r; stderr %r"
                                     % (name, count, collector.snapshot()[-10:], self.stderr_lines[-10:]))
            return None
        return poll("%d matching line(s) on %s" % (count, name), check,
                     describe=lambda: "saw %r; stderr %r" % (collector.snapshot()[-10:], self.stderr_lines[-10:]))

    def wait_for_stdout(self, match, count=1):
        return self._wait_for(self._out, "stdout", match, count)

    def wait_for_stderr(self, match, count=1):
        return self._wait_for(self._err, "stderr", match, count)

    # -- the window --
    def windows(self):
        """X ids of the shell's top-level windows known to the window manager."""
        listing = self.desktop.run(["wmctrl", "-l", "-p"]).stdout
        ids = []
        for line in listing.splitlines():
            parts = line.split(None, 4)
            if len(parts) >= 4 and parts[2] == str(self.process.pid):
                ids.append(parts[0])
        return ids

    def window_id(self):
        if self._window is None:
            title = build_settings.of_executable(self.built_as)["product_name"]

            def find():
                listing = self.desktop.run(["wmctrl", "-l", "-p"]).stdout
                for line in listing.splitlines():
                    parts = line.split(None, 4)
                    if len(parts) == 5 and parts[2] == str(self.process.pid) and parts[4] == title:
                        return parts[0]
                return None
            self._window = poll("the shell's window", find, describe=lambda: repr(self.stderr_lines[-10:]))
        return self._window

    def close_window(self):
        result = self.desktop.run(["wmctrl", "-i", "-c", self.window_id()])
        if result.returncode != 0:
            raise AssertionError("wmctrl -c failed: %s" % result.stderr)

    def screenshot(self):
        """The window's content as (width, height, RGB bytes)."""
        result = subprocess.run(["import", "-window", self.window_id(), "-depth", "8", "ppm:-"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(os.environ, DISPLAY=self.desktop.display),
                                timeout=TIMEOUT)
        if result.returncode != 0:
            raise AssertionError("import failed: %s" % result.stderr.decode(errors="replace"))
        return parse_ppm(result.stdout)


def parse_ppm(data):
    """(width, height, rgb bytes) of a binary PPM (P6, maxval 255)."""
    fields, position = [], 0
    while len(fields) < 4:
        while data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b"#":
            position = data.index(b"\n", position) + 1
            continue
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not a P6 PPM with maxval 255")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[position + 1:position + 1 + width * height * 3]
    return width, height, pixels


def pixel(image, x, y):
    width, _, pixels = image
    offset = (y * width + x) * 3
    return tuple(pixels[offset:offset + 3])
