#!/usr/bin/env python3
"""Lists the tests a CTest run skipped, one line each with the reason the test gave.

Usage: skipped_tests.py RESULTS [--check] [--expect REGEX]...

RESULTS is the JUnit file CTest writes (--output-junit, or the test preset's
outputJUnitFile). CTest runs this after its tests (CTEST_CUSTOM_POST_TEST), so
that a run ends with what it left untested; without the file it says nothing.

A GoogleTest case gives its reason after "file:line: Skipped" (GTEST_SKIP() <<
"needs ..."); a script gives it as the last line it prints before exiting 77.

--check fails (status 1) when the file is missing or a skip matches none of the
--expect patterns (searched in "name: reason"): CI's check that every optional
tool was there. Without --check the status is always 0.
"""

import argparse
import re
import sys
import xml.etree.ElementTree as ElementTree

GTEST_SKIP = re.compile(r"^.*:\d+: Skipped$")


def reason(output, fallback):
    """The reason a skipped test printed, on one line."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if GTEST_SKIP.match(line):
            why = []
            for text in lines[i + 1:]:
                if text.startswith("[  SKIPPED ]"):
                    break
                why.append(text.strip())
            return " ".join(part for part in why if part) or fallback
    said = [line.strip() for line in lines if line.strip()]
    return said[-1] if said else fallback


def skipped(results):
    """(name, reason) of every skipped test in a CTest JUnit file, in the run's order."""
    found = []
    for case in ElementTree.parse(results).getroot().iter("testcase"):
        mark = case.find("skipped")
        if mark is None:
            continue
        out = case.find("system-out")
        text = out.text or "" if out is not None else ""
        found.append((case.get("name"), reason(text, mark.get("message") or "no reason given")))
    return found


def main():
    parser = argparse.ArgumentParser(usage=__doc__.splitlines()[2].removeprefix("Usage: "))
    parser.add_argument("results")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--expect", action="append", default=[], type=re.compile)
    args = parser.parse_args()
    try:
        found = skipped(args.results)
    except (OSError, ElementTree.ParseError) as error:
        if args.check:
            sys.exit(f"no test results to check: {error}")
        return 0
    lines = [f"{name}: {why}" for name, why in found]
    if lines:
        print(f"Skipped ({len(lines)}), with the reason each gave:")
        for line in lines:
            print("  " + line)
    else:
        print("No test was skipped.")
    if args.check:
        unexpected = [line for line in lines if not any(p.search(line) for p in args.expect)]
        for line in unexpected:
            print("unexpected skip: " + line)
        return 1 if unexpected else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
