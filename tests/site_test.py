#!/usr/bin/env python3
"""kv2html-site end to end: the built program on trees of real files.

Usage: site_test.py KV2HTML_SITE KV2HTML RECIPE [named-temporaries]

The site of a tree of awkward names must hold, byte for byte, the copies and
pages that the make recipe kv2html-site replaces (RECIPE, a copy of it kept as
an independent reference, run with KV2HTML) makes, with pages beside the
sources as well as in a site; every page must be reachable from the top index,
and nothing of the machine may appear in the site. Later runs must make only
what changed and write nothing when nothing did; files of the user's are never
written over; links are not followed; failures name the file and let the rest
go on; a run killed or interrupted leaves every file whole, and the next run
completes the site. Built with POSIX calls only (named-temporaries), a page is
made under a temporary name first, which SIGKILL alone may leave behind.
Exits 77 (skipped) when make is missing.
"""

import html.parser
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

SITE, KV2HTML, RECIPE = (os.path.abspath(arg) for arg in sys.argv[1:4])
NAMED_TEMPORARIES = sys.argv[4:5] == ["named-temporaries"]
TEMPORARY = re.compile(rb"\.kv2html-[A-Za-z0-9]{6}")

# Tabs between tokens show the tab width; bare line feeds show the CR LF copies.
SOURCES = {
    "main.kv": b"int\tx = 1; // one\r\n",
    "-dash.kv": b'#include "lib"\n\tputs("a < b");\n',
    ".kv": b"int\tdot;\n",
    ".hidden.kv": b"char\th;\n",
    "it's.kv": b"char\tc = 'q';\r\n",
    "my prog.kv": b"for\t(;;) // ever\n",
    "sub/dir/x.kv": b"/* & */\tfor\r\n",
    "sub/x&y.kv": b"while\t1",
    "odd dir/$a%b:c#d.kv": b"return\t0;\n",
    "odd dir/-e f.kv": b"int\ty; // y\nint z;\n",
    "bang!^(.kv": b"float\tf;\n",
    "back\\slash.kv": b"int\tb;\n",
    "caf\u00e9/na\u00efve.kv".encode(): b"string\ts = \"\xc3\xa9\";\n",
    "-lead/a.kv": b"int\ta;\n",
}
NOT_SOURCES = {"UPPER.KV": b"int x;\n", "Mixed.Kv": b"int y;\n", "notes.txt": b"hi\n",
               "main.kv.bak": b"old\n"}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)
    return condition


def run(args, cwd=None, **kwargs):
    return subprocess.run(args, cwd=cwd, capture_output=True, **kwargs)


def site(*args, cwd=None):
    return run([SITE, *args], cwd=cwd)


