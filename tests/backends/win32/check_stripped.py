#!/usr/bin/env python3
"""A release executable ships stripped, its symbols beside it: EXE has no symbol table and a debug link naming
EXE.debug, which holds the symbols (main among them).

    check_stripped.py EXE OBJDUMP
"""
import os
import subprocess
import sys
import unittest

EXE, OBJDUMP = sys.argv[1:3]


def objdump(*arguments):
    return subprocess.run([OBJDUMP, *arguments], check=True, capture_output=True, text=True).stdout


class Stripped(unittest.TestCase):
    def test_no_symbols_in_the_executable_and_all_of_them_beside_it(self):
        self.assertNotIn(" main\n", objdump("-t", EXE))
        self.assertIn(".gnu_debuglink", objdump("-h", EXE))
        with open(EXE, "rb") as executable:
            self.assertIn(os.path.basename(EXE).encode() + b".debug\0", executable.read())
        self.assertIn(" main\n", objdump("-t", EXE + ".debug"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
