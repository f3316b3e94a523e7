#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""tools/check-layers on throw-away engine trees: a wrong-way include fails whatever its
spelling, and includes that run one way or reach no engine file pass."""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-layers")

# A small engine whose includes all run one way.
CLEAN_TREE = {
    "loop.h": "#pragma once\n",
    "loop.cpp": '#include "loop.h"\n#include "site/rptr.h"\n#include "reports/status.h"\n',
    "core/clock.h": "#pragma once\n#include <cstdint>\n",
    "core/clock.cpp": '#include "core/clock.h"\n#include <vector>\n',
    "links/xrf.h": '#pragma once\n#include "core/clock.h"\n',
    "links/xrf.cpp": '#include "links/xrf.h"\n#include <sys/socket.h>\n',
    "site/rptr.h": '#pragma once\n#include "links/xrf.h"\n',
    "site/rptr.cpp": '#include "site/rptr.h"\n#include "core/clock.h"\n',
    "reports/status.h": '#pragma once\n#include "core/clock.h"\n',
    "reports/status.cpp": '#include "reports/status.h"\n#include "links/xrf.h"\n',
}


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="check_layers")
        self.trees = 0
        self.new_tree()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def new_tree(self):
        """Makes self.engine a fresh clean engine tree in a folder of its own."""
        self.trees += 1
        self.engine = os.path.join(self.tmp, str(self.trees), "engine")
        for name, text in CLEAN_TREE.items():
            self.write(name, text)

    def write(self, name, text, append=False):
        path = os.path.join(self.engine, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a" if append else "w") as f:
            f.write(text)

    def run_check(self, *args):
        return subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=60)

    def test_a_clean_tree_passes(self):
        result = self.run_check(self.engine)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "engine layers: every include runs one way\n")
        self.assertEqual(result.stderr, "")

    def test_wrong_way_includes_fail_whatever_their_spelling(self):
        # (what, file, line added to it, what the report says after "<path>: ")
        cases = [
            ("plain", "links/xrf.cpp", '#include "site/rptr.h"\n', 'links must not include "site/rptr.h"'),
            ("angle brackets", "core/clock.cpp", "#include <links/xrf.h>\n", "core must not include <links/xrf.h>"),
            ("through ..", "links/xrf.h", '#include "links/../site/rptr.h"\n',
             'links must not include "links/../site/rptr.h" (site/rptr.h)'),
            ("beside the file", "links/xrf.cpp", '#include "../site/rptr.h"\n',
             'links must not include "../site/rptr.h" (site/rptr.h)'),
            ("dot folders", "core/clock.h", '#include "./../reports/./status.h"\n',
             'core must not include "./../reports/./status.h" (reports/status.h)'),
            ("spaces around #", "core/clock.h", '  #  include   "site/rptr.h"\n',
             'core must not include "site/rptr.h"'),
            ("tabs, no space before the name", "links/xrf.cpp", "\t#\tinclude<site/rptr.h> // why\n",
             "links must not include <site/rptr.h>"),
            ("reports to the site side", "reports/status.cpp", '#include "site/rptr.h"\n',
             'reports must not include "site/rptr.h"'),
            ("links to the reports", "links/xrf.cpp", '#include "reports/status.h"\n',
             'links must not include "reports/status.h"'),
            ("the top by its name", "site/rptr.cpp", '#include "loop.h"\n', 'includes "loop.h" from the top'),
            ("the top through ..", "core/clock.cpp", '#include "../loop.h"\n',
             'includes "../loop.h" (loop.h) from the top'),
            ("the top in brackets", "reports/status.h", "# include <loop.h>\n", "includes <loop.h> from the top"),
            ("from a sub-folder", "core/detail/bits.h", '#include "../../site/rptr.h"\n',
             'core must not include "../../site/rptr.h" (site/rptr.h)'),
        ]
        for what, name, line, report in cases:
            with self.subTest(what):
                self.new_tree()
                self.write(name, line, append=True)
                result = self.run_check(self.engine)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(result.stderr, f"{self.engine}/{name}: {report}\n")
                self.assertEqual(result.stdout, "")

    def test_includes_that_run_one_way_or_leave_the_engine_pass(self):
        # (what, files added beside the clean tree, file, line added to it)
        cases = [
            ("system headers", {}, "core/clock.cpp",
             "#include <vector>\n#include <sys/socket.h>\n#include <nlohmann/json.hpp>\n#include <wx/string.h>\n"),
            ("odd spellings one way", {}, "site/rptr.cpp",
             ' # include <core/clock.h>\n#include "../links/./xrf.h"\n#include "site/../links/xrf.h"\n'),
            ("the same layer beside the file", {}, "core/clock.cpp", '#include "clock.h"\n#include "./clock.h"\n'),
            # As the compiler does, a quoted name is looked for beside the file first.
            ("a quoted name found beside the file", {"links/site/rptr.h": "#pragma once\n"}, "links/xrf.cpp",
             '#include "site/rptr.h"\n'),
            ("a header outside the engine", {"../outside.h": "#pragma once\n"}, "core/clock.cpp",
             '#include "../../outside.h"\n'),
            ("a name no engine file has", {}, "core/clock.cpp", '#include "loop_helpers.h"\n#include <site/none.h>\n'),
            ("not an include", {}, "core/clock.cpp", '#include_next <site/rptr.h>\n// #include "site/rptr.h" once\n'),
        ]
        for what, extra, name, line in cases:
            with self.subTest(what):
                self.new_tree()
                for extra_name, text in extra.items():
                    self.write(extra_name, text)
                self.write(name, line, append=True)
                result = self.run_check(self.engine)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")

    def test_a_bracketed_name_is_not_looked_for_beside_the_file(self):
        # The compiler finds <site/rptr.h> below the engine root only, whatever lies beside.
        self.write("links/site/rptr.h", "#pragma once\n")
        self.write("links/xrf.cpp", "#include <site/rptr.h>\n", append=True)
        result = self.run_check(self.engine)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"{self.engine}/links/xrf.cpp: links must not include <site/rptr.h>\n")

    def test_every_wrong_way_include_is_reported(self):
        self.write("core/clock.cpp", '#include "links/xrf.h"\n#include <site/rptr.h>\n', append=True)
        self.write("links/xrf.h", '#include "../loop.h"\n', append=True)
        result = self.run_check(self.engine)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines(), [
            f'{self.engine}/core/clock.cpp: core must not include "links/xrf.h"',
            f"{self.engine}/core/clock.cpp: core must not include <site/rptr.h>",
            f'{self.engine}/links/xrf.h: includes "../loop.h" (loop.h) from the top',
        ])

    def test_usage(self):
        result = self.run_check("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("tools/check-layers [ENGINE_DIR]", result.stdout)
        for args in [(self.engine, self.engine), (os.path.join(self.tmp, "nothing-here"),)]:
            with self.subTest(args=args):
                result = self.run_check(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertNotEqual(result.stderr, "")


if __name__ == "__main__":
    unittest.main()
