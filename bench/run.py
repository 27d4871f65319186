#!/usr/bin/env python3
"""Runs kv2html against escape_baseline on the benchmark corpus.

Usage:
  python3 bench/run.py [--build DIR] [--kv2html PATH] [--baseline PATH]
                       [--runs N] [--big] [--callgrind] [--no-pin] [--dir DIR]

--build DIR means DIR/kv2html and DIR/bench/escape_baseline (default DIR is
build/ in the repository). The corpus is built in --dir (default
/tmp/kv2html-bench) if it is missing or stale.

For each corpus and each output mode (page to standard output redirected to
/dev/null, and page to a named file) it runs one untimed warm-up of each
program, which also measures peak resident memory, then alternates the two
programs for the timed runs (A B B A ...), and prints the medians.

The "tree" row converts a copy of the headers under /usr/include/linux, with
CR LF line ends, one process per file, each run from the file's directory as
"prog name name.html"; its times are those of the whole tree.

By default this script pins itself to one CPU before it starts anything, so
every program it runs stays on that CPU; --no-pin lets them move.

The run ends with the list of targets and whether each is met. The exit
status is 0 even when a target is missed; it is 1 only if a program fails or
is missing.
"""

import argparse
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

# Targets kv2html is tuned to meet: the highest kv2html / baseline median
# wall time. The 30 MiB corpora are held to theirs only when pinned to one CPU.
MAX_RATIO = {"small.kv": 1.05, "tree": 1.05}
MAX_PINNED_RATIO = {"c_headers.kv": 1.10, "korvane.kv": 1.50}
RSS_SLACK_MIB = 4.0         # peak RSS <= input size + this

MODES = ["devnull", "file"]
TREE_ROOT = "/usr/include/linux"


class Failure(Exception):
    pass


def spawn_timed(argv, stdout_path):
    """Runs argv with stdout to stdout_path; returns (wall s, cpu s)."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY, 0)]
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, ru = os.wait4(pid, 0)
    wall = time.perf_counter() - t0
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise Failure(f"{' '.join(argv)} exited with status {code}")
    return wall, ru.ru_utime + ru.ru_stime


def peak_rss_mib(argv, scratch):
    """Peak resident memory of one run, in MiB, and whether it is exact.

    A child forked from this Python process starts its accounting with the
    parent's memory counted in, so getrusage on it reports at least Python's
    own peak. GNU time forks from a tiny process and has no such floor, so it
    is used when installed."""
    time_bin = shutil.which("time", path="/usr/bin:/bin") or None
    if time_bin:
        report = os.path.join(scratch, "rss.txt")
        with open(os.devnull, "wb") as devnull:
            r = subprocess.run([time_bin, "-f", "%M", "-o", report] + argv,
                               stdout=devnull)
        if r.returncode != 0:
            raise Failure(f"{' '.join(argv)} exited with status {r.returncode}")
        with open(report) as f:
            kib = int(f.read().strip().splitlines()[-1])
        return kib / 1024, True
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, ru = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise Failure(f"{' '.join(argv)} failed")
    import resource
    floor = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return ru.ru_maxrss / 1024, ru.ru_maxrss > floor * 1.05


def callgrind_instructions(argv, scratch):
    """Instructions executed by one run under callgrind."""
    out = os.path.join(scratch, "callgrind.out")
    with open(os.devnull, "wb") as devnull:
        r = subprocess.run(["valgrind", "--tool=callgrind", "--cache-sim=no",
                            f"--callgrind-out-file={out}"] + argv,
                           stdout=devnull, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        raise Failure(f"callgrind on {' '.join(argv)} exited with status {r.returncode}")
    total = None
    with open(out) as f:
        for line in f:
            m = re.match(r"(?:summary|totals):\s*(\d+)", line)
            if m:
                total = int(m.group(1))
    os.unlink(out)
    if total is None:
        raise Failure("no instruction total in callgrind output")
    return total


def build_baseline_like_kv2html(build_dir, scratch_dir):
    """Compiles baseline.cpp with kv2html's flags from compile_commands.json;
    returns the executable's path, or None if that is not possible."""
    import json
    import shlex
    try:
        with open(os.path.join(build_dir, "compile_commands.json")) as f:
            entries = json.load(f)
    except (OSError, ValueError):
        return None
    entry = next((e for e in entries if e["file"].endswith("main.cpp")), None)
    if entry is None:
        return None
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    flags = []
    skip = False
    for w in words[1:]:
        if skip:
            skip = False
        elif w in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif w in ("-c", "-MD", "-MMD") or w == entry["file"]:
            pass
        else:
            flags.append(w)
    os.makedirs(scratch_dir, exist_ok=True)
    out = os.path.join(scratch_dir, "escape_baseline")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "baseline.cpp")
    cmd = [words[0]] + flags + [source, "-o", out]
    print(f"note: {build_dir}/bench/escape_baseline is missing; building it as")
    print(f"      {' '.join(cmd)}")
    if subprocess.run(cmd, cwd=entry.get("directory", build_dir)).returncode != 0:
        return None
    return out


