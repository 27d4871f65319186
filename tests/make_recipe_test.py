#!/usr/bin/env python3
"""Converts a small tree with docs/tree.mk under make -j2 and checks the pages.

Usage: make_recipe_test.py KV2HTML

Each page must be what kv2html gives when run by hand from the source's
folder, with TABSIZE as its tab width (4 unless given), and its "plain text"
link must lead to the source, also for names holding shell quotes; a second
make must touch nothing, a changed source must rebuild its page alone, and a
new binary all of them. A bare command name found on PATH works as KV2HTML.
Exits 77 (skipped) when make is not installed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

RECIPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "tree.mk")

# Tabs between tokens, so the recipe's -4 shows in the pages.
SOURCES = {
    "a.kv": b"int\tx = 1; // one\r\n",
    "sub/-dash.kv": b"#include \"lib\"\r\n\tputs(\"a < b\");\r\n",
    "sub/x&y.kv": b"/* & */\tfor\r\n",
    "it's/o'clock.kv": b"char\tc = 'q';\r\n",
}


def pages_state(top):
    """Inode and mtime of every page, which a rewrite of the page changes."""
    state = {}
    for name in SOURCES:
        st = os.stat(os.path.join(top, name + ".html"))
        state[name] = (st.st_ino, st.st_mtime_ns)
    return state


def run_make(top, kv2html, *variables, path=None):
    env = dict(os.environ, PATH=path + os.pathsep + os.environ["PATH"]) if path else None
    r = subprocess.run(["make", "-f", os.path.abspath(RECIPE), "-j2", f"KV2HTML={kv2html}",
                        *variables], cwd=top, capture_output=True, env=env)
    if r.returncode != 0:
        sys.exit(f"make failed with status {r.returncode}:\n"
                 + r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))


def write_tree(top):
    for name, text in SOURCES.items():
        os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
        with open(os.path.join(top, name), "wb") as f:
            f.write(text)


def check_pages(top, binary, tabsize, failures):
    """Each page against kv2html -TABSIZE run by hand in the source's folder."""
    for name in SOURCES:
        folder, base = os.path.split(os.path.join(top, name))
        with open(os.path.join(folder, base + ".html"), "rb") as f:
            page = f.read()
        by_hand = subprocess.run([binary, f"-{tabsize}", "./" + base], cwd=folder,
                                 capture_output=True, check=True).stdout
        if page != by_hand:
            failures.append(f"{name}: page differs from `kv2html -{tabsize} ./{base}` run in its folder")
        links = re.findall(rb'<a href="([^"]*)">plain text</a>', page)
        target = urllib.parse.unquote(links[0].decode()) if len(links) == 1 else None
        if target != "./" + base or not os.path.samefile(os.path.join(folder, target),
                                                           os.path.join(top, name)):
            failures.append(f"{name}: plain text link {links} does not lead to ./{base}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if shutil.which("make") is None:
        print("make is not installed; skipped")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        # A copy of the binary, whose time the test may change.
        bin_dir = os.path.join(scratch, "bin")
        os.mkdir(bin_dir)
        binary = os.path.join(bin_dir, "kv2html")
        shutil.copy2(sys.argv[1], binary)
        top = os.path.join(scratch, "tree")
        os.mkdir(top)
        write_tree(top)

        # A relative path to the binary must still work from inside the folders.
        run_make(top, os.path.relpath(binary, top))
        check_pages(top, binary, 4, failures)

        before = pages_state(top)
        run_make(top, binary)
        if pages_state(top) != before:
            failures.append("a second make rewrote pages although no source changed")

        # File times set apart by seconds, so that coarse clocks cannot tie them.
        def set_times(binary_age):
            now = time.time_ns()
            for name in SOURCES:
                os.utime(os.path.join(top, name), ns=(now - 20 * 10**9,) * 2)
                os.utime(os.path.join(top, name + ".html"), ns=(now - 10 * 10**9,) * 2)
            os.utime(binary, ns=(now - binary_age * 10**9,) * 2)
            return now

        changed = "sub/-dash.kv"
        now = set_times(binary_age=30)
        before = pages_state(top)
        os.utime(os.path.join(top, changed), ns=(now - 5 * 10**9,) * 2)
        run_make(top, binary)
        after = pages_state(top)
        rebuilt = sorted(n for n in SOURCES if after[n] != before[n])
        if rebuilt != [changed]:
            failures.append(f"after changing {changed}, make rebuilt {rebuilt}")

        set_times(binary_age=5)
        before = pages_state(top)
        run_make(top, binary)
        after = pages_state(top)
        rebuilt = sorted(n for n in SOURCES if after[n] != before[n])
        if rebuilt != sorted(SOURCES):
            failures.append(f"after a new binary, make rebuilt only {rebuilt}")

        # Another width, and the program found on PATH by its bare name.
        top8 = os.path.join(scratch, "tree8")
        os.mkdir(top8)
        write_tree(top8)
        run_make(top8, "kv2html", "TABSIZE=8", path=bin_dir)
        check_pages(top8, binary, 8, failures)

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
