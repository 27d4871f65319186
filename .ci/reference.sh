#!/usr/bin/env bash
# The reference of the portability and Windows checks: a native GCC build of the program, the
# corpus of .ci/corpus.sh in WORK/corpus, and the reference's pages of it in WORK/native (as
# .ci/pages.sh names them).
#   usage: .ci/reference.sh WORK
set -euo pipefail
cd "$(dirname "$0")/.."
work=$1
echo "== the reference: a native GCC build of the program, the corpus and its pages"
cmake -S . -B build-native -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-native --target kv2html
mkdir "$work/corpus"
.ci/corpus.sh "$work/corpus"
echo "   $(ls "$work/corpus" | wc -l) files, $(du -sh "$work/corpus" | cut -f1)"
.ci/pages.sh "$work/corpus" "$work/native" "$PWD/build-native/kv2html"
