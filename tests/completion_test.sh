#!/usr/bin/env bash
# Completes kv2html command lines with the bash completion file and checks what is
# offered: in a bare bash, or with --with-helpers in a bash with bash-completion's helpers
# loaded, which the file then uses (skipped, status 77, when bash-completion is not
# installed).
#   usage: tests/completion_test.sh [COMPLETION_FILE [--with-helpers]]
set -u

if [ "${1-}" != --inner ]; then
    here=$(cd "$(dirname "$0")" && pwd)
    file=$(realpath "${1:-$here/../dist/kv2html.bash}")
    if [ "${2-}" != --with-helpers ]; then
        exec bash --norc --noprofile "$0" --inner "$file"
    fi
    helpers=/usr/share/bash-completion/bash_completion
    if [ ! -r "$helpers" ]; then
        echo "needs bash-completion ($helpers)"
        exit 77
    fi
    exec bash --norc --noprofile "$0" --inner "$file" "$helpers"
fi

file=$2
mode="bare bash"
if [ $# -ge 3 ]; then
    # shellcheck source=/dev/null
    source "$3" || exit 1
    declare -F _init_completion >/dev/null || { echo "FAIL: $3 defines no _init_completion"; exit 1; }
    mode="with bash-completion"
fi
# shellcheck source=/dev/null
source "$file" || exit 1

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch -- a.kv b.kv -dash.kv 'my prog.kv'
mkdir dir

# The line typed so far, whose last word (empty after a space) is being completed |
# what must be offered, sorted, comma-separated.
files='-dash.kv,a.kv,b.kv,dir,my prog.kv'
options='-0,-1,-2,-3,-4,-5,-6,-7,-8,-9'
cases=(
    "kv2html -|$options"
    "kv2html -4|-4"
    "kv2html -12 a.kv -|$options"
    "kv2html |$files"
    "kv2html -4 a|a.kv"
    "kv2html my|my prog.kv"
    "kv2html ./-|./-dash.kv"
    "kv2html d|dir"
    "kv2html a.kv |$files"
    "kv2html -4 a.kv b|b.kv"
    "kv2html a.kv -|$options"
    "kv2html a.kv out.html |"
    "kv2html a.kv out.html -|"
    "kv2html a.kv out.html b|"
    "kv2html a.kv > b|b.kv"
    "kv2html > out.html a|a.kv"
    "kv2html > out.html a.kv b|b.kv"
)

failed=0
[[ $(complete -p kv2html 2>&1) == *"-F _kv2html"* ]] || {
    echo "FAIL ($mode): kv2html has no completion function"
    failed=1
}
for c in "${cases[@]}"; do
    line=${c%%|*}
    want=${c#*|}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _kv2html kv2html "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$( ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd, -)
    if [ "$got" != "$want" ]; then
        echo "FAIL ($mode): '$line' offers '$got', expected '$want'"
        failed=1
    fi
done
[ $failed = 0 ] && echo "${#cases[@]} command lines complete as expected ($mode)"
exit $failed
