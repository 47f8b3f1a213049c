#!/usr/bin/env python3
"""scripts/check_floors.py on small trees: a tree that keeps to the floors passes, each kind of broken rule fails with
one line naming the file, the line and the include."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_floors.py"

CLEAN = {
    "src/os/error.hpp": "#pragma once\n#include <string>\n#include <expected>\n",
    "src/os/threads.hpp": '#include "os/error.hpp"\n',
    "src/os/linux/threads.cpp": '#include "os/threads.hpp"\n#include <pthread.h>\n',
    "src/os/windows/win32.hpp": "#include <windows.h>\n",
    "src/os/windows/command_line.hpp": '#include "os/error.hpp"\n',
    "src/os/windows/threads.cpp": '#include "os/windows/win32.hpp"\n#include "os/windows/command_line.hpp"\n',
    "src/os/posix/shell_open.cpp": '#include "os/windows/command_line.hpp"\n#include <unistd.h>\n',
    "src/core/text.hpp": '#include "os/error.hpp"\n#include <nlohmann/json.hpp>\n#include <pcre2.h>\n',
    "src/core/tables.inc": "// generated\n",
    "src/core/bytes.c": '#include "os/error.hpp"\n',
    "src/bridge/bridge.hpp": '#include "core/text.hpp"\n',
    "src/config/configuration.hpp": '#include "bridge/bridge.hpp"\n',
    "src/config/settings.hpp.in": "#pragma once\n#include <cstdint>\n",
    "src/framework/application.hpp": '#include "config/configuration.hpp"\n',
    "src/backends/gtk/gtk_platform.cpp": '#include "framework/application.hpp"\n#include <gtk/gtk.h>\n',
    "src/backends/gtk/glib_ptr.hpp": "#include <glib-object.h>\n",
    "src/backends/gtk/downloads.cpp": '#include "backends/gtk/glib_ptr.hpp"\n',
    "src/backends/win32/win32_platform.cpp": '#include "framework/application.hpp"\n#include "os/windows/win32.hpp"\n',
    "src/commands/dispatcher.cpp": '#include "bridge/bridge.hpp"\n',
    "src/update/updater.cpp": '#include "framework/application.hpp"\n#include "os/threads.hpp"\n#include <sodium.h>\n',
    "src/update/handoff.hpp": '#include "os/windows/command_line.hpp"\n',
    "src/main/main.cpp": '#include "update/updater.hpp"\n#include "commands/dispatcher.hpp"\n',
    "src/release/main.cpp": '#include "update/updater.hpp"\n',
    "packaging/msi/action.cpp": '#include <msi.h>\n#include "os/windows/win32.hpp"\n#include "update/updater.hpp"\n'
                                '#include "arguments.hpp"\n',
    "packaging/msi/arguments.hpp": "#include <string>\n",
}
# Tests, fuzzers and benchmarks include what they test; they are not a floor.
TEST_SOURCES = {
    "tests/support/printable.hpp": "#include <gtest/gtest.h>\n#include <unistd.h>\n",
    "tests/main/main_test.cpp": '#include "main/main.cpp"\n#include "support/printable.hpp"\n',
    "fuzz/url/fuzzer.cpp": '#include "core/text.hpp"\n',
}

# (file, its text, what the one line says): each kind of break, planted alone into the clean tree.
BROKEN = [
    ("src/core/text.cpp", '#include "framework/application.hpp"\n', 'core includes "framework/application.hpp"'),
    ("src/os/files.cpp", '#include "core/text.hpp"\n', 'os includes "core/text.hpp" of core, a floor above'),
    ("src/bridge/gate.cpp", '#include "config/configuration.hpp"\n', "bridge includes"),
    ("src/bridge/routing.cpp", '#include "framework/application.hpp"\n',
     'bridge includes "framework/application.hpp" of framework, a floor above'),
    ("src/commands/opener.cpp", '#include "backends/gtk/platform.hpp"\n', "of backends, the same floor"),
    ("src/release/tool.cpp", '#include "main/main.cpp"\n', 'release includes "main/main.cpp"'),
    ("src/backends/gtk/x.cpp", '#include "backends/win32/win32_platform.cpp"\n', "backend gtk includes"),
    ("src/update/spawn.cpp", "#include <unistd.h>\n", "<unistd.h> is a system header"),
    ("src/core/dialog.cpp", "#include <gtk/gtk.h>\n", "<gtk/gtk.h> is a system header"),
    # An angled include of a project header: written in quotes, and judged by its floor all the same.
    ("src/update/angled.cpp", "#include <framework/application.hpp>\n", "is a header of the project, written in quotes"),
    ("src/core/angled_up.cpp", "#include <os/error.hpp>\n", "<os/error.hpp> is a header of the project"),
    # C and Objective-C++ sources are read as C++ ones are.
    ("src/core/plain.c", '#include "framework/application.hpp"\n', 'core includes "framework/application.hpp"'),
    ("src/core/bridge.mm", '#import "framework/application.hpp"\n', 'core includes "framework/application.hpp"'),
    ("src/framework/native.mm", "#import <objc/runtime.h>\n", "<objc/runtime.h> is a system header"),
    # Toolkit and system headers that no fixed list names.
    ("src/core/object.cpp", "#include <glib-object.h>\n", "<glib-object.h> is a system header"),
    ("src/framework/icon.cpp", "#include <gdk-pixbuf/gdk-pixbuf.h>\n", "<gdk-pixbuf/gdk-pixbuf.h> is a system header"),
    ("src/update/soup.cpp", "#include <libsoup/soup.h>\n", "<libsoup/soup.h> is a system header"),
    ("src/commands/com.cpp", "#include <unknwn.h>\n", "<unknwn.h> is a system header"),
    ("src/core/sockets.cpp", "#include <winsock2.h>\n", "<winsock2.h> is a system header"),
    ("src/update/resolve.cpp", "#include <netdb.h>\n", "<netdb.h> is a system header"),
    # A system header through a project header that includes one.
    ("src/update/win.cpp", '#include "os/windows/win32.hpp"\n', "brings the system header <windows.h> into update"),
    ("src/main/glib.cpp", '#include "backends/gtk/glib_ptr.hpp"\n', "brings the system header <glib-object.h>"),
    # The tests are no floor: nothing includes them.
    ("src/core/uses_tests.cpp", '#include "tests/support/printable.hpp"\n', "core includes"),
    ("src/config/fixture.cpp", '#include "tests/support/printable.hpp"\n', 'from tests/'),
    # Within os: the implementations of one system do not include another's.
    ("src/os/linux/files.cpp", '#include "os/windows/win32.hpp"\n', 'os/linux includes "os/windows/win32.hpp"'),
    ("src/os/posix/files.cpp", '#include "os/linux/threads.cpp"\n', 'os/posix includes "os/linux/threads.cpp"'),
    ("src/os/windows/files.cpp", '#include "os/posix/shell_open.cpp"\n', "os/windows includes"),
    # packaging/ is read too, on the top floor.
    ("packaging/nsis/setup.cpp", '#include "main/main.cpp"\n', 'packaging includes "main/main.cpp" of main'),
    ("packaging/nsis/angled.cpp", "#include <update/updater.cpp>\n", "is a header of the project, written in quotes"),
    # Every source belongs to a floor.
    ("dist/native.cpp", "int x;\n", "dist/native.cpp: a source outside the floors"),
    ("src/widgets/button.cpp", '#include "core/text.hpp"\n', "src/widgets/button.cpp: a source outside the floors"),
]


def run(tree):
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name, text in tree.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        done = subprocess.run([sys.executable, str(CHECKER), str(root)], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class CheckFloors(unittest.TestCase):
    def test_a_tree_that_keeps_to_the_floors_passes(self):
        code, output = run({**CLEAN, **TEST_SOURCES})
        self.assertEqual(code, 0, output)
        self.assertIn(f"{len(CLEAN)} files keep to the floors", output)

    def test_each_broken_rule_fails_naming_file_and_line(self):
        for name, text, expected in BROKEN:
            with self.subTest(name=name):
                code, output = run({**CLEAN, **TEST_SOURCES, name: text})
                self.assertEqual(code, 1, output)
                self.assertIn(f"{name}:", output)
                self.assertIn(expected, output)
                self.assertIn("1 include(s) break the floors", output)

    def test_an_empty_tree_fails(self):
        code, output = run({"README": "nothing\n"})
        self.assertEqual(code, 1)
        self.assertIn("no sources", output)


if __name__ == "__main__":
    unittest.main()
