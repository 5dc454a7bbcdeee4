#!/usr/bin/env bash
# completion_test.sh TOOLS BIN: the bash completion of each tool offers
# what its --help lists: every option, and kzmsend's commands; send's
# options only after send.  TOOLS is the tools' source directory (with
# TOOL/TOOL.bash), BIN where the built tools are.
set -uo pipefail
tools=$1
bin=$2
fail=0

# The words the completion offers for the command line "$@" (the last
# word is the one being completed).
offered() {
    local script=$1
    shift
    bash --norc -c '
        compopt() { :; }
        . "$0"
        COMP_WORDS=("${@}")
        COMP_CWORD=$(($# - 1))
        COMPREPLY=()
        fn=$(complete -p "$1" | sed "s/.*-F \([^ ]*\).*/\1/")
        "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        ((${#COMPREPLY[@]})) && printf "%s\n" "${COMPREPLY[@]}" | sort -u | tr "\n" " "' \
        "$script" "$@"
}
options_of() { "$bin/$1" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u | tr '\n' ' '; }
expect() { # expect WHAT WANTED GOT
    if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: wanted '$2', got '$3'"; fail=1; fi
}

k=$tools/kzmsend/kzmsend.bash
r=$tools/rsdsim/rsdsim.bash
send_options="--payload-hex --to --type "
all_kzmsend=$(options_of kzmsend)
general=$(for o in $all_kzmsend; do case " $send_options" in *" $o "*) ;; *) echo "$o" ;; esac; done |
          sort -u | tr '\n' ' ')
commands=$("$bin/kzmsend" --help | sed -n '/^Commands:/,/^Options:/s/^  \([a-z][a-z]*\) .*/\1/p' |
           sort -u | tr '\n' ' ')

expect "kzmsend's commands" "$commands" "$(offered "$k" kzmsend '')"
expect "kzmsend's options" "$general" "$(offered "$k" kzmsend --)"
expect "kzmsend send's options" "$all_kzmsend" "$(offered "$k" kzmsend send --type 2000 --)"
expect "a command after the options" "$commands" "$(offered "$k" kzmsend --bus /tmp/b --wait '')"
expect "nothing after a command" "" "$(offered "$k" kzmsend timestamp '')"
expect "rsdsim's options" "$(options_of rsdsim)" "$(offered "$r" rsdsim --)"
exit $fail
