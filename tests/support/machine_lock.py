"""A lock that the test suites of every worktree on the machine share: the Debian package tests take
/tmp/ervo-deb-install.lock while they install the package (or look at its state underneath an overlay)."""

import contextlib
import fcntl
import time

INSTALL_LOCK = "/tmp/ervo-deb-install.lock"
LOCK_WAIT_SECONDS = 300


@contextlib.contextmanager
def machine_wide_lock(path=INSTALL_LOCK, wait_seconds=LOCK_WAIT_SECONDS):
    """Holds an exclusive flock on `path` (made when missing); fails after `wait_seconds` of waiting for it."""
    with open(path, "a") as lock:
        deadline = time.monotonic() + wait_seconds
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise AssertionError("%s stayed locked for %d seconds" % (path, wait_seconds))
                time.sleep(0.5)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
