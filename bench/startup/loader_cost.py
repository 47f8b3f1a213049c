#!/usr/bin/env python3
"""What the dynamic loader does before main(), counted rather than timed, so that a busy machine does not blur it:
the objects loaded (ldd), the symbol and relative relocations processed (the loader's own statistics) and, where
valgrind is installed, the instructions executed before main() (callgrind). The instructions also show how far each
symbol lookup had to search: the same relocations cost more when the libraries that most lookups end in come later in
the executable's list of needed libraries.

    python3 bench/startup/loader_cost.py build/release/src/main/ervo-studio build/release/bench/startup/ervo_bare_webkit

Each program is started without a display, so nothing past its start-up runs; it exits at once.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile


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


def instructions_before_main(program):
    """Instructions executed from exec to main() under callgrind, or None without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    with tempfile.TemporaryDirectory(prefix="ervo-loader-cost-") as folder:
        out = os.path.join(folder, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=main", "--callgrind-out-file=" + out, program],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        # The first dump ends where main() begins.
        dumps = sorted(glob.glob(out + ".1"))
        if not dumps:
            return None
        with open(dumps[0]) as dump:
            return int(re.search(r"^summary: (\d+)$", dump.read(), re.M).group(1))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    print("%-50s %8s %12s %14s %22s" % ("program", "objects", "symbol rel.", "relative rel.",
                                          "instructions to main()"))
    for program in sys.argv[1:]:
        relocations, relative = loader_statistics(program)
        instructions = instructions_before_main(program)
        print("%-50s %8d %12d %14d %22s" % (program[-50:], loaded_objects(program), relocations, relative,
                                            "{:,}".format(instructions) if instructions else "(no valgrind)"))


if __name__ == "__main__":
    main()
