"""kv2html-site.exe under Wine: the same site as the Linux build's, byte for byte.

Usage:
    python3 tests/windows_site_test.py PROGRAM [NATIVE]

PROGRAM starts kv2html-site.exe under Wine (the build's wrapper script); NATIVE
is the Linux build's kv2html-site, used where it has been built (the default
preset's build/). A tree of awkward names (spaces, %, #, &, ', !, ^, (, a
leading -, .kv alone, beyond ASCII, a path past 260 characters, a read-only
source, hidden files and folders, UPPER.KV and Mixed.Kv that are no sources, a
link to a folder), with the site folder inside it and named in another letter
case, must give the Linux build's site: every copy, page and index page byte
for byte, and the same record but for the program's hash and the files' times.
Without NATIVE, copies are checked against the sources and pages against the
model of the conversion. Then, on Windows: a run with nothing to do writes
nothing; an edited read-only source remakes its copy and page alone, and a
deleted one takes its files and the folders they leave empty away, both as the
Linux build does; a site folder that holds the source folder is refused; and a
run interrupted by Ctrl-C (it stops whole: status 0xC000013A) or killed half
way leaves every file whole, and the next run completes the site, remaking
nothing that the stopped run recorded as made.
"""
import difflib
import os
import random
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_model as model  # noqa: E402

TIMEOUT = 120
RECORD = ".kv2html-site"
TEMPORARY = re.compile(r"^\.kv2html-[A-Za-z0-9]{6}$")
# Five folders of 60 characters: with the scratch folder, past 260 characters.
DEEP = "/".join(["deep-" + "x" * 55] * 5)
READ_ONLY = "read only.kv"
# Tabs between tokens, so that the tab width shows in the pages; CR LF and bare LF ends.
SOURCES = {
    "main.kv": b"int\tx = 1; // one\r\n",
    "-dash.kv": b'#include "lib"\r\n\tputs("a < b");\r\n',
    ".kv": b"int\tdot;\n",
    ".hidden.kv": b"char\th;\n",
    ".hid/inner.kv": b"int\ti;\n",
    "50% off.kv": b"float\tf = 0.5;\n",
    "#hash.kv": b"#define\tX 1\n",
    "a & b.kv": b"while\t1\r\n",
    "it's.kv": b"char\tc = 'q';\r\n",
    "hi!.kv": b"char\tc = '!';\r\n",
    "x^y.kv": b"return\tx ^ y;\r\n",
    "(paren) x.kv": b"int\tp;\n",
    "\u00e9-\u00fc.kv": b"/* \xc3\xa9 */\tfor\r\n",
    "sub dir/\u65e5\u672c/x.kv": b"/* & */\tfor\r\n",
    "sub dir/-e f.kv": b"int\ty; // y\nint z;\n",
    DEEP + "/deep.kv": b"int\tdeep;\n",
    READ_ONLY: b"int\tro;\n",
    "lf.kv": b"int a; // first\nint b; // second\r\nint c;",
}
NOT_SOURCES = {"UPPER.KV": b"int x;\n", "Mixed.Kv": b"int y;\n", "notes.txt": b"hi\n",
               "main.kv.bak": b"old\n"}
EDITED = b"int\tro = 2; // edited\n"
DELETED = DEEP + "/deep.kv"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL " + what)
    return condition


def run(program, args, cwd):
    proc = subprocess.run([program, *args], cwd=cwd, capture_output=True, timeout=TIMEOUT)
    # Standard error is in text mode on Windows.
    proc.stderr = proc.stderr.replace(b"\r\n", b"\n")
    return proc


def write_tree(top):
    for name, data in {**SOURCES, **NOT_SOURCES}.items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.chmod(os.path.join(top, READ_ONLY), 0o444)
    # A link to a folder is followed by neither build (Wine shows it as a reparse point). A
    # link to a file cannot be tried: Wine shows it as the file it names.
    os.symlink("sub dir", os.path.join(top, "linked"))


