# bash completion for rsdsim
_rsdsim()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
    --link | --tty | --log | --control)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return ;;
    --key | --rsdid | --rule | --frame-timeout | --seed)
        return ;;
    --send)
        COMPREPLY=($(compgen -W "rule clear pace hangup unplug replug quit" -- "$cur"))
        return ;;
    esac
    COMPREPLY=($(compgen -W "--link --tty --log --control --key --rsdid --pace --quiet --rule
                             --frame-timeout --seed --send --help --version" -- "$cur"))
}
complete -F _rsdsim rsdsim
