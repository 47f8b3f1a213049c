#!/usr/bin/env python3
"""What the dynamic loader does before main(), counted rather than timed, so that a busy machine does not blur it:
the objects loaded (ldd) and the symbol and relative relocations processed (the loader's own statistics).

    python3 bench/startup/loader_cost.py build/release/src/main/ervo-studio build/release/bench/startup/ervo_bare_webkit

Each program is started without a display, so nothing past its start-up runs; it exits at once.
"""

import os
import re
import subprocess
import sys


def loader_statistics(program):
    env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["LD_DEBUG"] = "statistics"
    err = subprocess.run([program], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60).stderr
    relocations = int(re.search(r"number of relocations: (\d+)", err).group(1))
    relative = int(re.search(r"number of relative relocations: (\d+)", err).group(1))
    return relocations, relative


def loaded_objects(program):
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    return len([line for line in out.splitlines() if line.strip()])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    print("%-50s %8s %12s %14s" % ("program", "objects", "symbol rel.", "relative rel."))
    for program in sys.argv[1:]:
        relocations, relative = loader_statistics(program)
        print("%-50s %8d %12d %14d" % (program[-50:], loaded_objects(program), relocations, relative))


if __name__ == "__main__":
    main()
