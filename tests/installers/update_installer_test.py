#!/usr/bin/env python3
"""The NSIS update installer beside the setup program: both are Windows programs made from the same shell; the update
installer holds the shell's bytes as they are (so that a small change of the program is a small change of the file,
and a delta patch between two releases stays small), the setup program holds them compressed.

    update_installer_test.py --setup SETUP.exe --update UPDATE.exe --shell ERVO-STUDIO.exe
"""

import argparse
import sys
import unittest

parser = argparse.ArgumentParser()
for name in ("setup", "update", "shell"):
    parser.add_argument("--" + name, required=True)
ARGS, REST = parser.parse_known_args()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class UpdateInstaller(unittest.TestCase):
    def test_both_are_programs_and_only_the_update_installer_stores_the_shell_as_it_is(self):
        setup, update, shell = read(ARGS.setup), read(ARGS.update), read(ARGS.shell)
        self.assertGreater(len(shell), 1 << 20)
        for installer in (setup, update):
            self.assertEqual(installer[:2], b"MZ")
        self.assertIn(shell, update)
        self.assertNotIn(shell[: 1 << 16], setup)
        self.assertLess(len(setup), len(update))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
