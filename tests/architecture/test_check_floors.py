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
    "src/os/error.hpp": "#pragma once\n",
    "src/os/threads.hpp": '#include "os/error.hpp"\n',
    "src/os/linux/threads.cpp": '#include "os/threads.hpp"\n#include <pthread.h>\n',
    "src/core/text.hpp": '#include "os/error.hpp"\n',
    "src/framework/bridge/bridge.hpp": '#include "core/text.hpp"\n',
    "config/configuration.hpp": '#include "framework/bridge/bridge.hpp"\n',
    "src/framework/application.hpp": '#include "config/configuration.hpp"\n',
    "src/backends/gtk/gtk_platform.cpp": '#include "framework/application.hpp"\n#include <gtk/gtk.h>\n',
    "src/backends/win32/win32_platform.cpp": '#include "framework/application.hpp"\n#include <windows.h>\n',
    "src/commands/dispatcher.cpp": '#include "framework/bridge/bridge.hpp"\n',
    "src/update/updater.cpp": '#include "framework/application.hpp"\n#include "os/threads.hpp"\n',
    "src/main/main.cpp": '#include "update/updater.hpp"\n#include "commands/dispatcher.hpp"\n',
    "src/release/main.cpp": '#include "update/updater.hpp"\n',
}

BROKEN = [
    ("src/core/text.cpp", '#include "framework/application.hpp"\n', 'core includes "framework/application.hpp"'),
    ("src/os/files.cpp", '#include "core/text.hpp"\n', 'os includes "core/text.hpp" of core, a floor above'),
    ("src/framework/bridge/gate.cpp", '#include "config/configuration.hpp"\n', "framework/bridge includes"),
    ("src/commands/opener.cpp", '#include "backends/gtk/gtk_platform.cpp"\n', "of backends, the same floor"),
    ("src/release/tool.cpp", '#include "main/main.cpp"\n', 'release includes "main/main.cpp"'),
    ("src/backends/gtk/x.cpp", '#include "backends/win32/win32_platform.cpp"\n', "backend gtk includes"),
    ("src/update/spawn.cpp", "#include <unistd.h>\n", "<unistd.h> is a system header"),
    ("src/core/dialog.cpp", "#include <gtk/gtk.h>\n", "<gtk/gtk.h> is a system header"),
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
        code, output = run(CLEAN)
        self.assertEqual(code, 0, output)
        self.assertIn(f"{len(CLEAN)} files keep to the floors", output)

    def test_each_broken_rule_fails_naming_file_and_line(self):
        for name, text, expected in BROKEN:
            with self.subTest(name=name):
                code, output = run({**CLEAN, name: text})
                self.assertEqual(code, 1, output)
                self.assertIn(f"{name}:1: ", output)
                self.assertIn(expected, output)
                self.assertIn("1 include(s) break the floors", output)

    def test_an_empty_tree_fails(self):
        code, output = run({"README": "nothing\n"})
        self.assertEqual(code, 1)
        self.assertIn("no sources", output)


if __name__ == "__main__":
    unittest.main()
