#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Follows docs/tutorial.md as a newcomer would and checks the output each step promises.

The tutorial is the source: its ```sh blocks are the commands, run as written from a
scratch copy of the repository top (build/ is the build directory under test), and HTML
comments, invisible when rendered, say how to read them:

  <!-- section: NAME -->            a walk-through; each starts in a fresh scratch tree
  <!-- section: NAME; not run: WHY -->  a walk-through checked elsewhere (WHY says where)
  <!-- terminal N -->               the next block keeps running, in the background, as terminal N
  <!-- exit: N -->                  the next block ends with status N (otherwise 0)
  <!-- output: SOURCE[; within S s] -->  the next block lists lines SOURCE shows, in order
  <!-- stop: terminal N, ... -->    Ctrl-C in those terminals, in that order; each must end

SOURCE is "command" (the block run last), "terminal N" (everything that terminal printed,
each block going on from where the one before it matched) or "file PATH" (the file as it is,
from its start). In an expected line "..." stands for any text; a line is found when it is
part of a line of the source. Each source is waited on until its lines have come or S seconds
(20 by default) have passed. A walk-through must stop every terminal it started, and leave
the tree as it found it (what it writes goes to run/).

    tutorial_test.py --build BUILD_DIR [--list] [SECTION...]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TUTORIAL = os.path.join(SOURCE_DIR, "docs", "tutorial.md")
# What a walk-through edits is copied; what it only reads or runs is linked.
COPIED = ["examples"]
LINKED = ["tools", "contrib"]
# A loaded or emulated machine is slower: every wait for an event is this many times longer
# (the waits written in the tutorial are shown as written).
TIME_FACTOR = max(1.0, float(os.environ.get("TALVEX_TEST_TIME_FACTOR", "1") or 1))
DEFAULT_WITHIN = 20.0
COMMAND_LIMIT = 120.0 * TIME_FACTOR
STOP_LIMIT = 20.0 * TIME_FACTOR

ANNOTATION = re.compile(r"^<!--\s*(section|terminal|exit|output|stop)\b\s*:?\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^```(\S*)\s*$")


class Failure(Exception):
    pass


class Block:
    def __init__(self, line, lang, text, notes):
        self.line, self.lang, self.text, self.notes = line, lang, text, notes


class Section:
    def __init__(self, name, line, skip):
        self.name, self.line, self.skip = name, line, skip
        self.steps = []  # Blocks, and ("stop", line, [terminals])


