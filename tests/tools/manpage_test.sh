#!/usr/bin/env bash
# manpage_test.sh BIN DOC: the manual page of each tool, made at build time,
# lists what its --help lists: every option, and the commands (kzmsend's,
# and rsdsim's control commands).  BIN is where the built tools are, DOC
# where their pages were made.
set -uo pipefail
bin=$1
doc=$2
fail=0

expect() { # expect WHAT WANTED GOT
    if [ -n "$2" ] && [ "$2" = "$3" ]; then echo "ok: $1: $2"
    else echo "FAIL: $1: --help has '$2', the page '$3'"; fail=1; fi
}
# The page's text as a reader sees it, near enough: roff's escapes and
# font requests undone.
page_text() {
    sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g' -e 's/\\f[BIRP]//g' -e 's/^\.[A-Z][A-Z]* *//' "$doc/$1.1"
}
options() { grep -oE -- '--[a-z][a-z-]*' | sort -u | tr '\n' ' '; }
# The first words of the entries (.TP) under the page's heading that
# starts with $2, up to the next heading.
page_entries() {
    sed -e 's/\\-/-/g' "$doc/$1.1" | sed -n "/^\.S[SH] \"$2/,/^\.S[SH] [^\"]*\$/p" |
        sed -n '/^\.TP/{n;s/^\([a-z][a-z]*\).*/\1/p}' | sort -u | tr '\n' ' '
}

for tool in kzmsend rsdsim; do
    [ -s "$doc/$tool.1" ] || { echo "FAIL: no page $doc/$tool.1"; fail=1; continue; }
    expect "$tool's options" "$("$bin/$tool" --help | options)" "$(page_text "$tool" | options)"
    grep -q "^\.TH ${tool^^} \"1\"" "$doc/$tool.1" || { echo "FAIL: $tool.1 has no .TH line"; fail=1; }
done

# kzmsend's commands: at the start of an entry in the list of commands.
help_cmds=$("$bin/kzmsend" --help | sed -n '/^Commands:/,/^Options:/s/^  \([a-z][a-z]*\) .*/\1/p' |
            sort -u | tr '\n' ' ')
page_cmds=$(page_entries kzmsend Commands)
expect "kzmsend's commands" "$help_cmds" "$page_cmds"

# rsdsim's control commands.
help_ctl=$("$bin/rsdsim" --help | sed -n '/^Control commands/,/^SIGINT/s/^  \([a-z][a-z]*\) .*/\1/p' |
           sort -u | tr '\n' ' ')
page_ctl=$(page_entries rsdsim "Control commands")
expect "rsdsim's control commands" "$help_ctl" "$page_ctl"
exit $fail
