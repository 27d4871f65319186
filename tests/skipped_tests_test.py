#!/usr/bin/env python3
"""Runs skipped_tests.py on a CTest JUnit file holding a passed test, two GoogleTest
skips (one whose reason runs over two lines) and a script's skip, and checks what it
prints and the status --check gives."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "fixtures", "test-results.xml")
LISTED = """Skipped (3), with the reason each gave:
  Outputs.OnAFullFileSystem: needs root to mount file systems
  Permissions.AreHonoured: runs as root, which ignores permissions, and cannot run the \
binary as user nobody through setpriv: sh: 1: /root/build/kv2html: Permission denied
  make_recipe_converts_tree: needs make
"""
UNEXPECTED = "unexpected skip: Permissions.AreHonoured: runs as root"

# (arguments, status, whether the Permissions skip is reported as unexpected)
CASES = [
    ([], 0, False),
    (["--check", "--expect", "needs root", "--expect", "needs make"], 1, True),
    (["--check", "--expect", "needs (root|make)", "--expect", "as user nobody"], 0, False),
    (["--expect", "nothing"], 0, False),  # without --check, never a failure
]


def main():
    failures = []
    for arguments, status, unexpected in CASES:
        r = subprocess.run([sys.executable, os.path.join(HERE, "skipped_tests.py"), RESULTS,
                            *arguments], capture_output=True, text=True)
        if r.returncode != status or not r.stdout.startswith(LISTED) or \
                (UNEXPECTED in r.stdout) != unexpected:
            failures.append(f"{arguments}: status {r.returncode}, printed\n{r.stdout}{r.stderr}")
    missing = subprocess.run([sys.executable, os.path.join(HERE, "skipped_tests.py"),
                              RESULTS + ".missing", "--check"], capture_output=True)
    if missing.returncode != 1:
        failures.append("--check passed without a results file")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
