#!/usr/bin/env bash
# Windows: the cross build with mingw-w64 (the windows preset: warnings as errors, linked
# statically) and its tests under Wine, by the README's commands from an empty build folder;
# then the corpus of .ci/corpus.sh converted by the Windows program with no option, with -4
# and with -, to standard output and to a named output, and every page compared byte for
# byte with the page of a native GCC build. The release check of .ci/run runs the zip's
# program in the same prefix. Needs g++-mingw-w64-x86-64-posix, wine, wine64 and
# GoogleTest's sources (see the package list of .ci/run). Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS

# The README's Windows commands, as written, from an empty build folder: the tests make the
# Wine prefix and start its server themselves.
echo "== windows: the README's commands in an empty build-windows"
commands=$(grep -E '^cmake --preset windows && .*ctest --preset windows$' README.md) ||
  { echo "README.md gives no Windows build and test commands" >&2; exit 1; }
[ "$(wc -l <<<"$commands")" -eq 1 ] || { echo "README.md gives the Windows commands twice" >&2; exit 1; }
rm -rf build-windows
echo "   $commands"
bash -euo pipefail -c "$commands"
echo "== windows: tests passed ($((SECONDS - started))s)"

# As cmake/toolchains/x86_64-w64-mingw32.cmake runs the programs it builds.
export WINEPREFIX=$PWD/build-windows/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
  LC_ALL=C.UTF-8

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
