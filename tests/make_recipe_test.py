#!/usr/bin/env python3
"""Converts a small tree with docs/tree.mk under make -j2 and checks the pages.

Usage: make_recipe_test.py KV2HTML

Each page must be what kv2html gives when run by hand in the folder of the file
it shows, with TABSIZE as its tab width (4 unless given) and the file named by
its bare name (./name only when the name starts with -), so that its title is
clean and its "plain text" link leads to the file beside it, also for names
holding shell quotes and for names make cannot hold (spaces, $ % : #). This is
checked with the pages beside the sources and with SITE, where the copies must
be the sources (with CR LF line ends under CRLF=1) and the sources must stay as
they were. A second make must touch nothing, a changed source must rebuild its
page alone, and a new binary all of them; a name whose page cannot be written
must not stop the others. A bare command name found on PATH works as KV2HTML; a
program not found stops the run before it does anything. After -B, a new TABSIZE
or CRLF, or a deleted source, the site must be what a fresh run makes; every run
prints one shell command for each thing it does, whatever the name, and make -n
prints the same commands and does nothing. Exits 77 (skipped) when make is not
installed.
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

# Tabs between tokens, so the recipe's -4 shows in the pages. The names with a
# space or any of $ % : # are beyond make and go through the recipe's shell loop.
SOURCES = {
    "main.kv": b"int\tx = 1; // one\r\n",
    "-dash.kv": b"#include \"lib\"\r\n\tputs(\"a < b\");\r\n",
    "it's.kv": b"char\tc = 'q';\r\n",
    "my prog.kv": b"for\t(;;) // ever\r\n",
    "sub/dir/x.kv": b"/* & */\tfor\r\n",
    "sub/x&y.kv": b"while\t1\r\n",
    "it's/o'clock.kv": b"char\tc = 'q';\r\n",
    "odd dir/$a%b:c#d.kv": b"return\t0;\r\n",
    "odd dir/-e f.kv": b"int\ty; // y\nint z;\n",
    # Line feeds alone, and a last line with no line end at all.
    "lf.kv": b"int a; // first\nint b; // second\r\nint c;",
}
LF_FILE = "lf.kv"


def crlf(text):
    """The copy CRLF=1 writes: every line ended by CR LF, those already so unchanged."""
    lines = text.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return b"".join(line.removesuffix(b"\r") + b"\r\n" for line in lines)


def shown(top, site, name):
    """The file the page of source NAME shows: the source, or its copy in the site."""
    return os.path.join(top, site, name) if site else os.path.join(top, name)


def files_state(top, site):
    """Inode and mtime of every page, and of every copy, which a rewrite changes."""
    state = {}
    for name in SOURCES:
        for path in (shown(top, site, name) + ".html",) + ((shown(top, site, name),) if site else ()):
            st = os.stat(path)
            state[path] = (st.st_ino, st.st_mtime_ns)
    return state


def make(top, kv2html, *variables, path=None):
    env = dict(os.environ, PATH=path + os.pathsep + os.environ["PATH"]) if path else None
    return subprocess.run(["make", "-f", os.path.abspath(RECIPE), "-j2", f"KV2HTML={kv2html}",
                           *variables], cwd=top, capture_output=True, env=env)


def run_make(top, kv2html, *variables, path=None):
    r = make(top, kv2html, *variables, path=path)
    if r.returncode != 0:
        sys.exit(f"make failed with status {r.returncode}:\n"
                 + r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))


def write_tree(top, sources=SOURCES):
    for name, text in sources.items():
        os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
        with open(os.path.join(top, name), "wb") as f:
            f.write(text)


def tree_bytes(top, leave_out=()):
    """Every file below TOP but those named in LEAVE_OUT, by its path relative to TOP, with
    its bytes."""
    found = {}
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), top)
            if path not in leave_out:
                with open(os.path.join(folder, name), "rb") as f:
                    found[path] = f.read()
    return found


# The commands the recipe prints, one for each thing it does, whatever the file's name.
COMMAND = re.compile(r"(cd|mkdir -p|rm -f|rmdir) -- '")


def commands(output, failures, what):
    """The lines a make printed, each checked to be a shell command the recipe runs."""
    lines = output.decode(errors="replace").splitlines()
    for line in lines:
        if not COMMAND.match(line):
            failures.append(f"{what}: printed {line!r}, which is not one of its commands")
    return lines


def check_site_follows_sources(scratch, binary, failures):
    """-B, a new TABSIZE or CRLF, and a deleted source each leave the site as a fresh run
    makes it; make -n first prints the same commands as the run and changes nothing."""
    top = os.path.join(scratch, "follow")
    os.mkdir(top)
    write_tree(top)
    run_make(top, binary, "SITE=site")
    sources = dict(SOURCES)
    steps = [("-B",), ("TABSIZE=8",), ("TABSIZE=8", "CRLF=1"),
             ("TABSIZE=8", "CRLF=1", "gone: odd dir/$a%b:c#d.kv", "gone: sub/dir/x.kv")]
    for n, step in enumerate(steps):
        variables = [v for v in step if not v.startswith("gone: ")]
        for v in step:
            if v.startswith("gone: "):
                os.remove(os.path.join(top, v.removeprefix("gone: ")))
                del sources[v.removeprefix("gone: ")]
        what = f"make {' '.join(step)}"
        before = tree_bytes(top)
        dry = make(top, binary, "SITE=site", "-n", *variables)
        if dry.returncode != 0 or tree_bytes(top) != before:
            failures.append(f"{what} -n failed or changed files: {dry.stderr!r}")
        state = files_state(top, "site") if step == ("-B",) else None
        r = make(top, binary, "SITE=site", *variables)
        if r.returncode != 0:
            failures.append(f"{what} failed: {r.stderr!r}")
        done = commands(r.stdout, failures, what)
        shown = commands(dry.stdout, failures, what + " -n")
        if sorted(shown) != sorted(line for line in done if not line.startswith("rmdir")):
            failures.append(f"{what} -n printed {shown}, the run {done}")
        if state is not None:
            kept = [p for p, s in files_state(top, "site").items() if state[p] == s]
            if kept:
                failures.append(f"{what} left {kept} as they were")
        fresh = os.path.join(scratch, f"fresh{n}")
        os.mkdir(fresh)
        write_tree(fresh, sources)
        run_make(fresh, binary, "SITE=site", *variables)
        if tree_bytes(os.path.join(top, "site")) != tree_bytes(os.path.join(fresh, "site")):
            failures.append(f"after {what} the site differs from a fresh run's")


def check_pages(top, binary, tabsize, failures, site=None, copy=lambda text: text):
    """Each page against kv2html -TABSIZE run by hand in the folder of the file it shows."""
    for name, text in SOURCES.items():
        with open(os.path.join(top, name), "rb") as f:
            if f.read() != text:
                failures.append(f"{name}: the source was changed")
        folder, base = os.path.split(shown(top, site, name))
        if site:
            with open(os.path.join(folder, base), "rb") as f:
                if f.read() != copy(text):
                    failures.append(f"{name}: the copy in {site} is not the source as expected")
        argument = "./" + base if base.startswith("-") else base
        with open(os.path.join(folder, base + ".html"), "rb") as f:
            page = f.read()
        by_hand = subprocess.run([binary, f"-{tabsize}", argument], cwd=folder,
                                 capture_output=True, check=True).stdout
        if page != by_hand:
            failures.append(f"{name}: page differs from `kv2html -{tabsize} {argument}` run in its folder")
        links = re.findall(rb'<a href="([^"]*)">plain text</a>', page)
        target = urllib.parse.unquote(links[0].decode()) if len(links) == 1 else None
        if target != argument or not os.path.samefile(os.path.join(folder, target),
                                                         os.path.join(folder, base)):
            failures.append(f"{name}: plain text link {links} does not lead to {argument}")


def check_incremental(top, binary, site, failures, *variables):
    """A second make touches nothing; a changed source, then a new binary, rebuild what they must."""
    before = files_state(top, site)
    run_make(top, binary, *variables)
    if files_state(top, site) != before:
        failures.append(f"a second make {' '.join(variables)} rewrote files although no source changed")

    # File times set apart by seconds, so that coarse clocks cannot tie them.
    def set_times(binary_age):
        now = time.time_ns()
        # The recipe's record of its settings, made in the first run.
        os.utime(os.path.join(top, site or "", ".kv2html-settings"), ns=(now - 25 * 10**9,) * 2)
        for name in SOURCES:
            os.utime(os.path.join(top, name), ns=(now - 30 * 10**9,) * 2)
            if site:
                os.utime(shown(top, site, name), ns=(now - 20 * 10**9,) * 2)
            os.utime(shown(top, site, name) + ".html", ns=(now - 10 * 10**9,) * 2)
        os.utime(binary, ns=(now - binary_age * 10**9,) * 2)
        return now

    # One source that make names and one that the shell loop converts.
    changed = ["-dash.kv", "odd dir/$a%b:c#d.kv"]
    now = set_times(binary_age=40)
    before = files_state(top, site)
    for name in changed:
        os.utime(os.path.join(top, name), ns=(now - 5 * 10**9,) * 2)
    run_make(top, binary, *variables)
    after = files_state(top, site)
    rebuilt = sorted(p for p in after if after[p] != before[p])
    expected = sorted(p for name in changed for p in before if p.startswith(shown(top, site, name)))
    if rebuilt != expected:
        failures.append(f"after changing {changed}, make {' '.join(variables)} rebuilt {rebuilt}")

    set_times(binary_age=5)
    before = files_state(top, site)
    run_make(top, binary, *variables)
    after = files_state(top, site)
    rebuilt = sorted(p for p in after if after[p] != before[p])
    if rebuilt != sorted(p for p in before if p.endswith(".html")):
        failures.append(f"after a new binary, make {' '.join(variables)} rebuilt {rebuilt}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if shutil.which("make") is None:
        print("needs make")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        # A copy of the binary, whose time the test may change.
        bin_dir = os.path.join(scratch, "bin")
        os.mkdir(bin_dir)
        binary = os.path.join(bin_dir, "kv2html")
        shutil.copy2(sys.argv[1], binary)

        # Pages beside the sources. A relative path to the binary must still work from
        # inside the folders.
        top = os.path.join(scratch, "tree")
        os.mkdir(top)
        write_tree(top)
        run_make(top, os.path.relpath(binary, top))
        check_pages(top, binary, 4, failures)
        with open(os.path.join(top, LF_FILE + ".html"), "rb") as f:
            if b"// first\n</font>" in f.read():
                failures.append(f"{LF_FILE}: without CRLF=1 its first comment was expected to run on")
        check_incremental(top, binary, None, failures)

        # A site inside the tree, with CR LF copies; a site outside it, copies as they are.
        site_tree = os.path.join(scratch, "site-tree")
        os.mkdir(site_tree)
        write_tree(site_tree)
        run_make(site_tree, binary, "SITE=site/", "CRLF=1")
        check_pages(site_tree, binary, 4, failures, site="site", copy=crlf)
        with open(os.path.join(site_tree, "site", LF_FILE + ".html"), "rb") as f:
            if b"// first\r\n</font>" not in f.read():
                failures.append(f"{LF_FILE}: with CRLF=1 its first comment does not end at its line")
        check_incremental(site_tree, binary, "site", failures, "SITE=site/", "CRLF=1")
        if os.path.exists(os.path.join(site_tree, "site", "site")):
            failures.append("the site inside the tree was taken for sources")

        # The tree itself named as the site, by a path make cannot tell from another.
        r = make(top, binary, "SITE=../tree")
        if r.returncode == 0 or b"SITE must name a folder of its own" not in r.stderr:
            failures.append("SITE naming the tree itself was not refused")
        check_pages(top, binary, 4, failures)

        outside = os.path.join(scratch, "outside")
        run_make(top, binary, f"SITE={outside}")
        check_pages(top, binary, 4, failures, site=outside)

        # Another width, and the program found on PATH by its bare name.
        top8 = os.path.join(scratch, "tree8")
        os.mkdir(top8)
        write_tree(top8)
        run_make(top8, "kv2html", "TABSIZE=8", path=bin_dir)
        check_pages(top8, binary, 8, failures)

        check_site_follows_sources(scratch, binary, failures)

        # A program in a folder whose name make cannot hold, by a relative path: a new
        # build there (other bytes) remakes every page.
        spaced = os.path.join(scratch, "my bin", "kv2html")
        os.mkdir(os.path.dirname(spaced))
        shutil.copy2(binary, spaced)
        top_spaced = os.path.join(scratch, "tree-spaced")
        os.mkdir(top_spaced)
        write_tree(top_spaced)
        run_make(top_spaced, "../my bin/kv2html")
        check_pages(top_spaced, binary, 4, failures)
        before = files_state(top_spaced, None)
        with open(spaced, "ab") as f:
            f.write(b"\0")
        run_make(top_spaced, "../my bin/kv2html")
        after = files_state(top_spaced, None)
        if any(after[path] == before[path] for path in before):
            failures.append("a new build of a program named by a path with a space left pages as they were")

        # A program that is not there stops the run before it does anything, naming
        # the variable that names it.
        for missing in ("no-such-kv2html", os.path.join(scratch, "no-such", "kv2html")):
            before = tree_bytes(site_tree)
            r = make(site_tree, missing, "SITE=site/", "TABSIZE=2")
            lines = r.stderr.decode(errors="replace").splitlines()
            if r.returncode == 0 or len(lines) != 1 or "KV2HTML=" not in lines[0] or r.stdout:
                failures.append(f"KV2HTML={missing}: status {r.returncode}, said {lines}")
            if tree_bytes(site_tree) != before:
                failures.append(f"KV2HTML={missing}: the run changed files")

        # A page that cannot be written (a folder in its place) fails the run, and no
        # other source is left without its page.
        broken = os.path.join(scratch, "broken")
        os.mkdir(broken)
        write_tree(broken, {"a b.kv": b"int\r\n", "plain.kv": b"int\r\n", "z y.kv": b"int\r\n"})
        os.mkdir(os.path.join(broken, "a b.kv.html"))
        os.utime(os.path.join(broken, "a b.kv.html"), ns=(0, 0))
        r = make(broken, binary)
        if r.returncode == 0:
            failures.append("make succeeded although one page could not be written")
        for name in ("plain.kv", "z y.kv"):
            if not os.path.isfile(os.path.join(broken, name + ".html")):
                failures.append(f"{name} has no page after another page failed")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
