"""dist/kv2html-site.cmd under Wine's cmd, against the site the make recipe makes.

Usage:
    python3 tests/windows_site_test.py PROGRAM SCRIPT [NATIVE]

PROGRAM starts kv2html.exe under Wine (the build's wrapper script); SCRIPT is
dist/kv2html-site.cmd, run as the zip ships it (CR LF line ends, kv2html.exe
beside it). Converts a tree of awkward names (spaces, &, !, ^, ', a leading -,
beyond ASCII) and checks the site file for file, byte for byte: each copy is the
source and each page is what kv2html gives run in the copy's folder with its
bare name (./name when it starts with -), as the model of the conversion makes
it, and, when NATIVE names the Linux build and make is installed, as
`make -f docs/tree.mk SITE=...` makes it. A second run rewrites nothing, a
touched source remakes its page alone, another tab width every page; a page that
cannot be written fails the run without stopping the others; kv2html.exe is
found on PATH when it is not beside the script, and when it is neither, the
script says so in one line.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_recipe_test as recipe  # noqa: E402
import reference_model as model  # noqa: E402

RECIPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "tree.mk")
STAMP = ".kv2html-settings"

# Tabs between tokens, so that the tab width shows in the pages. No name holds a %:
# Wine's cmd (8.0) expands %...% again inside a FOR variable's value, which Windows' cmd
# does not, so such a name cannot pass through any script under Wine.
SOURCES = {
    "main.kv": b"int\tx = 1; // one\r\n",
    "-dash.kv": b"#include \"lib\"\r\n\tputs(\"a < b\");\r\n",
    "a & b.kv": b"while\t1\r\n",
    "hi!.kv": b"char\tc = '!';\r\n",
    "x^y.kv": b"return\tx ^ y;\r\n",
    "it's.kv": b"char\tc = 'q';\r\n",
    "\u00e9-\u00fc.kv": b"/* \xc3\xa9 */\tfor\r\n",
    "sub dir/\u65e5\u672c/x.kv": b"/* & */\tfor\r\n",
    "sub dir/-e f.kv": b"int\ty; // y\nint z;\n",
    "lf.kv": b"int a; // first\nint b; // second\r\nint c;",
}
TOUCHED = "sub dir/-e f.kv"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL " + what)


def wine_cmd(wrapper, args, cwd, path=None):
    """Runs cmd /c ARGS under Wine, as the wrapper runs the program, PATH before Wine's own."""
    with open(wrapper) as f:
        line = next(l for l in f.read().splitlines() if l.startswith("exec "))
    prefix = line[len("exec "):line.index("'")]
    command = prefix + "cmd /c " + " ".join(shlex.quote(a) for a in args)
    if path:
        command = "WINEPATH=" + shlex.quote(path) + " " + command
    return subprocess.run(["sh", "-c", command], cwd=cwd, capture_output=True, timeout=120)


def write_tree(top):
    recipe.write_tree(top, SOURCES)


def tree_bytes(top):
    """Every file below TOP but the settings, by its path relative to TOP, with its bytes."""
    return recipe.tree_bytes(top, leave_out=(STAMP,))


def model_site(tabsize):
    """The site as the make recipe makes it: copies as they are, each page of the copy."""
    site = {}
    for name, text in SOURCES.items():
        base = os.path.basename(name)
        argument = "./" + base if base.startswith("-") else base
        site[name] = text
        site[name + ".html"] = model.render(text, tabsize, argument.encode())
    return site


def make_site(native, scratch, tabsize):
    """The site make -f docs/tree.mk SITE=site makes with the Linux build."""
    top = os.path.join(scratch, "make-%d" % tabsize)
    os.mkdir(top)
    write_tree(top)
    subprocess.run(["make", "-f", os.path.abspath(RECIPE), "-j2", "KV2HTML=" + native,
                    "TABSIZE=%d" % tabsize, "SITE=site"], cwd=top, check=True, capture_output=True)
    return tree_bytes(os.path.join(top, "site"))


