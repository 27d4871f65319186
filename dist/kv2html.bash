# Bash completion for kv2html.                                      -*- shell-script -*-
#
# kv2html [-tabsize] source [output]
#
# Arguments are read from left to right: a word that starts with "-" sets the tab
# width from its one digit, the first other word is the source and the second the
# output, and everything after the output is ignored. So a word being typed is an
# option when it starts with "-", a file name otherwise, and nothing at all once
# the output has been named.
#
# Installed as share/bash-completion/completions/kv2html, where bash-completion
# loads it on first use; it works without bash-completion too (source it from
# ~/.bashrc), only with plainer quoting of odd file names.

_kv2html()
{
    local cur words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        # Completes the file after a redirection itself, and takes redirections out
        # of words.
        _init_completion || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        case ${words[cword - 1]-} in
            '>' | '>>' | '>|' | '<' | '2>' | '&>' | '2>>' | '&>>')
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                return
                ;;
        esac
    fi

    # Count the source and output already typed before the current word.
    local i names=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -*) ;;
            '>' | '>>' | '>|' | '<' | '2>' | '&>' | '2>>' | '&>>') ((i++)) ;;
            *) ((names++)) ;;
        esac
    done
    COMPREPLY=()
    ((names < 2)) || return

    case $cur in
        -*)
            # The width is one digit; "-" alone (tabs removed) is complete as it is.
            mapfile -t COMPREPLY < <(compgen -W '-0 -1 -2 -3 -4 -5 -6 -7 -8 -9' -- "$cur")
            ;;
        *)
            if declare -F _filedir >/dev/null 2>&1; then
                _filedir
            else
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            ;;
    esac
} &&
    complete -F _kv2html kv2html