class Program:
    def __init__(self, name, path, options):
        self.name = name
        self.path = path
        self.options = options

    def argv(self, source, output=None):
        return [self.path] + self.options + [source] + ([output] if output else [])


def alternate(prog_a, prog_b, runs, one, result):
    """Times one(prog) for both programs, runs times each in A B B A order, and
    adds the times and their medians to result[prog.name]."""
    for i in range(runs):
        order = (prog_a, prog_b) if i % 2 == 0 else (prog_b, prog_a)
        for prog in order:
            wall, cpu = one(prog)
            result[prog.name]["wall"].append(wall)
            result[prog.name]["cpu"].append(cpu)
    for r in result.values():
        r["median"] = statistics.median(r["wall"])
        r["cpu_median"] = statistics.median(r["cpu"])


def measure(prog_a, prog_b, source, mode, runs, scratch):
    """Warm-up (with RSS), then runs alternating; returns per-program results."""
    out_file = {p.name: os.path.join(scratch, p.name + ".html") for p in (prog_a, prog_b)}

    def one(prog):
        if mode == "devnull":
            return spawn_timed(prog.argv(source), os.devnull)
        path = out_file[prog.name]
        if os.path.exists(path):
            os.unlink(path)  # outside the timing: truncating a big file costs time
        return spawn_timed(prog.argv(source, path), os.devnull)

    result = {}
    for prog in (prog_a, prog_b):
        argv = prog.argv(source) if mode == "devnull" else prog.argv(source, out_file[prog.name])
        rss, exact = peak_rss_mib(argv, scratch)
        out_size = os.path.getsize(out_file[prog.name]) if mode == "file" else None
        result[prog.name] = {"rss": rss, "rss_exact": exact, "wall": [], "cpu": [],
                             "out_size": out_size}
    alternate(prog_a, prog_b, runs, one, result)
    for path in out_file.values():
        if os.path.exists(path):
            os.unlink(path)
    return result


def build_tree(dest, root=TREE_ROOT):
    """Copies the *.h files under root to dest, keeping the folders, with
    every line end made CR LF as in the c_headers corpus. Returns the files
    as [(absolute folder, [names])] and their total size."""
    groups = {}
    total = 0
    for rel in make_corpus.header_paths(root):
        data = make_corpus.header_with_crlf(os.path.join(root, rel))
        if data is None:
            continue
        path = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        groups.setdefault(os.path.dirname(path), []).append(os.path.basename(path))
        total += len(data)
    if not groups:
        raise Failure(f"no *.h files under {root}")
    return sorted(groups.items()), total


def convert_tree(prog, groups):
    """Converts every file of the tree with one process each, one after the
    other, from the file's folder: "prog name name.html". The pages of an
    earlier pass are deleted first, outside the timing. Returns (wall s of
    the whole tree, user+system s of all the children)."""
    for folder, names in groups:
        for name in names:
            try:
                os.unlink(os.path.join(folder, name + ".html"))
            except FileNotFoundError:
                pass
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    env = os.environ
    cpu = 0.0
    here = os.getcwd()
    t0 = time.perf_counter()
    try:
        for folder, names in groups:
            os.chdir(folder)
            for name in names:
                argv = prog.argv(name, name + ".html")
                pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
                _, status, ru = os.wait4(pid, 0)
                if status != 0:
                    raise Failure(f"{' '.join(argv)} in {folder} exited with status "
                                  f"{os.waitstatus_to_exitcode(status)}")
                cpu += ru.ru_utime + ru.ru_stime
        wall = time.perf_counter() - t0
    finally:
        os.chdir(here)
    return wall, cpu