def files_of(top):
    """Every file below top but the record, by its path relative to top, with its bytes."""
    found = {}
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, top).replace(os.sep, "/")
            if relative != RECORD:
                with open(path, "rb") as f:
                    found[relative] = f.read()
    return found


def state_of(top):
    """Inode, time and size of everything below top, which any write changes."""
    state = {}
    for folder, folders, names in os.walk(top):
        for name in folders + names:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            state[os.path.relpath(path, top)] = (info.st_ino, info.st_mtime_ns, info.st_size)
    return state


def record_lines(site):
    """The record's lines, with the program's hash and every file's time left out: the two
    builds run at other moments, and Windows counts time in steps of 100 ns."""
    with open(os.path.join(site, RECORD)) as f:
        lines = f.read().splitlines()
    masked = []
    for line in lines:
        fields = line.split(" ")
        if fields[0] == "settings":
            fields[1] = "HASH"
        elif fields[0] == "source":
            for at in (2, 5, 7):  # source size time hash copy-size time page-size time path
                fields[at] = "TIME"
        elif fields[0] == "index":
            fields[3] = "TIME"  # index hash size time folder
        masked.append(" ".join(fields))
    return masked


def model_site(sources):
    """The copies and pages the site must hold, as the model of the conversion makes them."""
    site = {}
    for name, text in sources.items():
        base = name.rsplit("/", 1)[-1]
        site[name] = text
        site[name + ".html"] = model.render(text, 4, ("./" + base if base.startswith("-") else base).encode())
    return site


def differing(a, b):
    return sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))


def compare_sites(site_w, site_l, sources, what):
    """The Windows site against the Linux build's (or, without it, against the model)."""
    got = files_of(site_w)
    if site_l:
        check(got == files_of(site_l), "%s: the sites differ in %s" % (what, differing(got, files_of(site_l))))
        lines_w, lines_l = record_lines(site_w), record_lines(site_l)
        check(lines_w == lines_l, "%s: the records differ:\n%s" % (what, "\n".join(
            difflib.unified_diff(lines_l, lines_w, "Linux", "Windows", lineterm="", n=0))))
    else:
        expected = model_site(sources)
        made = {k: v for k, v in got.items() if not k.endswith("index.html")}
        check(made == expected, "%s: the site differs from the model's in %s" % (what, differing(made, expected)))
    return got


def changed(before, after):
    return sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))


