#!/usr/bin/env python3
"""Compares the start-up of two kv2html builds on the 10 KiB corpus file.

Usage: python3 bench/startup.py [--runs N] [--dir DIR] [--callgrind] A B

Runs A and B alternately (A B, B A, A B, ...) N times each, converting
small.kv to /dev/null, with this script and both programs pinned to one CPU,
and prints the median wall and CPU time (user + system) of each and B / A.
Each pair is run back to back, so that both meet the same load; the ratio of
the medians is then steady although single runs on a shared machine vary by
far more. With --callgrind it also counts the instructions each executes
under valgrind, which the load does not change. Used to weigh a hardened
build (static-pie) against a plain static one.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_corpus  # noqa: E402


def timed(argv):
    """Wall and CPU seconds of one run of ARGV, its page thrown away."""
    with open(os.devnull, "wb") as devnull:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=devnull)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return wall, usage.ru_utime + usage.ru_stime


def instructions(program, source):
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        program, "-4", source], check=True, capture_output=True)
        with open(out) as f:
            return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("a", help="the program measured against")
    ap.add_argument("b", help="the program measured")
    ap.add_argument("--runs", type=int, default=2000)
    ap.add_argument("--dir", default=make_corpus.DEFAULT_DIR)
    ap.add_argument("--callgrind", action="store_true")
    args = ap.parse_args()

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    make_corpus.ensure_corpus(args.dir)
    source = os.path.join(args.dir, "small.kv")
    programs = [os.path.abspath(args.a), os.path.abspath(args.b)]
    for program in programs:  # warm the page cache
        timed([program, "-4", source])

    times = [[], []]
    for i in range(args.runs):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        for which in order:
            times[which].append(timed([programs[which], "-4", source]))

    print(f"{args.runs} runs each, alternating, pinned to CPU {min(os.sched_getaffinity(0))}")
    medians = []
    for program, runs in zip(programs, times):
        wall = statistics.median(t[0] for t in runs) * 1e3
        cpu = statistics.median(t[1] for t in runs) * 1e3
        medians.append((wall, cpu))
        print(f"  {program}: wall {wall:.3f} ms, CPU {cpu:.3f} ms")
    # The ratio of each pair, whose two runs met the same load.
    pairs = statistics.median(b[0] / a[0] for a, b in zip(*times))
    print(f"  B / A: wall {medians[1][0] / medians[0][0]:.3f}, CPU "
          f"{medians[1][1] / medians[0][1]:.3f}, median of the pairs' wall ratios {pairs:.3f}")
    if args.callgrind:
        counts = [instructions(p, source) for p in programs]
        print(f"  instructions: A {counts[0]}, B {counts[1]}, B / A {counts[1] / counts[0]:.4f}")


if __name__ == "__main__":
    main()
