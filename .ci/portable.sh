#!/usr/bin/env bash
# Portability: builds with clang, with clang and libc++, and across to aarch64, s390x (big-endian)
# and i686 (32-bit), each with warnings as errors and its tests (a cross build's under
# qemu-user), from the presets of the same names. Then converts a corpus with each of them,
# with no option, with -4 and with -, and compares every page byte for byte with the page of a
# native GCC build. Needs clang, libc++, GoogleTest's sources, the cross compilers and
# qemu-user (see the package list of .ci/run). Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
builds=(clang libcxx aarch64 s390x i686)
jobs=$(nproc)

for preset in "${builds[@]}"; do
  echo "== $preset: build and test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$jobs"
  echo "== $preset done after $((SECONDS - started))s"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
.ci/reference.sh "$work"

echo "== the pages of each build against the native build's"
for preset in "${builds[@]}"; do
  program=$PWD/build-$preset/kv2html
  [ -x "build-$preset/tests/kv2html-emulated" ] && program=$PWD/build-$preset/tests/kv2html-emulated
  .ci/pages.sh "$work/corpus" "$work/$preset" "$program"
  diff -r -q "$work/native" "$work/$preset"
  echo "   $preset: $(ls "$work/$preset" | wc -l) pages identical"
done

echo "== portability checks passed in $((SECONDS - started))s"