def measure_tree(prog_a, prog_b, groups, runs, scratch):
    """Like measure, for the whole tree with pages beside the sources. RSS
    is that of the largest file, which is what the input size then means."""
    largest = max((os.path.join(folder, name) for folder, names in groups for name in names),
                  key=os.path.getsize)
    result = {}
    for prog in (prog_a, prog_b):
        convert_tree(prog, groups)  # warm-up
        out_size = sum(os.path.getsize(os.path.join(folder, name + ".html"))
                       for folder, names in groups for name in names)
        rss, exact = peak_rss_mib(prog.argv(largest, os.path.join(scratch, "rss.html")),
                                  scratch)
        result[prog.name] = {"rss": rss, "rss_exact": exact, "wall": [], "cpu": [],
                             "out_size": out_size, "rss_input": os.path.getsize(largest)}
    alternate(prog_a, prog_b, runs, lambda prog: convert_tree(prog, groups), result)
    return result


def pin_to_one_cpu():
    """Keeps this process, and so every program it starts, on one CPU: CPU 0
    if it may run there. Returns the CPU."""
    allowed = os.sched_getaffinity(0)
    cpu = 0 if 0 in allowed else min(allowed)
    os.sched_setaffinity(0, {cpu})
    return cpu


def human_size(n):
    return f"{n / MIB:7.1f}M" if n >= MIB else f"{n / 1024:7.1f}K"


def fmt_time(s):
    return f"{s * 1000:9.2f} ms" if s < 10 else f"{s:9.3f} s "


