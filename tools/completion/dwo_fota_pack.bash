# bash completion for dwo_fota_pack. The commands and each command's options come from the
# program's own help texts (dwo_fota_pack --help, dwo_fota_pack help COMMAND), so that the
# completion names what the installed program takes; other words complete as files, folders for
# the options that take one.
_dwo_fota_pack()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local prog=${COMP_WORDS[0]}
    local commands
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ] || { [ "$COMP_CWORD" -eq 2 ] && [ "$prev" = help ]; }; then
        commands=$("$prog" --help 2>/dev/null | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
        if [ "$COMP_CWORD" -eq 1 ]; then
            commands="$commands help --help --version"
        fi
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return 0
    fi
    local command=${COMP_WORDS[1]}
    case $prev in
    --old | --new | --keep | --layout-only)
        compopt -o filenames 2>/dev/null || true
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
        ;;
    --cut)
        mapfile -t COMPREPLY < <(compgen -W "all" -- "$cur")
        return 0
        ;;
    --version | --target-version | --jobs | -j)
        return 0
        ;;
    esac
    if [ "${cur#-}" != "$cur" ]; then
        local options
        options=$("$prog" help "$command" 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u)
        mapfile -t COMPREPLY < <(compgen -W "$options --help" -- "$cur")
        return 0
    fi
    compopt -o filenames 2>/dev/null || true
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
}
complete -F _dwo_fota_pack dwo_fota_pack
