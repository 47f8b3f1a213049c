#!/usr/bin/env python3
"""The update path's libraries stay out of the shell.

  check_start_path.py HELPER EXECUTABLE...

Fails when an executable's dynamic section (readelf -d) or the loader's resolution of its dependencies (ldd) names
libcurl, libsodium or libzip, or when the update helper does not: the helper is where they belong, and a helper
without them would mean the names looked for here no longer match what the update code links. Also fails when the
helper carries the core's own standard-stream writer, which would write to the streams the shell's lines share,
instead of the writers that forward its lines to the shell.
"""

import re
import subprocess
import sys
import unittest

UPDATE_LIBRARIES = re.compile(r"^lib(curl|sodium|zip)\.so")
HELPER, EXECUTABLES = sys.argv[1], sys.argv[2:]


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

    def test_the_helper_needs_all_three(self):
        self.assertEqual([re.sub(r"\.so.*", "", name) for name in update_libraries(needed(HELPER))],
                         ["libcurl", "libsodium", "libzip"])

    def test_the_helper_forwards_stream_lines_instead_of_writing_them(self):
        def symbols(path):
            return subprocess.run(["nm", "-C", path], check=True, capture_output=True, text=True).stdout

        # The executable's own writer is what the names below look for; the helper must have none of it.
        self.assertIn("ervo::stdio::(anonymous namespace)::stream_lock", symbols(EXECUTABLES[0]))
        helper = symbols(HELPER)
        self.assertIn("ervo::stdio::write_stderr_line(", helper, "no symbol table to check (stripped helper?)")
        self.assertNotIn("stream_lock", helper)
        self.assertNotIn("prepare_once", helper)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