def write_tree(top, files):
    for name, data in files.items():
        path = os.path.join(os.fsencode(top), os.fsencode(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def files_of(top, leave_out=()):
    """Every file below top: relative path (bytes) to contents."""
    found = {}
    top = os.fsencode(top)
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            if rel not in leave_out and not os.path.islink(path):
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


def state_of(top):
    """What a run that writes nothing leaves as it was: each entry's identity and times."""
    state = {}
    for folder, folders, names in os.walk(os.fsencode(top)):
        for name in folders + names + [b"."]:
            info = os.lstat(os.path.join(folder, name))
            state[os.path.join(folder, name)] = (info.st_ino, info.st_mtime_ns, info.st_ctime_ns,
                                                info.st_size)
    return state


RECORD = b".kv2html-site"


def recipe(top, *variables):
    result = run(["make", "-s", "-f", RECIPE, "KV2HTML=" + KV2HTML, *variables], cwd=top)
    check(result.returncode == 0, f"recipe {variables}: {result.stderr.decode(errors='replace')}")


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.targets = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.targets.append(dict(attrs)["href"])


def reachable(site_top):
    """Every file reachable from the top index by the links of index pages."""
    seen, todo = set(), [b"index.html"]
    while todo:
        page = todo.pop()
        if page in seen:
            continue
        seen.add(page)
        if not page.endswith(b"index.html"):
            continue
        parser = Links()
        with open(os.path.join(os.fsencode(site_top), page), "rb") as f:
            parser.feed(f.read().decode("utf-8", errors="surrogateescape"))
        for target in parser.targets:
            path = os.path.normpath(os.path.join(os.path.dirname(page),
                                                 urllib.parse.unquote_to_bytes(target)))
            todo.append(path)
    return seen


def page_by_hand(folder, name, tabsize):
    """The page kv2html makes run by hand in the folder of the file it shows."""
    argument = "./" + name if name.startswith("-") else name
    return run([KV2HTML, f"-{tabsize}", argument], cwd=folder).stdout


def check_same_site_as_recipe(scratch):
    tree = os.path.join(scratch, "same")
    write_tree(tree, SOURCES)
    write_tree(tree, NOT_SOURCES)
    sources_before = files_of(tree)
    # The recipe stops at a source named ".kv" alone: it makes the others.
    os.rename(os.path.join(tree, ".kv"), os.path.join(scratch, ".kv"))
    recipe(tree, "SITE=" + os.path.join(scratch, "same-old"), "CRLF=1")
    os.rename(os.path.join(scratch, ".kv"), os.path.join(tree, ".kv"))
    result = site("--crlf", tree, os.path.join(tree, "new"))
    check(result.returncode == 0 and result.stdout == b"" and result.stderr == b"",
          f"a site of awkward names: {result}")
    old = files_of(os.path.join(scratch, "same-old"), {b".kv2html-settings"})
    new = files_of(os.path.join(tree, "new"))
    old[b".kv"] = b"int\tdot;\r\n"
    old[b".kv.html"] = page_by_hand(os.path.join(tree, "new"), ".kv", 4)
    indexes = {path for path in new if os.path.basename(path) == b"index.html"}
    check(set(new) - indexes - {RECORD} == set(old), f"the site's files: {sorted(set(new) ^ set(old))}")
    for path, data in old.items():
        check(new.get(path) == data, f"{path} as the recipe makes it")
    check(files_of(tree, {p for p in files_of(tree) if p.startswith(b"new/")}) == sources_before,
          "the sources are as they were")
    # From the top index every page can be reached, and nothing names the machine.
    pages = {path for path in new if path.endswith(b".kv.html")}
    check(pages <= reachable(os.path.join(tree, "new")), "every page reachable from the top")
    for path, data in new.items():
        check(os.fsencode(scratch) not in data, f"{path} names no folder of the machine")
    # Pages beside the sources, with another tab width.
    beside = os.path.join(scratch, "beside")
    recipe_tree = os.path.join(scratch, "beside-recipe")
    write_tree(beside, SOURCES)
    write_tree(recipe_tree, {name: data for name, data in SOURCES.items() if name != ".kv"})
    recipe(recipe_tree, "TABSIZE=8")
    write_tree(recipe_tree, {".kv": SOURCES[".kv"], ".kv.html": page_by_hand(beside, ".kv", 8)})
    result = site("--tabs=8", beside)
    check(result.returncode == 0, f"pages beside the sources: {result}")
    made = files_of(beside)
    check(set(made) - {RECORD} == set(files_of(recipe_tree, {b".kv2html-settings"})),
          "beside the sources: only the pages and the record")
    for path, data in files_of(recipe_tree, {b".kv2html-settings"}).items():
        check(made.get(path) == data, f"{path} beside its source as the recipe makes it")
    return tree


def check_later_runs(scratch):
    tree = os.path.join(scratch, "later")
    out = os.path.join(scratch, "later-site")
    write_tree(tree, {"a.kv": b"int a;\n", "d/b.kv": b"int b;\n", "d/e/c.kv": b"int c;\n"})
    check(site(tree, out).returncode == 0, "first run")
    # Old enough that no run reads them again to be sure of them.
    past = time.time() - 60
    for folder, _, names in os.walk(tree):
        for name in names:
            os.utime(os.path.join(folder, name), (past, past))
    check(site("--force", tree, out).returncode == 0, "a run that makes everything")
    before = state_of(out)
    result = site(tree, out)
    check(result.returncode == 0 and state_of(out) == before,
          f"a run with nothing to do writes nothing: {result}")
    # One edited: its copy, its page and the record, nothing else.
    write_tree(tree, {"d/b.kv": b"int bb;\n"})
    check(site(tree, out).returncode == 0, "after an edit")
    after = state_of(out)
    changed = {os.path.relpath(path, os.fsencode(out)) for path in after
               if before.get(path) != after[path]}
    check(changed == {b"d/b.kv", b"d/b.kv.html", RECORD, b"d", b"."},
          f"an edit remakes its copy and page alone: {sorted(changed)}")
    check(files_of(out)[b"d/b.kv"] == b"int bb;\n", "the edited copy")
    # One deleted: its files go, and the folders that leaves empty.
    os.remove(os.path.join(tree, "d/e/c.kv"))
    check(site(tree, out).returncode == 0, "after a deletion")
    check(not os.path.exists(os.path.join(out, "d/e")), "the emptied folder goes")
    with open(os.path.join(out, "d/index.html"), "rb") as f:
        check(b"e/index.html" not in f.read(), "the folder's index no longer links it")
    # One added, with a user's file at its page's place: left out and said, not written over.
    write_tree(tree, {"n.kv": b"int n;\n", "m.kv": b"int m;\n"})
    write_tree(out, {"n.kv.html": b"mine\n"})
    result = site(tree, out)
    check(result.returncode == 1 and b"Left out" in result.stderr and b"n.kv.html" in result.stderr,
          f"a user's file: {result}")
    check(files_of(out)[b"n.kv.html"] == b"mine\n", "the user's file as it was")
    check(b"m.kv.html" in files_of(out), "the other new source made")
    # Other options remake every page.
    before = files_of(out)
    check(site("--tabs=keep", tree, out).returncode == 1, "a run with other options")
    check(files_of(out)[b"a.kv.html"] == before[b"a.kv.html"], "no tab: the same page")
    write_tree(tree, {"a.kv": b"int\ta;\n"})
    site("--tabs=2", tree, out)
    check(b"int  <" in files_of(out)[b"a.kv.html"], "two spaces a tab")
    # Changed just after its page was made, to the same size and time: read, and made again.
    write_tree(tree, {"q.kv": b"int q;\n"})
    site(tree, out)
    stamp = os.stat(os.path.join(tree, "q.kv")).st_mtime_ns
    write_tree(tree, {"q.kv": b"int r;\n"})
    os.utime(os.path.join(tree, "q.kv"), ns=(stamp, stamp))
    site(tree, out)
    check(files_of(out)[b"q.kv"] == b"int r;\n", "a change within a tick of the clock is made")
    # A dry run says what it would do and does nothing.
    write_tree(tree, {"a.kv": b"int\tb;\n"})
    before = state_of(out)
    result = site("--dry-run", "--tabs=2", tree, out)
    check(b"a.kv.html" in result.stdout and state_of(out) == before, f"a dry run: {result}")


def check_refusals(scratch):
    tree = os.path.join(scratch, "refusals")
    write_tree(tree, {"a.kv": b"int a;\n", "link-target/secret.kv": b"secret\n"})
    outside = os.path.join(scratch, "outside")
    write_tree(outside, {"passwd.kv": b"root:x:0:0\n"})
    os.symlink(os.path.join(outside, "passwd.kv"), os.path.join(tree, "link.kv"))
    os.symlink(outside, os.path.join(tree, "linked"))
    out = os.path.join(scratch, "refusals-site")
    check(site(tree, out).returncode == 0, "a tree with links")
    made = files_of(out)
    check(b"link.kv" not in made and not any(p.startswith(b"linked/") for p in made),
          f"links are not followed: {sorted(made)}")
    usage_errors = [
        ["--tabs=12", tree, out], ["--tabs=x", tree, out], ["--tabs", "0", tree, out],
        ["--jobs=0", tree, out], ["--bogus", tree, out], ["--crlf", tree], [],
        ["-4", tree, out], [tree, out, "third"], ["--quiet=1", tree, out],
    ]
    fresh = os.path.join(scratch, "never")
    for args in usage_errors:
        result = site(*[fresh if arg == out else arg for arg in args])
        check(result.returncode == 2 and b"usage: kv2html-site" in result.stderr
              and result.stderr.count(b"\n") > 2 and not os.path.exists(fresh),
              f"usage error {args}: {result}")
    result = site(os.path.join(scratch, "missing"), fresh)
    check(result.returncode == 1 and b"Unable to open" in result.stderr and not os.path.exists(fresh),
          f"a missing source folder: {result}")
    # The site inside the source folder is left out; the source folder inside the site, refused.
    inner = os.path.join(tree, "site")
    check(site(tree, inner).returncode == 0 and site(tree, inner).returncode == 0, "a site inside")
    check(not os.path.exists(os.path.join(inner, "site")), "the site is no source of itself")
    for args in ([tree, tree], [inner, tree], [tree, os.path.join(tree, ".")]):
        before = state_of(tree)
        result = site(*args)
        check(result.returncode == 2 and state_of(tree) == before, f"refused {args}: {result}")
    check(site("--help").returncode == 0 and site("--version").stdout == b"kv2html-site 1.0\n",
          "--help and --version")


def as_nobody_works(top):
    if os.geteuid() != 0:
        return True
    for folder, folders, names in os.walk(top):
        for name in folders + names + ["."]:
            os.lchown(os.path.join(folder, name), 65534, 65534)
    return run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SITE,
                "--version"]).returncode == 0


