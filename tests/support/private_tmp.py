"""A fresh tmpfs over a shared folder such as /tmp, inside a private mount namespace, with the entries this run lives
in bound back in: a checkout cloned under /tmp keeps its sources, its build and its scratch files reachable."""

import os
import subprocess


def entries_in_use_below(folder, paths):
    """The names of `folder`'s entries that hold any of `paths` (after links are followed)."""
    names = set()
    for path in paths:
        relative = os.path.relpath(os.path.realpath(path), os.path.realpath(folder))
        if relative != "." and relative != ".." and not relative.startswith(".." + os.sep):
            names.add(relative.split(os.sep, 1)[0])
    return sorted(names)


def mount_tmpfs_keeping(folder, paths, options, source="tmpfs"):
    """Mounts a tmpfs with `options` on `folder`; each entry of the old folder that holds one of `paths` is bound
    back in at its name."""
    kept = entries_in_use_below(folder, paths)
    original = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, source, folder], check=True)
        for name in kept:
            target = os.path.join(folder, name)
            os.mkdir(target)
            # The descriptor still names the folder under the new mount (as a path, it would name the new one).
            subprocess.run(["mount", "--no-canonicalize", "--rbind",
                            "/proc/%d/fd/%d/%s" % (os.getpid(), original, name), target], check=True)
    finally:
        os.close(original)
