#!/usr/bin/env bash
# Builds the page fuzzer with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in a scratch directory, replays the inputs kept in fuzz/regressions, then fuzzes for
# SECONDS (60 by default) starting from fuzz/corpus. Exits non-zero on any finding and
# leaves the failing input in the scratch directory, whose path it prints.
#
#   fuzz/run.sh [SECONDS]
#
# CXX chooses the compiler (clang++ by default); libFuzzer comes with libclang-rt-14-dev.
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kv2html-fuzz-XXXXXX")
keep_work=0
cleanup() { [ "$keep_work" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT

# The conversion alone: the front ends' files (the site builder's too), and those of Windows,
# stay out.
sources=()
for file in "$root"/src/*.cpp; do
  case "$(basename "$file")" in
    main.cpp | output_file.cpp | source_file.cpp | site_main.cpp | site_builder.cpp | \
      site_files.cpp | *_windows.cpp) ;;
    *) sources+=("$file") ;;
  esac
done

echo "== building the page fuzzer in $work"
# The program is instrumented for coverage; the checks in the fuzzer are not, so that the
# coverage figures are the program's. The program's own sources are held to the warning
# flags by the GCC build, the fuzzer's here.
compile=("${CXX:-clang++}" -std=c++20 -g -O1 -fno-omit-frame-pointer -fno-sanitize-recover=all
         -I "$root/src" -I "$root/tests")
"${compile[@]}" -fsanitize=address,undefined \
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
  -c "$root/fuzz/page_fuzzer.cpp" -o "$work/page_fuzzer.o"
for file in "${sources[@]}" "$root/tests/render.cpp"; do
  "${compile[@]}" -fsanitize=fuzzer-no-link,address,undefined \
    -c "$file" -o "$work/$(basename "$file" .cpp).o"
done
"${compile[@]}" -fsanitize=fuzzer,address,undefined "$work"/*.o -o "$work/page_fuzzer"

regressions=("$root"/fuzz/regressions/*)
if [ -e "${regressions[0]}" ]; then
  echo "== replaying ${#regressions[@]} kept inputs"
  if ! "$work/page_fuzzer" "${regressions[@]}" >"$work/regressions.log" 2>&1; then
    cat "$work/regressions.log"
    echo "== a kept input fails again"
    exit 1
  fi
fi

echo "== fuzzing for ${seconds}s"
mkdir "$work/corpus"
status=0
"$work/page_fuzzer" "$work/corpus" "$root/fuzz/corpus" \
  -dict="$root/fuzz/korvane.dict" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/" -print_final_stats=1 >"$work/fuzz.log" 2>&1 || status=$?

grep -E '^(INFO: Seed|#[0-9]+[[:space:]]+(INITED|DONE))' "$work/fuzz.log" || true
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/fuzz.log")
last=$(grep -E '^#[0-9]+' "$work/fuzz.log" | tail -n 1 || true)
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
units=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
echo "== ${runs:-?} executions in ${seconds}s (${rate:-?}/s), coverage ${cov:-?} edges," \
  "${features:-?} features, corpus of ${units:-?} inputs"

if [ "$status" -ne 0 ]; then
  keep_work=1
  tail -n 60 "$work/fuzz.log"
  echo "== fuzzing found a problem (status $status); inputs and log kept in $work:"
  ls "$work" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || true
  echo "   keep a failing input in fuzz/regressions once it is fixed"
  exit "$status"
fi