def check_failures(scratch):
    tree = os.path.join(scratch, "fail")
    write_tree(tree, {"a.kv": b"int a;\n", "b.kv": b"int b;\n", "c/d.kv": b"int d;\n"})
    out = os.path.join(scratch, "fail-site")
    os.mkdir(out)
    if not as_nobody_works(scratch):
        return "cannot run the binary as user nobody through setpriv"
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    os.chmod(os.path.join(tree, "b.kv"), 0)
    result = run(prefix + [SITE, tree, out])
    os.chmod(os.path.join(tree, "b.kv"), 0o644)
    check(result.returncode == 1 and f"Unable to open '{tree}/b.kv'".encode() in result.stderr,
          f"an unreadable source: {result}")
    check({b"a.kv.html", b"c/d.kv.html"} <= set(files_of(out)), "the rest are made")
    # A folder that cannot be read: its pages stay as they are, and nothing is removed.
    os.chmod(os.path.join(tree, "c"), 0)
    result = run(prefix + [SITE, tree, out])
    os.chmod(os.path.join(tree, "c"), 0o755)
    check(result.returncode == 1 and b"c/d.kv.html" in files_of(out),
          f"an unreadable folder keeps its pages: {result}")
    result = run(prefix + [SITE, tree, out])
    check(result.returncode == 0 and b"b.kv.html" in files_of(out), f"then all is made: {result}")
    return None


