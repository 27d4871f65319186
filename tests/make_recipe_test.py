#!/usr/bin/env python3
"""Converts a small tree with docs/tree.mk under make -j2 and checks the pages.

Usage: make_recipe_test.py KV2HTML

Each page must be what kv2html gives when run by hand from the source's
folder, its "plain text" link must lead to the source, a second make must
touch nothing, and a changed source must rebuild its page alone.
Exits 77 (skipped) when make is not installed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

RECIPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "tree.mk")

# Tabs between tokens, so the recipe's -4 shows in the pages.
SOURCES = {
    "a.kv": b"int\tx = 1; // one\r\n",
    "sub/-dash.kv": b"#include \"lib\"\r\n\tputs(\"a < b\");\r\n",
    "sub/x&y.kv": b"/* & */\tfor\r\n",
}


def pages_state(top):
    """Inode and mtime of every page, which a rewrite of the page changes."""
    state = {}
    for name in SOURCES:
        st = os.stat(os.path.join(top, name + ".html"))
        state[name] = (st.st_ino, st.st_mtime_ns)
    return state


def run_make(top, kv2html):
    r = subprocess.run(["make", "-f", os.path.abspath(RECIPE), "-j2", f"KV2HTML={kv2html}"],
                       cwd=top, capture_output=True)
    if r.returncode != 0:
        sys.exit(f"make failed with status {r.returncode}:\n"
                 + r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    if shutil.which("make") is None:
        print("make is not installed; skipped")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as top:
        for name, text in SOURCES.items():
            os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
            with open(os.path.join(top, name), "wb") as f:
                f.write(text)

        # A relative path to the binary must still work from inside the folders.
        run_make(top, os.path.relpath(binary, top))
        for name in SOURCES:
            folder, base = os.path.split(os.path.join(top, name))
            with open(os.path.join(folder, base + ".html"), "rb") as f:
                page = f.read()
            by_hand = subprocess.run([binary, "-4", "./" + base], cwd=folder,
                                     capture_output=True, check=True).stdout
            if page != by_hand:
                failures.append(f"{name}: page differs from `kv2html -4 ./{base}` run in its folder")
            links = re.findall(rb'<a href="([^"]*)">plain text</a>', page)
            target = urllib.parse.unquote(links[0].decode()) if len(links) == 1 else None
            if target != "./" + base or not os.path.samefile(os.path.join(folder, target),
                                                               os.path.join(top, name)):
                failures.append(f"{name}: plain text link {links} does not lead to ./{base}")

        before = pages_state(top)
        run_make(top, binary)
        if pages_state(top) != before:
            failures.append("a second make rewrote pages although no source changed")

        changed = "sub/-dash.kv"
        page_mtime = before[changed][1]
        os.utime(os.path.join(top, changed), ns=(page_mtime + 10**9, page_mtime + 10**9))
        run_make(top, binary)
        after = pages_state(top)
        rebuilt = sorted(n for n in SOURCES if after[n] != before[n])
        if rebuilt != [changed]:
            failures.append(f"after changing {changed}, make rebuilt {rebuilt}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
