#!/usr/bin/env python3
"""The update path's libraries stay out of the shell.

  check_start_path.py HELPER PAGE_BRIDGE_MODULE EXECUTABLE...

Fails when an executable's dynamic section (readelf -d) or the loader's resolution of its dependencies (ldd) names
libcurl, libsodium or libzip, or when the update helper does not: the helper is where they belong, and a helper
without them would mean the names looked for here no longer match what the update code links. Also fails when the
helper carries the core's own standard-stream writer, which would write to the streams the shell's lines share,
instead of the writers that forward its lines to the shell.

The loader's work before main() is checked here too, by what it depends on: every symbol lookup of a start walks the
executable's needed libraries first, in order, so an executable needs exactly what a bare WebKitGTK program needs
(further libraries of WebKit's are reached through WebKit). The page bridge module, which every web process loads,
needs none of WebKit's libraries, whose whole dependency tree the loader would otherwise gather again.
"""

import re
import subprocess
import sys
import unittest

UPDATE_LIBRARIES = re.compile(r"^lib(curl|sodium|zip)\.so")
BARE_WEBKIT_PROGRAM_NEEDS = ["libwebkit2gtk-4.1.so.0", "libgtk-3.so.0", "libgobject-2.0.so.0", "libglib-2.0.so.0",
                             "libstdc++.so.6", "libgcc_s.so.1", "libc.so.6"]
SANITIZER_RUNTIMES = re.compile(r"^lib(a|ub|t|l|hwa)san\.so")
WEBKIT_LIBRARIES = re.compile(r"^lib(webkit2gtk|javascriptcoregtk|gtk|gdk|soup|gio|gobject|glib)")
HELPER, PAGE_BRIDGE_MODULE, EXECUTABLES = sys.argv[1], sys.argv[2], sys.argv[3:]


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

    def test_executables_need_what_a_bare_webkit_program_needs_in_its_order(self):
        for executable in EXECUTABLES:
            with self.subTest(executable=executable):
                names = needed(executable)
                if any(SANITIZER_RUNTIMES.match(name) for name in names):
                    self.skipTest("a sanitizer build links its runtimes' own way; start-up cost is not its concern")
                self.assertEqual(names, BARE_WEBKIT_PROGRAM_NEEDS)

    def test_the_page_bridge_module_needs_no_webkit_library(self):
        names = needed(PAGE_BRIDGE_MODULE)
        self.assertIn("libc.so.6", names)
        self.assertEqual([name for name in names if WEBKIT_LIBRARIES.match(name)], [])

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