def check_full_disk(scratch):
    if os.geteuid() != 0:
        return "needs root to mount file systems"
    tree = os.path.join(scratch, "full")
    write_tree(tree, {f"f{i}.kv": b"int x; // " + b"y" * 20000 + b"\r\n" for i in range(20)})
    out = os.path.join(scratch, "full-site")
    os.mkdir(out)
    script = f"mount -t tmpfs -o size=300k tmpfs {out} && {SITE} {tree} {out}; " \
             f"echo status $?; ls {out} | wc -l"
    result = run(["unshare", "-m", "sh", "-c", script])
    if b"status" not in result.stdout:
        return "cannot mount a file system in a namespace of its own (unshare -m)"
    check(b"status 1" in result.stdout and b"Unable to write" in result.stderr,
          f"a full disk fails the run and says so: {result}")
    # Every page that is there is whole: the check runs in the same namespace.
    whole = f"mount -t tmpfs -o size=300k tmpfs {out} && {SITE} {tree} {out} >/dev/null 2>&1; " \
            f"for p in {out}/*.kv.html; do tail -c 7 \"$p\" | grep -q '</html>' || echo cut $p; done"
    result = run(["unshare", "-m", "sh", "-c", whole])
    check(b"cut" not in result.stdout, f"no page cut short on a full disk: {result.stdout}")
    return None


def default_signals():
    """A test run in the background (or under nohup) may have these ignored, which the
    program would rightly keep so: the stopped runs need them as a terminal delivers them."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def check_stopped_runs(scratch):
    tree = os.path.join(scratch, "stop")
    write_tree(tree, {f"d{i % 7}/f{i}.kv": (b"int\tx; // comment\r\n" * 2000) for i in range(200)})
    reference = os.path.join(scratch, "stop-reference")
    check(site("--crlf", tree, reference).returncode == 0, "a reference site")
    expected = files_of(reference, {RECORD})
    for how in (signal.SIGKILL, signal.SIGINT, signal.SIGTERM):
        # Stopped while it works, at a time of its own each try: soon enough that it is still
        # at work, late enough that files are being written.
        for attempt, delay in enumerate((0.08, 0.04, 0.02, 0.01, 0.005)):
            out = os.path.join(scratch, f"stop-{how.name}-{attempt}")
            process = subprocess.Popen([SITE, "--crlf", "--jobs=1", tree, out],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       preexec_fn=default_signals)
            time.sleep(delay)
            if process.poll() is not None:
                continue
            process.send_signal(how)
            process.wait()
            if process.returncode == 0:
                continue  # it had finished as the signal came
            check(process.returncode == -how, f"{how.name}: ends by the signal ({process.returncode})")
            for path, data in files_of(out, {RECORD}).items():
                if NAMED_TEMPORARIES and how == signal.SIGKILL and \
                        TEMPORARY.fullmatch(os.path.basename(path)):
                    os.remove(os.path.join(os.fsencode(out), path))  # the one thing SIGKILL may leave
                    continue
                if not check(expected.get(path) == data, f"{how.name} after {delay}s: {path} whole"):
                    break
            result = site("--crlf", tree, out)
            check(result.returncode == 0 and files_of(out, {RECORD}) == expected,
                  f"{how.name}: the next run completes the site: {result.stderr[:300]}")
            break
        else:
            check(False, f"{how.name}: no run was still at work when the signal came")


def main():
    if shutil.which("make") is None:
        print("needs make")
        return 77
    skipped = []
    with tempfile.TemporaryDirectory() as scratch:
        check_same_site_as_recipe(scratch)
        check_later_runs(scratch)
        check_refusals(scratch)
        for test in (check_failures, check_full_disk):
            reason = test(scratch)
            if reason:
                skipped.append(reason)
        check_stopped_runs(scratch)
    if failures:
        print(f"{len(failures)} failed")
        return 1
    if skipped:
        print("; ".join(skipped))
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
