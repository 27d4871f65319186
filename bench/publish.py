#!/usr/bin/env python3
"""Times kv2html-site publishing a tree of C headers against cp -r of the tree.

Usage:
  python3 bench/publish.py [--build DIR] [--runs N] [--dir DIR] [--files N] [--mib M]
                        [--make] [--wine] [--cpus N] [--no-pin] [--no-crlf]

The tree is about 4,000 headers from /usr/include (--root), each renamed from
NAME.h to NAME.kv with its bytes as they are, in DIR/site-tree (DIR is
/tmp/kv2html-bench unless --dir says otherwise). It is made again only when the
headers picked for it change.

In one run, after one untimed warm-up of each, these take turns (A B C C B A ...):

  copy     cp -r TREE COPY, into a folder that does not exist yet
  site     kv2html-site --crlf --jobs=N TREE SITE, into a folder that does not exist
           yet (a whole site)
  nothing  the same into a site that is up to date (a run with nothing to do)
  make     with --make: the old recipe, make -C TREE -f tree.mk -jN SITE=... CRLF=1,
           into a folder that does not exist yet
  make-nothing  with --make: the same into a site it made before

The folder a run writes into is removed, and the file system synced, before each
run, outside the timing. The script binds itself, and so every program it starts,
to two CPUs (--cpus), and gives the site builder and make as many jobs.

It prints the medians of wall time and of CPU time (the child's rusage, its
threads and the children it waited for included), the peak resident memory of
the warm-up runs, and each median against the copy's. With --wine it then times
build-windows/kv2html-site.exe under Wine against xcopy of the same tree.

It never fails on a time: targets are printed as ok or MISS. The exit status is
1 only if a program fails or is missing.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_corpus  # noqa: E402

MIB = 1 << 20
REPO = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# The last commit whose docs/tree.mk is the make recipe itself, before it became a
# short file calling kv2html-site: the recipe the site builder replaces.
OLD_RECIPE_COMMIT = "b06441b"

# Targets, as the highest median wall time against the copy's, on two CPUs.
MAX_RATIO = {"site": 4.0, "nothing": 1.0}
TARGET_CPUS = 2

TREE_VERSION = 1
SUMMARY = re.compile(r"(\d+) pages? made, (\d+) removed, (\d+) up to date")


class Failure(Exception):
    pass


# -- the tree -------------------------------------------------------------------------

def candidate_headers(root):
    """[(path below root, size)] of the regular *.h files below root that hold no NUL,
    which would end a page early, in byte-wise path order."""
    found = []
    for rel in make_corpus.header_paths(root):
        path = os.path.join(root, rel)
        with open(path, "rb") as f:
            data = f.read()
        if b"\0" not in data:
            found.append((rel, len(data)))
    return found


def pick_headers(found, files, mib):
    """files headers out of found, about mib MiB in all.

    The headers are spread evenly over the k largest, in order of size, with k as
    large as still gives mib MiB: so the tree has small files and large ones in
    the proportions of the machine's headers, thinned at the small end only as far
    as the size asks. Returns the picked [(path, size)] in path order."""
    if len(found) <= files:
        return found
    by_size = sorted(found, key=lambda e: (e[1], os.fsencode(e[0])))

    def spread(k):
        top = by_size[len(by_size) - k:]
        return [top[i * k // files] for i in range(files)]

    want = mib * MIB
    lo, hi = files, len(by_size)  # the total falls as k grows
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if sum(size for _, size in spread(mid)) >= want:
            lo = mid
        else:
            hi = mid - 1
    return sorted(spread(lo), key=lambda e: os.fsencode(e[0]))


def source_name(rel):
    return rel[:-len(".h")] + ".kv"


def ensure_tree(directory, root, files, mib, log):
    """Makes directory/site-tree unless it already holds the headers picked now.
    Returns (tree path, number of files, total bytes)."""
    found = candidate_headers(root)
    if not found:
        raise Failure(f"no *.h files under {root}")
    picked = pick_headers(found, files, mib)
    listing = "\n".join(f"{rel}\t{size}" for rel, size in picked).encode()
    key = {"version": TREE_VERSION, "root": root,
           "sha256": hashlib.sha256(listing).hexdigest()}
    tree = os.path.join(directory, "site-tree")
    stamp = os.path.join(directory, "site-tree.json")
    total = sum(size for _, size in picked)
    try:
        with open(stamp) as f:
            if json.load(f) == key and os.path.isdir(tree):
                return tree, len(picked), total
    except (OSError, ValueError):
        pass
    log(f"publish.py: making the tree of {len(picked)} headers in {tree} ...")
    if os.path.exists(stamp):
        os.unlink(stamp)
    shutil.rmtree(tree, ignore_errors=True)
    for rel, _ in picked:
        dest = os.path.join(tree, source_name(rel))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(os.path.join(root, rel), dest)
    with open(stamp, "w") as f:
        json.dump(key, f)
    return tree, len(picked), total


def old_recipe(directory):
    """The make recipe as it was before kv2html-site, kept in the scratch folder;
    None if the repository cannot give it."""
    path = os.path.join(directory, f"tree-{OLD_RECIPE_COMMIT}.mk")
    r = subprocess.run(["git", "-C", REPO, "show", f"{OLD_RECIPE_COMMIT}:docs/tree.mk"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if r.returncode != 0 or not r.stdout:
        return None
    with open(path, "wb") as f:
        f.write(r.stdout)
    return path


# -- running programs -----------------------------------------------------------------

class Runner:
    """Starts programs with standard output to /dev/null and standard error to a
    file, and times them."""

    def __init__(self, scratch, env=None):
        self.scratch = scratch
        self.env = env or os.environ
        self.stderr_path = os.path.join(scratch, "stderr.txt")
        self.time_bin = shutil.which("time", path="/usr/bin:/bin")

    def run(self, argv, what):
        """Runs argv; returns (wall s, user+system s of it and the children it waited
        for, standard error)."""
        actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 2, self.stderr_path,
                    os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
        t0 = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, self.env, file_actions=actions)
        _, status, ru = os.wait4(pid, 0)
        wall = time.perf_counter() - t0
        with open(self.stderr_path, errors="replace") as f:
            err = f.read()
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            raise Failure(f"{what} exited with status {code}: {' '.join(argv)}\n{err[-2000:]}")
        return wall, ru.ru_utime + ru.ru_stime, err

    def peak_rss(self, argv, what):
        """Runs argv once; returns (peak resident MiB, exact, standard error).

        A child forked from this Python process has Python's memory counted into
        its peak, so GNU time, which forks from a tiny process, measures it when
        it is installed; without it the figure is only a floor."""
        if self.time_bin:
            report = os.path.join(self.scratch, "rss.txt")
            _, _, err = self.run([self.time_bin, "-f", "%M", "-o", report] + argv, what)
            with open(report) as f:
                kib = int(f.read().strip().splitlines()[-1])
            return kib / 1024, True, err
        import resource
        floor = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
        pid = os.posix_spawn(argv[0], argv, self.env, file_actions=actions)
        _, status, ru = os.wait4(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise Failure(f"{what} failed: {' '.join(argv)}")
        return ru.ru_maxrss / 1024, ru.ru_maxrss > floor * 1.05, ""


class Item:
    """One thing timed: argv, and the folder it writes into, removed before each
    run when fresh is true. It takes part in the first runs rounds, all if None."""

    def __init__(self, name, label, argv, out, fresh, runs=None):
        self.name = name
        self.runs = runs
        self.label = label
        self.argv = argv
        self.out = out
        self.fresh = fresh
        self.wall = []
        self.cpu = []
        self.rss = None
        self.rss_exact = True
        self.note = ""

    def prepare(self):
        if self.fresh:
            shutil.rmtree(self.out, ignore_errors=True)
        os.sync()  # the writeback of the last run stays out of this one


def time_rounds(runner, items, runs, log):
    """Runs every item runs times (or its own number, if fewer), in A B C C B A
    order."""
    for i in range(runs):
        order = items if i % 2 == 0 else items[::-1]
        for item in order:
            if item.runs is not None and i >= item.runs:
                continue
            item.prepare()
            wall, cpu, _ = runner.run(item.argv, item.label)
            item.wall.append(wall)
            item.cpu.append(cpu)
        log(f"  round {i + 1}/{runs}: " +
            "  ".join(f"{item.name} {item.wall[-1]:.3f}s" for item in items
                      if len(item.wall) == i + 1))


def snapshot(folder):
    """Every file and folder below folder with what writing it would change."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            st = os.lstat(os.path.join(dirpath, name))
            seen[os.path.relpath(os.path.join(dirpath, name), folder)] = \
                (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    return seen


def published(folder):
    """{path: bytes} of the copies and pages below folder (index pages and the
    record left out)."""
    files = {}
    for dirpath, _, filenames in os.walk(folder):
        for name in filenames:
            if name.endswith(".kv") or name.endswith(".kv.html"):
                path = os.path.join(dirpath, name)
                files[os.path.relpath(path, folder)] = path
    return files


def compare_sites(a, b):
    """Whether the copies and pages of two sites are the same, as a line."""
    fa, fb = published(a), published(b)
    if fa.keys() != fb.keys():
        return (f"the two sites hold different files: {len(fa.keys() - fb.keys())} "
                f"only in kv2html-site's, {len(fb.keys() - fa.keys())} only in make's")
    differ = []
    for rel in sorted(fa):
        with open(fa[rel], "rb") as x, open(fb[rel], "rb") as y:
            if x.read() != y.read():
                differ.append(rel)
    if differ:
        return f"{len(differ)} of {len(fa)} copies and pages differ, first {differ[0]}"
    return f"all {len(fa)} copies and pages identical"


def summary_of(err):
    m = SUMMARY.search(err)
    return tuple(int(g) for g in m.groups()) if m else None


def site_size(folder):
    files = total = 0
    for dirpath, _, filenames in os.walk(folder):
        for name in filenames:
            files += 1
            total += os.lstat(os.path.join(dirpath, name)).st_size
    return files, total


# -- the report -----------------------------------------------------------------------

def fmt_time(s):
    return f"{s * 1000:8.1f} ms" if s < 1 else f"{s:8.3f} s "


def report(items, base, title):
    """Prints the table; returns {name: (wall ratio, cpu ratio, paired ratio)}."""
    bw = statistics.median(base.wall)
    bc = statistics.median(base.cpu)
    print()
    print(title)
    header = (f"  {'run':<14} {'wall':>11} {'cpu':>11} | {'x copy':>6} {'cpu x':>6} "
              f"{'paired':>6} | {'peak RSS':>9}")
    print(header)
    print("  " + "-" * (len(header) - 2))
    ratios = {}
    for item in items:
        w = statistics.median(item.wall)
        c = statistics.median(item.cpu)
        # An item with fewer runs took part in the first rounds: zip pairs them.
        paired = statistics.median(x / y for x, y in zip(item.wall, base.wall))
        ratios[item.name] = (w / bw, c / max(bc, 1e-9), paired)
        rss = "" if item.rss is None else f"{item.rss:7.1f}M" + ("" if item.rss_exact else "+")
        print(f"  {item.name:<14} {fmt_time(w):>11} {fmt_time(c):>11} | {w / bw:6.2f} "
              f"{c / max(bc, 1e-9):6.2f} {paired:6.2f} | {rss:>9}  {item.note}")
    return ratios


def check_targets(ratios, cpus, prefix="", shown_only=False):
    """Prints each target as ok, MISS, or -- (not on two CPUs, or shown_only)."""
    lines = []
    for name, limit in MAX_RATIO.items():
        if name not in ratios:
            continue
        w, c, p = ratios[name]
        label = "whole site" if name == "site" else "nothing to do"
        text = (f"{prefix}{label}: {w:.2f} x the copy <= {limit:g} "
                f"(cpu {c:.2f}, paired {p:.2f})")
        if shown_only:
            lines.append(("--  ", text))
        elif cpus != TARGET_CPUS:
            lines.append(("--  ", text + f"; the target is for {TARGET_CPUS} CPUs, "
                                         f"this ran on {cpus}"))
        else:
            note = " (the paired ratio is within: a busy machine? try more --runs)" \
                if w > limit and p <= limit else ""
            lines.append(("ok  " if w <= limit else "MISS", text + note))
    for mark, text in lines:
        print(f"  {mark} {text}")
    return [mark for mark, _ in lines]


# -- native and Wine ------------------------------------------------------------------

def bind_cpus(count):
    """Binds this process, and so what it starts, to the count lowest CPUs it may
    use. Returns them."""
    allowed = sorted(os.sched_getaffinity(0))
    chosen = set(allowed[:count])
    os.sched_setaffinity(0, chosen)
    return sorted(chosen)


def run_native(args, tree, scratch, site_bin, kv2html, recipe, jobs, cpus, log):
    runner = Runner(scratch)
    crlf = ["--crlf"] if args.crlf else []
    out = {name: os.path.join(scratch, name) for name in
           ("copy", "site-fresh", "site-kept", "make-fresh", "make-kept")}

    def site_argv(dest):
        return [site_bin] + crlf + [f"--jobs={jobs}", tree, dest]

    def make_argv(dest):
        return [shutil.which("make"), "-C", tree, "-f", recipe, f"-j{jobs}", f"SITE={dest}",
                f"KV2HTML={kv2html}"] + (["CRLF=1"] if args.crlf else [])

    copy = Item("copy", "cp -r", [shutil.which("cp"), "-r", tree, out["copy"]], out["copy"], True)
    site = Item("site", "kv2html-site (whole site)", site_argv(out["site-fresh"]),
                out["site-fresh"], True)
    nothing = Item("nothing", "kv2html-site (nothing to do)", site_argv(out["site-kept"]),
                   out["site-kept"], False)
    items = [copy, site, nothing]
    if recipe:
        make = Item("make", "make (whole site)", make_argv(out["make-fresh"]),
                    out["make-fresh"], True, args.make_runs)
        make_nothing = Item("make-nothing", "make (nothing to do)", make_argv(out["make-kept"]),
                            out["make-kept"], False, args.make_runs)
        items += [make, make_nothing]

    log("warm-up ...")
    # Warm-up: loads the tree into the page cache, makes the sites the runs with
    # nothing to do start from, and measures memory.
    copy.rss, copy.rss_exact, _ = runner.peak_rss(copy.argv, copy.label)
    shutil.rmtree(out["copy"])
    site.rss, site.rss_exact, err = runner.peak_rss(site_argv(out["site-kept"]), site.label)
    made = summary_of(err)
    pages = sum(1 for p in published(out["site-kept"]) if p.endswith(".kv.html"))
    files, size = site_size(out["site-kept"])
    site.note = f"{pages} pages; site {files} files, {size / MIB:.1f} MiB"
    before = snapshot(out["site-kept"])
    nothing.rss, nothing.rss_exact, err = runner.peak_rss(nothing.argv, nothing.label)
    after = snapshot(out["site-kept"])
    summary = summary_of(err)
    changed = [p for p in before.keys() | after.keys() if before.get(p) != after.get(p)]
    nothing.note = ("wrote nothing" if not changed else
                    f"CHANGED {len(changed)} files or folders, first {sorted(changed)[0]}")
    if summary and (summary[0] or summary[1]):
        nothing.note += f"; says {summary[0]} made, {summary[1]} removed"
    if recipe:
        make.rss, make.rss_exact, _ = runner.peak_rss(make_argv(out["make-kept"]), make.label)
        make_nothing.rss, make_nothing.rss_exact, _ = runner.peak_rss(make_nothing.argv,
                                                                      make_nothing.label)
        make.note = compare_sites(out["site-kept"], out["make-kept"])
    if made and made[0] != pages:
        site.note += f"; says {made[0]} made"

    log(f"timed runs: {args.runs} of each ...")
    time_rounds(runner, items, args.runs, log)
    ratios = report(items, copy,
                    f"native, {len(cpus)} CPU(s) {cpus if args.pin else '(not pinned)'}, "
                    f"--jobs={jobs}, -j{jobs}:")
    return ratios, any(not i.rss_exact for i in items)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_wine(args, tree, scratch, exe, jobs, log):
    prefix = os.path.abspath(args.wine_prefix or os.path.join(args.dir, "wine-prefix"))
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
    wine = [shutil.which("setarch"), "-R", shutil.which("wine")]
    if not all(wine) or not shutil.which("wineserver"):
        raise Failure("--wine needs setarch, wine and wineserver")
    os.makedirs(prefix, exist_ok=True)  # wineserver -p starts only in a folder that exists
    subprocess.run(["wineserver", "-p"], env=env, check=True)
    try:
        runner = Runner(scratch, env)
        log(f"wine: prefix {prefix} (made on first use, which takes a while) ...")
        runner.run(wine + ["cmd", "/c", "exit"], "wine cmd")
        crlf = ["--crlf"] if args.crlf else []
        out = {name: os.path.join(scratch, name) for name in ("xcopy", "wsite-fresh", "wsite-kept")}

        def site_argv(dest):
            return wine + [exe] + crlf + [f"--jobs={jobs}", windows_path(tree), windows_path(dest)]

        copy = Item("xcopy", "xcopy", wine + ["cmd", "/c", "xcopy", "/E", "/I", "/Q",
                                              windows_path(tree), windows_path(out["xcopy"])],
                    out["xcopy"], True)
        site = Item("site", "kv2html-site.exe (whole site)", site_argv(out["wsite-fresh"]),
                    out["wsite-fresh"], True)
        nothing = Item("nothing", "kv2html-site.exe (nothing to do)",
                       site_argv(out["wsite-kept"]), out["wsite-kept"], False)
        items = [copy, site, nothing]
        log("wine: warm-up ...")
        for item, argv in ((copy, copy.argv), (site, site_argv(out["wsite-kept"])),
                           (nothing, nothing.argv)):
            item.prepare()
            item.rss, item.rss_exact, _ = runner.peak_rss(argv, item.label)
        files = sum(1 for p in published(out["xcopy"]))
        copy.note = f"{files} files copied"
        log(f"wine: timed runs: {args.wine_runs} of each ...")
        time_rounds(runner, items, args.wine_runs, log)
        return report(items, copy, f"Wine, --jobs={jobs} (cpu and RSS: of the process wine "
                                   "starts alone; cmd's xcopy and wineserver are left out):")
    finally:
        subprocess.run(["wineserver", "-k"], env=env)


def main():
    ap = argparse.ArgumentParser(description="Time kv2html-site against cp -r of a tree.")
    ap.add_argument("--build", default=os.path.join(REPO, "build"),
                    help="build folder holding kv2html-site and kv2html (default build/)")
    ap.add_argument("--kv2html-site", dest="site_bin",
                    help="path of kv2html-site (overrides --build)")
    ap.add_argument("--kv2html", help="path of kv2html for the old recipe (overrides --build)")
    ap.add_argument("--runs", type=int, default=7,
                    help="timed runs of each (default 7)")
    ap.add_argument("--dir", default=make_corpus.DEFAULT_DIR,
                    help=f"scratch folder, outside the repository (default {make_corpus.DEFAULT_DIR})")
    ap.add_argument("--root", default=make_corpus.HEADER_ROOT,
                    help=f"where the headers come from (default {make_corpus.HEADER_ROOT})")
    ap.add_argument("--files", type=int, default=4000, help="headers in the tree (default 4000)")
    ap.add_argument("--mib", type=float, default=80,
                    help="about how large the tree is, in MiB (default 80)")
    ap.add_argument("--crlf", action=argparse.BooleanOptionalAction, default=True,
                    help="copies with CR LF line ends, as publishing C-like sources needs "
                         "(default; --no-crlf copies them as they are)")
    ap.add_argument("--make", action="store_true",
                    help=f"also time the old make recipe ({OLD_RECIPE_COMMIT}:docs/tree.mk)")
    ap.add_argument("--make-runs", type=int, default=1,
                    help="timed runs of the make recipe, in the first rounds (default 1: "
                         "a whole site takes it minutes)")
    ap.add_argument("--cpus", type=int, default=TARGET_CPUS,
                    help=f"CPUs to run on, and jobs for the site builder (default {TARGET_CPUS})")
    ap.add_argument("--pin", action=argparse.BooleanOptionalAction, default=True,
                    help="bind everything to --cpus CPUs (default); --no-pin lets the "
                         "programs use any")
    ap.add_argument("--wine", action="store_true",
                    help="also time the Windows build under Wine against xcopy")
    ap.add_argument("--native", action=argparse.BooleanOptionalAction, default=True,
                    help="time the native programs (default; --no-native with --wine "
                         "runs Wine alone)")
    ap.add_argument("--wine-exe", help="path of kv2html-site.exe "
                                       "(default build-windows/kv2html-site.exe)")
    ap.add_argument("--wine-prefix", help="Wine prefix (default DIR/wine-prefix)")
    ap.add_argument("--wine-runs", type=int, default=3, help="timed runs under Wine (default 3)")
    args = ap.parse_args()
    if min(args.runs, args.make_runs, args.wine_runs, args.files, args.cpus) < 1:
        ap.error("--runs, --make-runs, --wine-runs, --files and --cpus must be at least 1")

    site_bin = os.path.abspath(args.site_bin or os.path.join(args.build, "kv2html-site"))
    kv2html = os.path.abspath(args.kv2html or os.path.join(args.build, "kv2html"))
    exe = os.path.abspath(args.wine_exe or os.path.join(REPO, "build-windows", "kv2html-site.exe"))
    needed = ([site_bin] + ([kv2html] if args.make else [])) if args.native else []
    for path in needed:
        if not os.access(path, os.X_OK):
            print(f"publish.py: no executable at {path} (build first, or name it)", file=sys.stderr)
            return 1
    if args.wine and not os.path.isfile(exe):
        print(f"publish.py: no {exe} (cmake --preset windows && cmake --build --preset windows "
              "--target kv2html-site)", file=sys.stderr)
        return 1
    directory = os.path.abspath(args.dir)
    if os.path.commonpath([REPO, os.path.realpath(directory)]) == REPO:
        print("publish.py: the tree belongs in a scratch folder, not in the repository",
              file=sys.stderr)
        return 1
    os.makedirs(directory, exist_ok=True)

    def log(m):
        print(m, flush=True)

    cpus = bind_cpus(args.cpus) if args.pin else sorted(os.sched_getaffinity(0))
    jobs = args.cpus if args.pin else len(cpus)
    try:
        tree, count, total = ensure_tree(directory, args.root, args.files, args.mib, log)
        recipe = None
        if args.make:
            recipe = old_recipe(directory)
            if recipe is None:
                log(f"note: git cannot show {OLD_RECIPE_COMMIT}:docs/tree.mk here; no make runs")
        fs = subprocess.run(["stat", "-f", "-c", "%T", directory], stdout=subprocess.PIPE,
                            text=True).stdout.strip()
        if args.native:
            print(f"kv2html-site: {site_bin}")
        if recipe:
            print(f"make recipe:  {recipe} (with {kv2html})")
        if args.wine:
            print(f"Windows:      {exe}")
        print(f"tree:         {tree}: {count} headers from {args.root}, {total / MIB:.1f} MiB, "
              f"as they are; copies {'CR LF (--crlf)' if args.crlf else 'as they are'}")
        print(f"scratch:      {directory} ({fs}); {os.cpu_count()} CPUs, "
              f"load {os.getloadavg()[0]:.2f} at start")
        counts = ([f"{args.runs} of each" + (f" ({args.make_runs} of make)" if recipe else "")]
                  if args.native else []) + ([f"{args.wine_runs} under Wine"] if args.wine else [])
        print(f"runs:         {', '.join(counts)}"
              f", alternating, after one warm-up; medians; sync before each run")
        print(f"pinned:       {'CPUs ' + ','.join(map(str, cpus)) if args.pin else 'no'}; "
              f"--jobs={jobs} for the site builder, -j{jobs} for make")
        print(flush=True)
        marks = []
        inexact = False
        with tempfile.TemporaryDirectory(prefix="site-", dir=directory) as scratch:
            if args.native:
                ratios, inexact = run_native(args, tree, scratch, site_bin, kv2html, recipe,
                                             jobs, cpus, log)
            if args.wine:
                wine_ratios = run_wine(args, tree, scratch, exe, jobs, log)
        print()
        print("wall, cpu: medians; x copy, cpu x: those medians over the copy's; paired: the "
              "median of each round's")
        print("ratio to the copy of the same round; peak RSS: of the warm-up run (for make, "
              "its largest process).")
        if inexact:
            print("note: /usr/bin/time is missing, so peak RSS marked + is only a floor.")
        print()
        print("targets:")
        if args.native:
            marks += check_targets(ratios, len(cpus) if args.pin else os.cpu_count())
        if args.wine:
            check_targets(wine_ratios, len(cpus) if args.pin else os.cpu_count(),
                          "Wine, against xcopy: ", shown_only=True)
        print(f"{marks.count('ok  ')} of {sum(m != '--  ' for m in marks)} targets met; "
              f"load {os.getloadavg()[0]:.2f} at end")
    except Failure as e:
        print(f"publish.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
