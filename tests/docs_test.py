#!/usr/bin/python3
"""Runs the command blocks of documentation files and compares what they print.

Usage: docs_test.py BUILD_DIR SOURCE_DIR FILE.md...

Every fenced block whose info string is `console` is a session: a line starting with "$ " is a
command, a line starting with "> " continues it, and the lines after it are what it prints
(standard output and standard error together), followed by "[N]" where it ends with status N
other than 0. Blanks at the ends of lines do not count. In what it prints, a line "..." stands for any lines (none included) and "[...]"
within a line for any text, so scratch folder names and timings can be masked.

Each file runs in a fresh scratch folder, its blocks in order in one bash session (so a
variable set in one block is there in the next), as a reader would type them from the
repository's root: `build`, `examples`, `scripts`, `tests` and `docs` in the scratch folder lead
to the build and the repository's folders, and the build, the scripts and the Python module come first on the
PATH and the PYTHONPATH. Fenced blocks of other kinds (`sh` for what the suite cannot run, such
as installing) are left alone.
"""

import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s*)```(\S*)\s*$")
MARK = "@@docs-test-end-of-command@@"


class Command:
    def __init__(self, path, line, text):
        self.path = path
        self.line = line  # where the command starts in its file, from 1
        self.text = text
        self.expected = []


def sessions(path):
    """The commands of the console blocks of `path`, each with what it should print."""
    commands = []
    inside = None  # the indentation of the open console block, or None
    in_other = False
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, raw in enumerate(lines, start=1):
        fence = FENCE.match(raw)
        if fence and inside is None and not in_other:
            if fence.group(2) == "console":
                inside = fence.group(1)
            else:
                in_other = True
            continue
        if fence and (inside is not None or in_other):
            inside = None
            in_other = False
            continue
        if inside is None:
            continue
        line = raw[len(inside):] if raw.startswith(inside) else raw.lstrip()
        if line.startswith("$ "):
            commands.append(Command(path, number, line[2:]))
        elif line.startswith("> ") and commands and not commands[-1].expected:
            commands[-1].text += "\n" + line[2:]
        elif line == ">" and commands and not commands[-1].expected:
            commands[-1].text += "\n"
        elif commands:
            commands[-1].expected.append(line)
        else:
            raise SystemExit(f"{path}:{number}: output before any command")
    return commands


def line_pattern(expected):
    parts = expected.rstrip().split("[...]")
    return re.compile(".*".join(re.escape(p) for p in parts) + r"\Z", re.S)


def matches(expected, actual):
    """Whether the printed lines `actual` fit `expected`, "..." taking any lines."""
    if not expected:
        return not actual
    head, rest = expected[0], expected[1:]
    if head == "...":
        return any(matches(rest, actual[i:]) for i in range(len(actual) + 1))
    return (bool(actual) and bool(line_pattern(head).match(actual[0].rstrip()))
            and matches(rest, actual[1:]))


def run(build, source, paths):
    failures = 0
    for path in paths:
        commands = sessions(path)
        with tempfile.TemporaryDirectory(prefix="wavetrak-docs-") as scratch:
            for name, target in (("build", build),
                                 *((d, os.path.join(source, d)) for d in ("examples", "scripts",
                                                                          "tests", "docs"))):
                os.symlink(target, os.path.join(scratch, name))
            script = "exec 2>&1\n"
            for c in commands:
                script += c.text + "\n" + f"s=$?; echo; echo \"{MARK} $s\"\n"
            env = dict(os.environ)
            env["PATH"] = os.pathsep.join([build, os.path.join(source, "scripts"), env["PATH"]])
            env["PYTHONPATH"] = os.path.join(build, "python")
            env["TMPDIR"] = scratch
            env["LC_ALL"] = "C.UTF-8"
            done = subprocess.run(["bash", "--noprofile", "--norc"], input=script, cwd=scratch,
                                  env=env, capture_output=True, text=True, timeout=1500)
            pieces = done.stdout.split(MARK)
            for i, c in enumerate(commands):
                if i + 1 >= len(pieces):
                    print(f"{c.path}:{c.line}: the session ended before this command")
                    failures += 1
                    break
                printed = pieces[i]
                status_line, _, _ = pieces[i + 1].partition("\n")
                if i > 0:  # this piece began with the previous command's status
                    printed = printed.partition("\n")[2]
                # The line break that the mark's own echo put before it, and trailing blank lines.
                printed = printed.rstrip("\n")
                actual = printed.split("\n") if printed else []
                status = status_line.strip()
                if status != "0":
                    actual.append(f"[{status}]")
                if not matches(c.expected, actual):
                    failures += 1
                    print(f"{c.path}:{c.line}: $ {c.text}")
                    print("  expected:")
                    print("".join(f"    {line}\n" for line in c.expected), end="")
                    print("  printed:")
                    print("".join(f"    {line}\n" for line in actual), end="")
        print(f"{path}: {len(commands)} commands")
    return failures


if __name__ == "__main__":
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    build_dir, source_dir = (os.path.abspath(a) for a in sys.argv[1:3])
    failed = run(build_dir, source_dir, [os.path.abspath(p) for p in sys.argv[3:]])
    print(f"{failed} command(s) printed other than the documentation shows" if failed
          else "every command printed what the documentation shows")
    sys.exit(1 if failed else 0)