def same_as_linux(scratch, program, native):
    """The site of the tree of awkward names, with the site folder inside the source folder."""
    trees = {"w": os.path.join(scratch, "tree-w"), "l": os.path.join(scratch, "tree-l")}
    for top in trees.values():
        write_tree(top)
        os.mkdir(os.path.join(top, "site"))
    site_w = os.path.join(trees["w"], "site")
    site_l = os.path.join(trees["l"], "site") if native else None
    check(len(os.path.abspath(os.path.join(site_w, DELETED + ".html"))) > 300,
          "the deep page's path is not past 260 characters")
    # Named in another letter case: only the folder's identity tells it is the site.
    r = run(program, ["tree-w", "tree-w\\Site"], scratch)
    check(r.returncode == 0 and r.stdout == b"" and r.stderr == b"",
          "first run: status %d, %r %r" % (r.returncode, r.stdout, r.stderr))
    if native:
        r = run(native, ["tree-l", "tree-l/site"], scratch)
        check(r.returncode == 0, "the Linux build: status %d, %r" % (r.returncode, r.stderr))
    got = compare_sites(site_w, site_l, SOURCES, "first run")
    check(not any(k.startswith("site/") or k.startswith("linked/") or k.rsplit("/", 1)[-1] in NOT_SOURCES
                  for k in got), "the site holds what is no source: %s" % sorted(got))
    check(all(k in got for k in ("index.html", "sub dir/index.html", DEEP + "/index.html")),
          "index pages missing: %s" % sorted(k for k in got if k.endswith("index.html")))
    # The copy of a read-only source is the site's own: it can be written.
    check(os.stat(os.path.join(site_w, READ_ONLY)).st_mode & stat.S_IWUSR,
          "the copy of a read-only source is read-only")

    # Nothing to do: nothing written, nothing said.
    before = state_of(site_w)
    r = run(program, ["tree-w", "tree-w/site"], scratch)
    check(r.returncode == 0 and r.stdout == b"" and r.stderr == b"" and state_of(site_w) == before,
          "a run with nothing to do: status %d, %r, changed %s" % (
              r.returncode, r.stderr, changed(before, state_of(site_w))))

    # The read-only source edited (the copy once kept the attribute and refused every later
    # run); then a source deleted, whose folders it leaves empty go too. As on Linux.
    for top in trees.values() if native else [trees["w"]]:
        path = os.path.join(top, READ_ONLY)
        os.chmod(path, 0o644)
        with open(path, "wb") as f:
            f.write(EDITED)
        os.chmod(path, 0o444)
    sources = dict(SOURCES, **{READ_ONLY: EDITED})
    before = state_of(site_w)
    r = run(program, ["tree-w", "tree-w/site"], scratch)
    remade = changed(before, state_of(site_w))
    check(r.returncode == 0 and remade == sorted([READ_ONLY, READ_ONLY + ".html", RECORD]),
          "after a read-only source was edited: status %d, %r, remade %s" % (r.returncode, r.stderr, remade))
    for top in trees.values() if native else [trees["w"]]:
        os.remove(os.path.join(top, DELETED))
    del sources[DELETED]
    before = state_of(site_w)
    r = run(program, ["Z:" + os.path.abspath(trees["w"]).replace("/", "\\"), "tree-w/site"], scratch)
    after = state_of(site_w)
    gone = sorted(k for k in before if k not in after)
    deep_folders = [DEEP.rsplit("/", n)[0] for n in range(5)]
    expected_gone = sorted([DELETED, DELETED + ".html"] + deep_folders +
                           [folder + "/index.html" for folder in deep_folders])
    check(r.returncode == 0 and gone == expected_gone and changed(before, after) == sorted(gone + ["index.html", RECORD]),
          "after a source was deleted: status %d, %r, removed %s, changed %s" % (
              r.returncode, r.stderr, gone, changed(before, after)))
    if native:
        r = run(native, ["tree-l", "tree-l/site"], scratch)
        check(r.returncode == 0, "the Linux build, later: status %d, %r" % (r.returncode, r.stderr))
    compare_sites(site_w, site_l, sources, "after an edit and a deletion")

    # A site folder that holds the source folder is refused, and nothing is written.
    before = state_of(trees["w"])
    r = run(program, ["tree-w\\SUB DIR", "tree-w"], scratch)
    check(r.returncode == 2 and b"holds it" in r.stderr and state_of(trees["w"]) == before,
          "a site folder holding the source folder: status %d, %r" % (r.returncode, r.stderr))


def wait_ended(proc):
    """The status of a run sent a signal. Now and then Wine's exit hangs after the program
    ended; such a process is killed, and its status is None."""
    try:
        return proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(TIMEOUT)
        print("Wine's exit hung after the signal; process killed")
        return None


