#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""tests/tutorial_test.py on small made-up tutorials: a walk-through that breaks must fail,
and say where."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tutorial_test  # noqa: E402

OK_SECTION = """## Fine
<!-- section: fine -->

<!-- terminal 1 -->
```sh
echo starting; while sleep 0.05; do :; done
```

<!-- output: terminal 1 -->
```text
starting
```

```sh
mkdir -p run && echo 'one two three' > run/out.txt && echo done
```

<!-- output: command -->
```text
done
```

<!-- output: file run/out.txt -->
```text
one ... three
```

<!-- exit: 3 -->
```sh
exit 3
```

<!-- stop: terminal 1 -->
"""

# (what is wrong, the tutorial, a word the failure must hold)
BROKEN = [
    ("a promised line never comes", """<!-- section: s -->
<!-- terminal 1 -->
```sh
echo hello; while sleep 0.05; do :; done
```
<!-- output: terminal 1; within 1 s -->
```text
goodbye
```
<!-- stop: terminal 1 -->
""", "goodbye"),
    ("lines in another order", """<!-- section: s -->
```sh
printf 'b\\na\\n'
```
<!-- output: command -->
```text
a
b
```
""", "did not show"),
    ("a command fails", """<!-- section: s -->
```sh
false
```
""", "exit status 1"),
    ("a refusal that is not one", """<!-- section: s -->
<!-- exit: 2 -->
```sh
true
```
""", "the tutorial says 2"),
    ("a terminal left running", """<!-- section: s -->
<!-- terminal 1 -->
```sh
while sleep 0.05; do :; done
```
""", "leaves terminal 1 running"),
    ("a file left in the tree", """<!-- section: s -->
```sh
echo stray > examples/announce/exec_1.bat
```
""", "examples/announce/exec_1.bat added"),
    ("a stop of a terminal never started", """<!-- section: s -->
<!-- stop: terminal 2 -->
""", "no terminal 2"),
]


def sections_of(text):
    with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
        f.write(text)
    try:
        return tutorial_test.parse(f.name)
    finally:
        os.unlink(f.name)


class Runner(unittest.TestCase):
    def run_one(self, section):
        with tempfile.TemporaryDirectory() as top:
            tutorial_test.run_section(section, top, os.path.join(top, "scratch"))

    def test_a_walk_through_that_holds_passes(self):
        (section,) = sections_of(OK_SECTION)
        self.run_one(section)

    def test_a_walk_through_that_breaks_fails(self):
        for what, text, said in BROKEN:
            with self.subTest(what):
                (section,) = sections_of(text)
                with self.assertRaises(tutorial_test.Failure) as caught:
                    self.run_one(section)
                self.assertIn(said, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
