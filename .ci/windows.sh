#!/usr/bin/env bash
# Windows: the cross build with mingw-w64 (the windows preset: warnings as errors, linked
# statically) and its tests under Wine; then the corpus of .ci/corpus.sh converted by the
# Windows program with no option, with -4 and with -, to standard output and to a named
# output, and every page compared byte for byte with the page of a native GCC build. One
# wineserver, started here, serves the rest of the job (the release check of .ci/run runs
# the zip's program in the same prefix). Needs g++-mingw-w64-x86-64-posix, wine, wine64 and
# GoogleTest's sources (see the package list of .ci/run). Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
jobs=$(nproc)
# As cmake/toolchains/x86_64-w64-mingw32.cmake runs the programs it builds.
export WINEPREFIX=$PWD/build-windows/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
  LC_ALL=C.UTF-8

echo "== windows: build"
cmake --preset windows >/dev/null
cmake --build --preset windows
echo "== windows: the Wine prefix and one wineserver for the job"
mkdir -p "$WINEPREFIX"
# Neither it nor the programs Wine starts beside it (services.exe) hold this script's output,
# which would otherwise stay open until they end.
wineserver -p </dev/null >/dev/null 2>&1 || true  # one may run already
setarch -R wine wineboot --init </dev/null >/dev/null 2>&1
echo "== windows: tests under Wine ($((SECONDS - started))s)"
ctest --preset windows -j "$jobs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
.ci/reference.sh "$work"

echo "== windows: the pages against the native build's"
.ci/pages.sh "$work/corpus" "$work/windows" "$PWD/build-windows/tests/kv2html-emulated" named
for page in "$work/native"/*.html; do
  name=${page##*/}
  cmp "$page" "$work/windows/$name"
  cmp "$page" "$work/windows/${name%.html}.named.html"
done
echo "   $(ls "$work/windows" | wc -l) pages identical"

echo "== windows checks passed in $((SECONDS - started))s"
