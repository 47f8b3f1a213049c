#!/usr/bin/env python3
"""The update path's libraries stay off the start path.

  check_start_path.py MODULE EXECUTABLE...

Fails when an executable's dynamic section (readelf -d) or the loader's resolution of its dependencies (ldd) names
libcurl, libsodium or libzip, or when the update module does not: the module is where they belong, and a module
without them would mean the names looked for here no longer match what the update code links. Also fails when the
module carries the core's own standard-stream writer (its lock would be a second one in the process) instead of the
forwarding writers.
"""

import re
import subprocess
import sys
import unittest

UPDATE_LIBRARIES = re.compile(r"^lib(curl|sodium|zip)\.so")
MODULE, EXECUTABLES = sys.argv[1], sys.argv[2:]


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def resolved(path):
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def update_libraries(names):
    return sorted({name for name in names if UPDATE_LIBRARIES.match(name.rsplit("/", 1)[-1])})


class StartPath(unittest.TestCase):
    def test_executables_do_not_need_the_update_libraries(self):
        self.assertTrue(EXECUTABLES)
        for executable in EXECUTABLES:
            with self.subTest(executable=executable):
                self.assertTrue(needed(executable), "readelf found no NEEDED entries at all")
                self.assertEqual(update_libraries(needed(executable)), [])
                self.assertEqual(update_libraries(resolved(executable)), [])

    def test_the_module_needs_all_three(self):
        self.assertEqual([re.sub(r"\.so.*", "", name) for name in update_libraries(needed(MODULE))],
                         ["libcurl", "libsodium", "libzip"])

    def test_the_module_exports_only_its_entry(self):
        out = subprocess.run(["nm", "-D", "--defined-only", MODULE], check=True, capture_output=True, text=True).stdout
        self.assertEqual([line.split()[-1] for line in out.splitlines()], ["ervo_update_module_run_v2"])

    def test_the_module_forwards_stream_lines_instead_of_locking_its_own(self):
        def symbols(path):
            return subprocess.run(["nm", "-C", path], check=True, capture_output=True, text=True).stdout

        # The executable's own writer is what the names below look for; the module must have none of it.
        self.assertIn("ervo::stdio::(anonymous namespace)::stream_lock", symbols(EXECUTABLES[0]))
        module = symbols(MODULE)
        self.assertIn("ervo::stdio::write_stderr_line(", module, "no symbol table to check (stripped module?)")
        self.assertNotIn("stream_lock", module)
        self.assertNotIn("prepare_once", module)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
