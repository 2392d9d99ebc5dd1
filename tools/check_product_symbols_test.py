#!/usr/bin/env python3
"""Plants each kind of test machinery in a small shared library and checks
that check_product_symbols.py refuses it, and passes a clean one.

usage: check_product_symbols_test.py [C++ compiler]
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_product_symbols.py")
COMPILER = "c++"

CLEAN = 'extern "C" int nsc_version() { return 1; }\n'

PLANTED = {
    "a child-process class":
        "namespace nsc { struct ChildProcess { int wait(); };\n"
        "int ChildProcess::wait() { return 0; } }\n",
    "a subprocess function":
        "namespace nsc { int subprocess_run() { return 0; } }\n",
    "a global a test sets":
        'extern "C" void setDpiForTesting(int) {}\n',
    "the Wine path lookup, by name":
        'extern "C" const char* lookup() {\n'
        '  return "wine_get_unix_file_name"; }\n',
    "a stand-in setting":
        'extern "C" const char* setting() { return "NSC_STANDIN_FAULT"; }\n',
}


def build(folder, name, source):
    path = os.path.join(folder, name + ".cpp")
    with open(path, "w") as f:
        f.write(CLEAN + source)
    library = os.path.join(folder, name + ".so")
    subprocess.run([COMPILER, "-shared", "-fPIC", "-o", library, path],
                   check=True)
    return library


def check(library):
    return subprocess.run([sys.executable, CHECK, library],
                          capture_output=True, text=True)


class CheckProductSymbolsTest(unittest.TestCase):
    def test_planted_machinery_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            for i, (what, source) in enumerate(PLANTED.items()):
                with self.subTest(what):
                    done = check(build(folder, f"planted{i}", source))
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn("holds test machinery", done.stdout)

    def test_a_clean_library_passes(self):
        with tempfile.TemporaryDirectory() as folder:
            done = check(build(folder, "clean", ""))
            self.assertEqual(done.returncode, 0, done.stdout)

    def test_a_missing_file_fails(self):
        with tempfile.TemporaryDirectory() as folder:
            done = check(os.path.join(folder, "missing.so"))
            self.assertEqual(done.returncode, 1, done.stdout)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        COMPILER = sys.argv.pop(1)
    unittest.main()
