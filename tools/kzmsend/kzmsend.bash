# bash completion for kzmsend
_kzmsend()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local options="--bus --timeout --no-wait --json --wait --help --version"
    case $prev in
    --bus)
        # A path, or the name of a service's bus (/run/qvtrxr/NAME/bus).
        compopt -o filenames 2>/dev/null
        local names=
        [ -d /run/qvtrxr ] && names=$(cd /run/qvtrxr && ls -d -- */ 2>/dev/null | tr -d /)
        COMPREPLY=($(compgen -f -- "$cur") $(compgen -W "$names" -- "$cur"))
        return ;;
    --timeout | --type | --payload-hex | --to)
        return ;;
    esac

    # The command given so far: the first word that is no option or value.
    local i command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --bus | --timeout | --type | --payload-hex | --to) ((i++)) ;;
        -*) ;;
        *) command=${COMP_WORDS[i]}; break ;;
        esac
    done

    if [[ $cur == -* ]]; then
        [[ $command == send ]] && options+=" --type --payload-hex --to"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "timestamp sesskey rsdid authenticate status log send" -- "$cur"))
    elif [[ $command == log && $prev == log ]]; then
        COMPREPLY=($(compgen -W "warning info debug" -- "$cur"))
    fi
}
complete -F _kzmsend kzmsend