def parse(path):
    """The sections of the tutorial, each a list of steps in the order written."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    sections, notes, i = [], {}, 0
    while i < len(lines):
        line = lines[i]
        m = ANNOTATION.match(line.strip())
        if m:
            kind, value = m.group(1), m.group(2)
            if kind == "section":
                name, _, rest = value.partition(";")
                rest = rest.strip()
                skip = rest[len("not run:"):].strip() if rest.startswith("not run:") else None
                if rest and skip is None:
                    raise SystemExit(f"{path}:{i + 1}: a section is NAME or NAME; not run: WHY")
                sections.append(Section(name.strip(), i + 1, skip))
            elif not sections:
                raise SystemExit(f"{path}:{i + 1}: {kind} before the first section")
            elif kind == "stop":
                sections[-1].steps.append(("stop", i + 1, [t.strip() for t in value.split(",") if t.strip()]))
            else:
                notes[kind] = value
            i += 1
            continue
        m = FENCE.match(line)
        if m:
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            if sections and (notes or m.group(1) == "sh"):
                sections[-1].steps.append(Block(start, m.group(1), "\n".join(body), notes))
            elif notes:
                raise SystemExit(f"{path}:{start}: an annotated block outside any section")
            notes = {}
        i += 1
    return sections


def expected_pattern(line):
    return re.compile(".*?".join(re.escape(part) for part in line.split("...")))


class Terminal:
    def __init__(self, name, command, cwd, out_path):
        self.name = name
        self.out_path = out_path
        self.cursor = 0
        with open(out_path, "wb") as out:
            # A session of its own, so Ctrl-C reaches the whole command line as it would in a terminal.
            # The output goes to a file, not a terminal: Python programs write each line at
            # once all the same, as they do on a terminal.
            env = dict(os.environ, PYTHONUNBUFFERED="1")
            self.proc = subprocess.Popen(["bash", "-c", command], cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True, env=env)

    def text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def interrupt(self):
        try:
            os.killpg(self.proc.pid, signal.SIGINT)
        except ProcessLookupError:
            pass

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def find_in_order(text, start, wanted):
    """Where the last wanted line was found, each after the one before; None if one is missing."""
    lines = text[start:].split("\n")
    # An unfinished last line may still grow: it counts only once its newline came.
    complete = lines[:-1]
    offset, pos = start, 0
    ends = []
    for line in complete:
        offset += len(line) + 1
        ends.append(offset)
    for pattern in wanted:
        while pos < len(complete) and not pattern.search(complete[pos]):
            pos += 1
        if pos == len(complete):
            return None
        pos += 1
    return ends[pos - 1] if wanted else start


def tail(text, n=40):
    return "\n".join(text.rstrip("\n").split("\n")[-n:])


class Run:
    def __init__(self, section, build, scratch):
        self.section = section
        self.scratch = scratch
        self.terminals = {}
        self.last_output = ""
        self.where = ""
        os.makedirs(scratch)
        os.symlink(build, os.path.join(scratch, "build"))
        for d in COPIED:
            shutil.copytree(os.path.join(SOURCE_DIR, d), os.path.join(scratch, d), symlinks=True)
        for d in LINKED:
            os.symlink(os.path.join(SOURCE_DIR, d), os.path.join(scratch, d))

    def fail(self, what):
        raise Failure(f"docs/tutorial.md:{self.where}: {what}")

    def run_block(self, b):
        self.where = b.line
        if "output" in b.notes:
            self.expect(b)
            return
        if b.lang != "sh":
            self.fail("only sh blocks run; annotate the output block with output:")
        term = b.notes.get("terminal")
        if term is not None:
            name = f"terminal {term}"
            if name in self.terminals and self.terminals[name].proc.poll() is None:
                self.fail(f"{name} is still running an earlier command")
            out = os.path.join(self.scratch, f".{name.replace(' ', '-')}.out")
            self.terminals[name] = Terminal(name, b.text, self.scratch, out)
            return
        want = int(b.notes.get("exit", "0"))
        try:
            p = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", b.text], cwd=self.scratch,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=COMMAND_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail(f"still running after {COMMAND_LIMIT:.0f} s:\n{b.text}")
        self.last_output = p.stdout.decode("utf-8", errors="replace")
        if p.returncode != want:
            self.fail(f"exit status {p.returncode}, the tutorial says {want}:\n{b.text}\n--- output:\n"
                      f"{tail(self.last_output)}")

    def expect(self, b):
        spec = b.notes["output"]
        source, _, limit = spec.partition(";")
        source, limit = source.strip(), limit.strip()
        within = DEFAULT_WITHIN
        if limit:
            m = re.fullmatch(r"within (\d+(?:\.\d+)?) s", limit)
            if not m:
                self.fail(f"'{limit}': the wait is written 'within S s'")
            within = float(m.group(1))
        wanted = [expected_pattern(line) for line in b.text.split("\n") if line.strip()]
        if source.startswith("terminal "):
            term = self.terminals.get(source)
            if term is None:
                self.fail(f"no {source} started in this section")
            read, start = term.text, term.cursor
        elif source.startswith("file "):
            path = os.path.join(self.scratch, source[len("file "):])

            def read():
                try:
                    with open(path, encoding="utf-8", errors="replace") as f:
                        return f.read()
                except OSError:
                    return ""
            start = 0
        elif source == "command":
            text = self.last_output
            read, start, within = (lambda: text), 0, 0
        else:
            self.fail(f"unknown output source '{source}'")
        deadline = time.monotonic() + within * TIME_FACTOR
        while True:
            text = read()
            end = find_in_order(text, start, wanted)
            if end is not None:
                if source.startswith("terminal "):
                    term.cursor = end
                return
            if time.monotonic() >= deadline:
                break
            # Waiting on the promised lines: look again soon, give up at the deadline.
            time.sleep(0.1)
        missing = [line for line in b.text.split("\n") if line.strip()]
        self.fail(f"{source} did not show, within {within:g} s:\n" + "\n".join("    " + m for m in missing) +
                  f"\n--- {source} shows:\n{tail(text[start:])}")

    def stop(self, line, names):
        self.where = line
        for name in names:
            term = self.terminals.get(name)
            if term is None:
                self.fail(f"stop: no {name} started in this section")
            term.interrupt()
            try:
                term.proc.wait(timeout=STOP_LIMIT)
            except subprocess.TimeoutExpired:
                term.kill()
                self.fail(f"{name} did not end within {STOP_LIMIT:.0f} s of Ctrl-C")

    def finish(self):
        running = [name for name, t in self.terminals.items() if t.proc.poll() is None]
        for name in running:
            self.terminals[name].kill()
        if running:
            raise Failure(f"docs/tutorial.md:{self.section.line}: section {self.section.name} leaves "
                          f"{', '.join(running)} running: the walk-through must say what to stop")
        for d in COPIED:
            left = tree_changes(os.path.join(SOURCE_DIR, d), os.path.join(self.scratch, d))
            if left:
                raise Failure(f"docs/tutorial.md:{self.section.line}: section {self.section.name} leaves the "
                              f"tree changed: {', '.join(left)}")

    def abandon(self):
        for t in self.terminals.values():
            if t.proc.poll() is None:
                t.kill()

    def report(self):
        parts = []
        for name, t in self.terminals.items():
            parts.append(f"--- {name} (last lines):\n{tail(t.text(), 25)}")
        return "\n".join(parts)


def tree_changes(original, copy):
    """Files added, removed or changed in the copy."""
    def files(top):
        found = {}
        for d, _, names in os.walk(top):
            for n in names:
                p = os.path.join(d, n)
                found[os.path.relpath(p, top)] = p
        return found
    a, b = files(original), files(copy)
    changes = [f"{os.path.basename(copy)}/{n} added" for n in sorted(set(b) - set(a))]
    changes += [f"{os.path.basename(copy)}/{n} removed" for n in sorted(set(a) - set(b))]
    for n in sorted(set(a) & set(b)):
        with open(a[n], "rb") as x, open(b[n], "rb") as y:
            if x.read() != y.read():
                changes.append(f"{os.path.basename(copy)}/{n} changed")
    return changes


def run_section(section, build, scratch):
    r = Run(section, build, scratch)
    try:
        for step in section.steps:
            if isinstance(step, Block):
                r.run_block(step)
            else:
                r.stop(step[1], step[2])
        r.finish()
    except Failure as e:
        detail = r.report()
        r.abandon()
        raise Failure(f"{e}\n{detail}" if detail else str(e))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="the build directory that build/ stands for")
    p.add_argument("--list", action="store_true", help="list the sections and exit")
    p.add_argument("sections", nargs="*", help="run only these sections")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    sections = parse(TUTORIAL)
    names = [s.name for s in sections]
    if len(set(names)) != len(names):
        raise SystemExit("docs/tutorial.md: two sections of the same name")
    if a.list:
        for s in sections:
            print(s.name + (f" (not run: {s.skip})" if s.skip else ""))
        return 0
    unknown = set(a.sections) - set(names)
    if unknown:
        raise SystemExit(f"no such section: {', '.join(sorted(unknown))}")
    passed = failed = skipped = 0
    top = tempfile.mkdtemp(prefix="talvex-tutorial-")
    try:
        for s in sections:
            if a.sections and s.name not in a.sections:
                continue
            if s.skip:
                print(f"skipped {s.name}: {s.skip}", flush=True)
                skipped += 1
                continue
            began = time.monotonic()
            try:
                run_section(s, build, os.path.join(top, s.name))
            except Failure as e:
                print(f"FAILED  {s.name}\n{e}", flush=True)
                failed += 1
                continue
            print(f"ok      {s.name} ({time.monotonic() - began:.1f} s)", flush=True)
            passed += 1
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print(f"tutorial: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