def site_state(site):
    """Inode and mtime of every copy and page, which a rewrite changes."""
    state = {}
    for name in SOURCES:
        for path in (name, name + ".html"):
            st = os.stat(os.path.join(site, path))
            state[path] = (st.st_ino, st.st_mtime_ns)
    return state


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    wrapper, script = sys.argv[1], sys.argv[2]
    native = os.path.abspath(sys.argv[3]) if len(sys.argv) == 4 else None
    with open(wrapper) as f:
        exe = re.search(r"'([^']+\.exe)'", f.read()).group(1)
    if not (native and os.access(native, os.X_OK) and shutil.which("make")):
        print("compared with the model alone: the make recipe needs make and the Linux build"
              " (%s)" % native)
        native = None
    with tempfile.TemporaryDirectory() as scratch:
        # The script and the program side by side, as the zip holds them.
        kit = os.path.join(scratch, "kv2html kit")
        os.mkdir(kit)
        shutil.copy(exe, os.path.join(kit, "kv2html.exe"))
        with open(script, "rb") as f:
            text = f.read()
        with open(os.path.join(kit, "kv2html-site.cmd"), "wb") as f:
            f.write(text.replace(b"\n", b"\r\n"))
        run_script = "Z:" + os.path.join(kit, "kv2html-site.cmd").replace("/", "\\")
        top = os.path.join(scratch, "tree")
        os.mkdir(top)
        write_tree(top)
        site = os.path.join(top, "site")

        def run(*args):
            r = wine_cmd(wrapper, [run_script, *args, "src", "site"], top)
            check(r.returncode == 0, "kv2html-site %s: status %d, %r" % (args, r.returncode, r.stderr))
            return r

        # The sources in top/src; the site beside them.
        os.rename(top, top + "-src")
        os.mkdir(top)
        os.rename(top + "-src", os.path.join(top, "src"))
        run()
        got = tree_bytes(site)
        check(got == model_site(4), "site with tab width 4 differs from the model's: %s" % sorted(
            k for k in set(got) | set(model_site(4)) if got.get(k) != model_site(4).get(k)))
        if native:
            check(got == make_site(native, scratch, 4), "site differs from make -f docs/tree.mk's")

        # Nothing changed: nothing is rewritten. Then times set apart by seconds, so that
        # coarse clocks cannot tie them, and one source made newer than its copy.
        before = site_state(site)
        run()
        check(site_state(site) == before, "a second run rewrote files although no source changed")
        now = time.time_ns()
        for name in SOURCES:
            os.utime(os.path.join(top, "src", name), ns=(now - 30 * 10**9,) * 2)
            os.utime(os.path.join(site, name), ns=(now - 20 * 10**9,) * 2)
            os.utime(os.path.join(site, name + ".html"), ns=(now - 10 * 10**9,) * 2)
        os.utime(os.path.join(top, "src", TOUCHED), ns=(now - 5 * 10**9,) * 2)
        before = site_state(site)
        run()
        after = site_state(site)
        remade = sorted(p for p in after if after[p] != before[p])
        check(remade == [TOUCHED, TOUCHED + ".html"], "after touching %s the run remade %s" % (TOUCHED, remade))

        # Another tab width remakes every page.
        before = site_state(site)
        run("-8")
        after = site_state(site)
        kept = sorted(p for p in after if p.endswith(".html") and after[p] == before[p])
        check(not kept, "with tab width 8, pages were left as they were: %s" % kept)
        got = tree_bytes(site)
        check(got == model_site(8), "site with tab width 8 differs from the model's")
        if native:
            check(got == make_site(native, scratch, 8), "site with -8 differs from make TABSIZE=8's")

        # A site inside the source folder is not taken for sources.
        inner = os.path.join(top, "src", "site")
        r = wine_cmd(wrapper, [run_script, "src", "src\\site"], top)
        check(r.returncode == 0 and tree_bytes(inner) == model_site(4),
              "a site inside the source folder: status %d, %r" % (r.returncode, sorted(tree_bytes(inner))))
        shutil.rmtree(inner)

        # A page that cannot be written (a folder in its place) fails the run; the others
        # are made all the same.
        shutil.rmtree(site)
        os.makedirs(os.path.join(site, "main.kv.html"))
        r = wine_cmd(wrapper, [run_script, "src", "site"], top)
        check(r.returncode != 0, "a page that could not be written left status 0")
        missing = [n for n in SOURCES if n != "main.kv" and not os.path.isfile(os.path.join(site, n + ".html"))]
        check(not missing, "after one page failed, %s have no page" % missing)

        # The script alone, kv2html.exe neither beside it nor on Wine's PATH.
        alone = os.path.join(scratch, "alone")
        os.mkdir(alone)
        shutil.copy(os.path.join(kit, "kv2html-site.cmd"), alone)
        r = wine_cmd(wrapper, ["Z:" + os.path.join(alone, "kv2html-site.cmd").replace("/", "\\"),
                               "src", "other"], top)
        lines = r.stderr.decode(errors="replace").splitlines()
        check(r.returncode != 0 and len(lines) == 1 and "kv2html.exe" in lines[0]
              and not os.path.exists(os.path.join(top, "other")),
              "without kv2html.exe: status %d, said %r" % (r.returncode, lines))
        # With kv2html.exe on PATH it runs that one.
        r = wine_cmd(wrapper, ["Z:" + os.path.join(alone, "kv2html-site.cmd").replace("/", "\\"),
                               "src", "other"], top, path="Z:" + kit.replace("/", "\\"))
        check(r.returncode == 0 and tree_bytes(os.path.join(top, "other")) == model_site(4),
              "with kv2html.exe on PATH: status %d, %r" % (r.returncode, r.stderr))
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