def main():
    ap = argparse.ArgumentParser(description="Benchmark kv2html against escape_baseline.")
    ap.add_argument("--build", default=os.path.join(REPO, "build"),
                    help="build folder holding kv2html and bench/escape_baseline")
    ap.add_argument("--kv2html", help="path of kv2html (overrides --build)")
    ap.add_argument("--baseline", help="path of escape_baseline (overrides --build)")
    ap.add_argument("--runs", type=int, default=9,
                    help="timed runs per program per corpus and mode (default 9; "
                         "the small file gets 20 times as many)")
    ap.add_argument("--big", action="store_true",
                    help="also run the 300 MiB corpora")
    ap.add_argument("--callgrind", action="store_true",
                    help="also count instructions per input byte with callgrind (slow)")
    ap.add_argument("--dir", default=make_corpus.DEFAULT_DIR,
                    help=f"scratch folder for the corpus and outputs (default {make_corpus.DEFAULT_DIR})")
    ap.add_argument("--seed", type=int, default=make_corpus.DEFAULT_SEED)
    ap.add_argument("--tabsize", type=int, default=None,
                    help="pass -N to kv2html (default: no option, tabs kept)")
    ap.add_argument("--only", default=None,
                    help="comma-separated corpus names to run, e.g. korvane,small")
    ap.add_argument("--slack", type=float, default=0.05,
                    help="noise allowance for the 300 MiB per-byte check (default 0.05)")
    ap.add_argument("--pin", action=argparse.BooleanOptionalAction, default=True,
                    help="run everything on one CPU (default); --no-pin lets the "
                         "programs move between CPUs")
    args = ap.parse_args()

    if args.runs < 1:
        ap.error("--runs must be at least 1")
    kv_path = os.path.abspath(args.kv2html or os.path.join(args.build, "kv2html"))
    base_path = os.path.abspath(args.baseline or os.path.join(args.build, "bench", "escape_baseline"))
    if not args.baseline and not os.access(base_path, os.X_OK):
        # A build folder configured without bench/: compile the baseline
        # with the flags that kv2html was compiled with.
        built = build_baseline_like_kv2html(args.build, args.dir)
        if built:
            base_path = built
    for p in (kv_path, base_path):
        if not os.access(p, os.X_OK):
            print(f"run.py: no executable at {p} (build first, or pass --kv2html/--baseline)",
                  file=sys.stderr)
            return 1

    files = make_corpus.ensure_corpus(args.dir, args.seed, args.big,
                                      log=lambda m: print(m, flush=True))
    names = ["small.kv", "tree", "c_headers.kv", "korvane.kv"]
    if args.big:
        names += ["c_headers_big.kv", "korvane_big.kv"]
    if args.only:
        wanted = {w.strip().removesuffix(".kv") for w in args.only.split(",")}
        names = [n for n in names if n.removesuffix(".kv") in wanted]

    kv = Program("kv2html", kv_path, [] if args.tabsize is None else [f"-{args.tabsize}"])
    base = Program("baseline", base_path, [])
    scratch = tempfile.mkdtemp(prefix="run-", dir=args.dir)
    try:
        return run_all(args, names, files, kv, base, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_all(args, names, files, kv, base, scratch):
    pinned_cpu = pin_to_one_cpu() if args.pin else None
    tree_groups = tree_size = None
    if "tree" in names:
        try:
            tree_groups, tree_size = build_tree(os.path.join(scratch, "tree"))
        except Failure as e:
            print(f"run.py: {e}", file=sys.stderr)
            return 1

    print(f"kv2html:  {kv.path}")
    print(f"baseline: {base.path}")
    print(f"corpus:   {args.dir} (seed {args.seed}); {os.cpu_count()} CPUs, "
          f"load {os.getloadavg()[0]:.2f} at start")
    manifest = make_corpus.load_manifest(args.dir) or {}
    for name in names:
        if name == "tree":
            count = sum(len(n) for _, n in tree_groups)
            print(f"  {'tree':<17} {tree_size:>11,} bytes  {count} files from {TREE_ROOT}, CR LF")
            continue
        entry = manifest.get("files", {}).get(name, {})
        print(f"  {name:<17} {entry.get('size', 0):>11,} bytes  sha256 {entry.get('sha256', '?')[:16]}")
    print(f"runs:     {args.runs} per program (small file: {args.runs * 20}), alternating, "
          f"after one warm-up; times are medians of wall-clock time")
    if pinned_cpu is not None:
        print(f"pinned:   this script and every program it runs stay on CPU {pinned_cpu}")
    else:
        print("pinned:   no (--no-pin); the 30 MiB ratio targets are not checked")
    print()
    header = (f"{'corpus':<15} {'mode':<7} {'input':>9} | {'kv2html':>12} {'MiB/s':>7} "
              f"{'RSS MiB':>8} | {'baseline':>12} {'MiB/s':>7} {'RSS MiB':>8} | "
              f"{'ratio':>5} {'cpu':>5} {'kv out':>8}")
    print(header)
    print("-" * len(header))

    results = {}
    inexact_rss = False
    try:
        for name in names:
            if name == "tree":
                jobs = [("file", tree_size,
                         lambda: measure_tree(kv, base, tree_groups, args.runs, scratch))]
            else:
                source = files[name]
                runs = args.runs * 20 if name == "small.kv" else args.runs
                jobs = [(mode, os.path.getsize(source),
                         lambda mode=mode: measure(kv, base, source, mode, runs, scratch))
                        for mode in MODES]
            for mode, size, job in jobs:
                r = job()
                results[(name, mode)] = (size, r)
                k, b = r["kv2html"], r["baseline"]
                inexact_rss |= not (k["rss_exact"] and b["rss_exact"])
                mibs = size / MIB
                out = human_size(k["out_size"]) if k["out_size"] is not None else ""
                size_s = human_size(size)
                print(f"{name.removesuffix('.kv'):<15} {mode:<7} {size_s:>9} | "
                      f"{fmt_time(k['median']):>12} {mibs / k['median']:7.1f} {k['rss']:8.1f} | "
                      f"{fmt_time(b['median']):>12} {mibs / b['median']:7.1f} {b['rss']:8.1f} | "
                      f"{k['median'] / b['median']:5.2f} {k['cpu_median'] / max(b['cpu_median'], 1e-9):5.2f} "
                      f"{out:>8}", flush=True)
    except Failure as e:
        print(f"run.py: {e}", file=sys.stderr)
        return 1
    print()
    print("ratio = kv2html / baseline median wall time; cpu = the same for user+system time;")
    print("kv out = size of kv2html's page; RSS = peak resident memory of the warm-up run.")
    if "tree" in names:
        print("tree: whole tree, one process per file; RSS and its target are for the largest file.")
    if inexact_rss:
        print("note: /usr/bin/time is missing, so RSS values near this script's own size are floors.")

    if args.callgrind:
        print()
        print("instructions (callgrind, page to /dev/null):")
        try:
            for name in names:
                if name == "tree" or name.endswith("_big.kv"):
                    continue  # hours under valgrind, and per byte it says nothing new
                source = files[name]
                size = os.path.getsize(source)
                ik = callgrind_instructions(kv.argv(source), scratch)
                ib = callgrind_instructions(base.argv(source), scratch)
                print(f"  {name.removesuffix('.kv'):<15} kv2html {ik:>14,} ({ik / size:6.2f}/byte)  "
                      f"baseline {ib:>14,} ({ib / size:6.2f}/byte)  ratio {ik / ib:5.2f}", flush=True)
        except Failure as e:
            print(f"run.py: {e}", file=sys.stderr)
            return 1

    print()
    print("targets:")
    checks = []
    for (name, mode), (size, r) in results.items():
        k, b = r["kv2html"], r["baseline"]
        label = f"{name.removesuffix('.kv')}/{mode}"
        ratio = k["median"] / b["median"]
        cpu_ratio = k["cpu_median"] / max(b["cpu_median"], 1e-9)
        limit, kind = MAX_RATIO.get(name), "time ratio"
        if name in MAX_PINNED_RATIO:
            limit, kind = MAX_PINNED_RATIO[name], "pinned time ratio"
            if pinned_cpu is None:
                checks.append((None, f"{label}: time ratio {ratio:.2f}, cpu ratio "
                                     f"{cpu_ratio:.2f}; the target {limit} is for pinned runs"))
                limit = None
        if limit is not None:
            note = ""
            if ratio > limit and cpu_ratio <= limit:
                note = " (cpu ratio is within: a busy machine? try more --runs)"
            checks.append((ratio <= limit,
                           f"{label}: {kind} {ratio:.2f} <= {limit}, "
                           f"cpu ratio {cpu_ratio:.2f}{note}"))
        rss_input = k.get("rss_input", size)
        rss_limit = rss_input / MIB + RSS_SLACK_MIB
        checks.append((k["rss"] <= rss_limit,
                       f"{label}: peak RSS {k['rss']:.1f} MiB <= input {rss_input / MIB:.2f} MiB "
                       f"+ {RSS_SLACK_MIB:.0f} MiB = {rss_limit:.1f} MiB"))
        if name.endswith("_big.kv"):
            small_name = name.replace("_big", "")
            if (small_name, mode) in results:
                s_size, s_r = results[(small_name, mode)]
                per_byte_big = k["median"] / size
                per_byte_small = s_r["kv2html"]["median"] / s_size
                rel = per_byte_big / per_byte_small
                rel_cpu = (k["cpu_median"] / size) / (s_r["kv2html"]["cpu_median"] / s_size)
                note = ""
                if rel > 1 + args.slack and rel_cpu <= 1 + args.slack:
                    note = " (cpu is within: a busy machine? try more --runs)"
                checks.append((rel <= 1 + args.slack,
                               f"{label}: time per byte vs {small_name.removesuffix('.kv')} "
                               f"{rel:.3f} <= 1 (+{args.slack:.0%} noise allowance), "
                               f"cpu {rel_cpu:.3f}{note}"))
    for ok, text in checks:
        print(f"  {'--  ' if ok is None else 'ok  ' if ok else 'MISS'} {text}")
    checked = [ok for ok, _ in checks if ok is not None]
    print(f"{sum(checked)} of {len(checked)} targets met; load {os.getloadavg()[0]:.2f} at end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