def stopped_runs(scratch, program, native, rng=random.Random(34)):
    """Ctrl-C and a kill half way: every file whole; the next run completes the site."""
    top = os.path.join(scratch, "big")
    line = b"int x = 0x1F; // a comment <here>\r\n\tputs(\"string\");\r\n"
    sources = {"d%d/f%03d.kv" % (i % 8, i): line * (200 + i * 7) for i in range(240)}
    for name, text in sources.items():
        os.makedirs(os.path.join(top, "src", os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(top, "src", name), "wb") as f:
            f.write(text)
    reference = None
    if native:
        r = run(native, ["src", "reference"], top)
        check(r.returncode == 0, "the Linux build on the large tree: status %d" % r.returncode)
        reference = os.path.join(top, "reference")
    for signal_number, how in ((signal.SIGINT, "Ctrl-C"), (signal.SIGKILL, "killed")):
        site = os.path.join(top, "site-" + how)
        proc = subprocess.Popen([program, "--jobs=2", "src", os.path.basename(site)], cwd=top,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Once a page is there the threads write; then a moment more.
        deadline = time.monotonic() + TIMEOUT
        while proc.poll() is None and time.monotonic() < deadline and not any(
                n.endswith(".kv.html") for _, _, names in os.walk(site) for n in names):
            time.sleep(0.005)
        time.sleep(rng.uniform(0, 0.3))
        sent = proc.poll() is None
        if sent:
            proc.send_signal(signal_number)
        status = wait_ended(proc)
        check(sent, "%s: the run ended before the signal; give it a larger tree" % how)
        # Wine closes a killed process's handles, and so removes its temporary files, a moment
        # later.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(
                TEMPORARY.match(n) for _, _, names in os.walk(site) for n in names):
            time.sleep(0.05)
        # Wine passes on the low byte of a Windows exit status: 0x3A of 0xC000013A.
        check(status in ((0x3A, None) if signal_number == signal.SIGINT else (-signal.SIGKILL,)),
              "%s: status %s, %r" % (how, status, proc.stderr.read()))
        proc.stderr.close()
        left = files_of(site)
        temporary = [k for k in left if TEMPORARY.match(k.rsplit("/", 1)[-1])]
        with open(os.path.join(site, RECORD)) as f:
            made = [l.rsplit(" ", 1)[-1] for l in f.read().splitlines() if l.startswith("source ")]
        # Ctrl-C stops whole; a kill may leave a file in the moment it was made, empty, or in
        # the moment before it took its name, whole.
        check(not temporary or signal_number == signal.SIGKILL,
              "%s: temporary files left: %s" % (how, temporary))
        leftovers = [left.pop(k) for k in temporary]
        for k in temporary:
            os.remove(os.path.join(site, k))
        pages = [k for k in left if k.endswith(".kv.html")]
        print("%s after %d of %d pages (%d recorded as made): status %s" % (
            how, len(pages), len(sources), len(made), status))
        check(0 < len(pages) < len(sources), "%s: stopped with %d of %d pages" % (how, len(pages), len(sources)))
        # Stopped whole, the run recorded every page it made.
        check(signal_number == signal.SIGKILL or len(made) == len(pages),
              "%s: %d pages, %d recorded as made" % (how, len(pages), len(made)))
        check(all(left[k] == sources[k] for k in left if k in sources),
              "%s: copies cut: %s" % (how, [k for k in left if k in sources and left[k] != sources[k]]))
        before = state_of(site)
        r = run(program, ["src", os.path.basename(site)], top)
        check(r.returncode == 0, "%s, the next run: status %d, %r" % (how, r.returncode, r.stderr))
        after = state_of(site)
        final = compare_sites(site, reference, sources, how + ", then completed")
        check(all(final.get(k) == v for k, v in left.items() if not k.endswith("index.html")),
              "%s: files cut: %s" % (how, [k for k, v in left.items() if final.get(k) != v]))
        check(all(v == b"" or v in final.values() for v in leftovers),
              "%s: a temporary file left is neither empty nor whole" % how)
        # What the stopped run recorded as made stays as it was.
        remade = [k for k in made if before.get(k) != after.get(k) or before.get(k + ".html") != after.get(k + ".html")]
        check(not remade, "%s: the next run remade what was recorded as made: %s" % (how, remade))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    native = os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else None
    if not (native and os.access(native, os.X_OK)):
        print("compared with the model alone: no Linux build at %s" % native)
        native = None
    with tempfile.TemporaryDirectory() as scratch:
        same_as_linux(scratch, program, native)
        stopped_runs(scratch, program, native)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
