#!/usr/bin/env bash
# The tests of sticky folders that others share, run at each level of the kernel's guards
# (fs.protected_regular and fs.protected_fifos 0, 1 and 2, fs.protected_symlinks 0 and 1),
# each against the shell's own redirection at that level. The tests only read the settings;
# this sets them for the whole machine, so it runs alone, as root, and puts them back however
# it ends. Usage: .ci/kernel_levels.sh BUILD_DIR
set -euo pipefail
tests=$1/tests/kv2html_cli_tests
# The cases run the program as user nobody too, which cannot where the tree lies in a folder
# nobody may not enter (such as /root): those tests then skip, and only that is let pass.
may_skip=false
if ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$1/kv2html"; then
  echo "user nobody cannot run $1/kv2html here: the tests needing it skip"
  may_skip=true
fi
filter='SharedFolders.*:Outputs.WrittenIntoNeedRoomForThePageOnlyOnce:Outputs.ThatCannotBeReplacedAreWrittenInPlace'
settings=(protected_symlinks protected_regular protected_fifos)
declare -A before
for setting in "${settings[@]}"; do before[$setting]=$(cat "/proc/sys/fs/$setting"); done
put_back() {
  for setting in "${settings[@]}"; do echo "${before[$setting]}" > "/proc/sys/fs/$setting"; done
}
trap put_back EXIT
set_level() {
  echo "$2" > "/proc/sys/fs/$1"
  [ "$(cat "/proc/sys/fs/$1")" = "$2" ] || { echo "cannot set fs.$1 to $2"; exit 1; }
}
for symlinks in 0 1; do
  for level in 0 1 2; do
    set_level protected_symlinks "$symlinks"
    set_level protected_regular "$level"
    set_level protected_fifos "$level"
    echo "== fs.protected_symlinks=$symlinks, fs.protected_regular=fs.protected_fifos=$level"
    # Every one of them runs: none may skip.
    out=$("$tests" --gtest_filter="$filter" --gtest_brief=1 2>&1) || { echo "$out"; exit 1; }
    echo "$out" | tail -n 1
    if [[ $out == *SKIPPED* ]] && ! $may_skip; then echo "$out"; exit 1; fi
  done
done
