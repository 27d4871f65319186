#!/usr/bin/env python3
"""docs/tree.mk, as those who call it today call it, runs kv2html-site.

Usage: make_recipe_test.py KV2HTML KV2HTML_SITE

With SITE, CRLF and TABSIZE the recipe must make the site kv2html-site makes
with the same settings, byte for byte, and pages beside the sources without
SITE; make -n must print what would be done and write nothing, -B remake every
page, -j reach the program; a later run must write nothing; a value the
program cannot take (TABSIZE=12, TABSIZE=x, CRLF=no-such, CRLF=1 without
SITE) must stop make before anything is written; KV2HTML naming kv2html must
find kv2html-site beside it. A site the old recipe made is taken over. Exits 77
(skipped) when make is not installed.
"""

import os
import shutil
import subprocess
import sys
import tempfile

RECIPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "tree.mk")
KV2HTML, KV2HTML_SITE = (os.path.abspath(arg) for arg in sys.argv[1:3])

SOURCES = {
    "main.kv": b"int\tx = 1; // one\n",
    "-dash.kv": b"\tputs(\"a < b\");\n",
    "my prog.kv": b"for\t(;;)\r\n",
    "sub/it's.kv": b"char\tc;\n",
}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def make(top, *arguments):
    return subprocess.run(["make", "--no-print-directory", "-f", RECIPE, "KV2HTML=" + KV2HTML,
                           "KV2HTML_SITE=" + KV2HTML_SITE, *arguments],
                          cwd=top, capture_output=True)


def files_of(top):
    """Every file below top but the records, which hold times."""
    found = {}
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            if name != ".kv2html-site":
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


def state_of(top):
    return {os.path.join(folder, name): os.lstat(os.path.join(folder, name)).st_mtime_ns
            for folder, folders, names in os.walk(top) for name in folders + names}


def tree(scratch, name):
    top = os.path.join(scratch, name)
    for path, data in SOURCES.items():
        os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
        with open(os.path.join(top, path), "wb") as f:
            f.write(data)
    return top


def main():
    if shutil.which("make") is None:
        print("needs make")
        return 77
    with tempfile.TemporaryDirectory() as scratch:
        # The same site as kv2html-site's, with each setting passed on.
        for variables, options in ((["SITE=site", "CRLF=1"], ["--crlf"]),
                                   (["SITE=site", "TABSIZE=8", "CRLF=0"], ["--tabs=8"]),
                                   (["SITE=site", "TABSIZE=0", "CRLF=no"], ["--tabs=keep"]),
                                   (["TABSIZE=2"], ["--tabs=2"])):
            by_make, by_hand = tree(scratch, "make"), tree(scratch, "hand")
            result = make(by_make, "-j2", *variables)
            check(result.returncode == 0, f"make {variables}: {result.stderr}")
            check(b"--jobs=2" in result.stdout, f"-j2 reaches the program: {result.stdout}")
            where = ["site"] if "SITE=site" in variables else []
            subprocess.run([KV2HTML_SITE, *options, ".", *where], cwd=by_hand, check=True)
            check(files_of(by_make) == files_of(by_hand), f"make {variables}: the same files")
            before = state_of(by_make)
            check(make(by_make, *variables).returncode == 0 and state_of(by_make) == before,
                  f"make {variables} again writes nothing")
            shutil.rmtree(by_make)
            shutil.rmtree(by_hand)
        # -n prints and writes nothing; -B remakes every page.
        top = tree(scratch, "flags")
        result = make(top, "-n", "SITE=site")
        check(result.returncode == 0 and b"main.kv.html" in result.stdout
              and not os.path.exists(os.path.join(top, "site")), f"make -n: {result}")
        make(top, "SITE=site")
        before = state_of(top)
        make(top, "-B", "SITE=site")
        after = state_of(top)
        check(before[os.path.join(top, "site/main.kv.html")]
              != after[os.path.join(top, "site/main.kv.html")], "make -B remakes the pages")
        # Values the program cannot take stop make at once.
        for variables in (["TABSIZE=12"], ["TABSIZE=x"], ["CRLF=1"], ["SITE=s", "CRLF=maybe"]):
            top = tree(scratch, "bad")
            result = make(top, *variables)
            check(result.returncode != 0 and b"Stop." in result.stderr
                  and files_of(top) == SOURCES_BY_PATH, f"make {variables}: {result}")
            shutil.rmtree(top)
        # KV2HTML alone finds kv2html-site beside it.
        top = tree(scratch, "beside")
        programs = os.path.join(scratch, "programs")
        os.mkdir(programs)
        os.symlink(KV2HTML, os.path.join(programs, "kv2html"))
        os.symlink(KV2HTML_SITE, os.path.join(programs, "kv2html-site"))
        result = subprocess.run(["make", "-f", RECIPE, "KV2HTML=" + programs + "/kv2html"],
                                cwd=top, capture_output=True)
        check(result.returncode == 0 and (programs + "/kv2html-site").encode() in result.stdout
              and os.path.exists(os.path.join(top, "main.kv.html")),
              f"KV2HTML finds kv2html-site beside it: {result}")
        # A site the old recipe made is taken over: its settings file, which named the
        # builder's home folder, goes.
        top = tree(scratch, "old")
        os.makedirs(os.path.join(top, "site"))
        with open(os.path.join(top, "site/.kv2html-settings"), "w") as f:
            f.write("/home/someone/bin/kv2html 123 456 -4\n")
        with open(os.path.join(top, "site/main.kv.html"), "w") as f:
            f.write("an old page\n")
        check(make(top, "SITE=site").returncode == 0, "an old recipe's site")
        made = files_of(os.path.join(top, "site"))
        check(".kv2html-settings" not in made and made["main.kv.html"] != b"an old page\n",
              "the old recipe's site taken over")
    if failures:
        print(f"{len(failures)} failed")
        return 1
    return 0


SOURCES_BY_PATH = {os.path.normpath(path): data for path, data in SOURCES.items()}

if __name__ == "__main__":
    sys.exit(main())
