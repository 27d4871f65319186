#!/usr/bin/env bash
# Converts every file of a corpus with no option, with -4 and with -, as many at once as there
# are cores, into DIR: to standard output as FILE.OPTION.html and, with named, also to an
# output named on the command line, FILE.OPTION.named.html. A run that fails stops the
# conversion with its file and option named.
#   usage: .ci/pages.sh CORPUS DIR PROGRAM [named]
set -euo pipefail
corpus=$1
mkdir -p "$2"
for option in none -4 -; do
  for source in "$corpus"/*; do printf '%s\0%s\0' "$option" "${source##*/}"; done
done | (cd "$corpus" && PROGRAM=$3 NAMED=${4-} xargs -0 -n 2 -P "$(nproc)" sh -c '
  page=$0/$2.$1
  [ "$1" = none ] && shift && set -- "" "$@"
  "$PROGRAM" ${1:+"$1"} "$2" >"$page.html" &&
    { [ -z "$NAMED" ] || "$PROGRAM" ${1:+"$1"} "$2" "$page.named.html"; } ||
    { echo "failed with status $?: ${1:-no option}, $2" >&2; exit 1; }' "$(cd "$2" && pwd)")
