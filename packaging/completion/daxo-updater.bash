# bash completion for daxo-updater: its commands, each command's options (read
# from the program's own help, so they are those of the program installed), the
# values of --sim-fault, image files where an image is wanted.

# Files with one of the suffixes given (any case), and folders to walk into.
_daxo_updater_files() {
    local cur=$1 f suffix IFS=$'\n'
    shift
    for f in $(compgen -f -- "$cur"); do
        if [ -d "$f" ]; then
            COMPREPLY+=("$f")
        else
            for suffix in "$@"; do
                [[ ${f,,} == *."$suffix" ]] && { COMPREPLY+=("$f"); break; }
            done
        fi
    done
}

# True when COMMAND's help shows OPTION with a value of the user's own after it.
_daxo_updater_takes_value() {
    "$1" "$2" --help 2>/dev/null | grep -qE -- "^ +$3 [A-Z]"
}

_daxo_updater_reply() {
    local program=$1 command=$2 option=$3 cur=$4
    local commands="verify stamp update list"
    case $option in
        --config) _daxo_updater_files "$cur" xml; return ;;
        --log) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --path) COMPREPLY=($(compgen -W "$(compgen -G '/dev/hidraw*')" -- "$cur")); return ;;
        --sim-fault)
            # KIND@TARGET[xN][@DEVICE]
            if [[ $cur == *@* ]]; then
                COMPREPLY=($(compgen -P "${cur%%@*}@" -W "start erase data: version end" -- "${cur#*@}"))
            else
                COMPREPLY=($(compgen -S @ -W "refuse drop late wrong garbage unplug" -- "$cur"))
            fi
            compopt -o nospace 2>/dev/null
            return ;;
        -*)
            # Any other value is the user's own (a serial, a count): no guess.
            [ -n "$command" ] && _daxo_updater_takes_value "$program" "$command" "$option" && return ;;
    esac
    if [ -z "$command" ]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi
    if [[ $cur == -* ]]; then
        local options
        options=$("$program" "$command" --help 2>/dev/null | sed -n 's/^ \{1,\}\(--[a-z-]*\).*/\1/p')
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $command in
        verify|update) _daxo_updater_files "$cur" bin ;;
        stamp) COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
}

_daxo_updater() {
    COMPREPLY=()
    # The words as the program will see them: bash would also break them at
    # '=', '@' and ':', which --config=FILE and --sim-fault's values hold.
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -r -a words <<<"$line"
    [[ $line == *[[:space:]] || -z $line ]] && words+=("")
    local cur=${words[-1]} count=${#words[@]}
    local prev="" command="" i
    [ "$count" -gt 1 ] && prev=${words[count-2]}
    for ((i = 1; i < count - 1; i++)); do
        case ${words[i]} in
            verify|stamp|update|list) command=${words[i]}; break ;;
        esac
    done

    local option=$prev value=$cur
    if [[ $cur == --*=* ]]; then
        option=${cur%%=*} value=${cur#*=}
    elif [[ $prev != -* ]]; then
        option=""
    fi
    # --version is the program's own alone, stamp's with a value of the user's.
    [ "$option" = --version ] && [ "$command" != stamp ] && option=""
    _daxo_updater_reply "${COMP_WORDS[0]:-daxo-updater}" "$command" "$option" "$value"

    # Each reply is the whole word, less what bash holds as words before it:
    # the word up to its last break character.
    local lead=${cur%"$value"} k
    for ((k = ${#cur} - 1; k >= 0; k--)); do
        [[ $COMP_WORDBREAKS == *"${cur:k:1}"* ]] && break
    done
    for i in "${!COMPREPLY[@]}"; do
        COMPREPLY[i]=$lead${COMPREPLY[i]}
        COMPREPLY[i]=${COMPREPLY[i]:k+1}
    done
    return 0
}
complete -o filenames -F _daxo_updater daxo-updater
