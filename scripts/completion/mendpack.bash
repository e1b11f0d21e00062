# bash completion for mendpack and mendkit. Installed as
# share/bash-completion/completions/mendpack and, the same file, .../mendkit.
#
# The subcommands and their options are read from mendpack's own help, so that they stay as
# the installed program has them.

_mendpack_words() {
    # Subcommands: the lines under "Subcommands:"; options: every -x or --long at the start of
    # a help line.
    local section=$1
    shift
    "$@" --help 2>/dev/null | awk -v section="$section" '
        /^[A-Z][a-z]*:$/ { in_section = ($0 == section ":"); next }
        section == "Subcommands" && in_section && /^  [a-z]/ { print $1; next }
        section == "Options" && in_section && /^  -/ {
            n = split($1, names, ",")
            for (i = 1; i <= n; i++) { sub(/\{.*/, "", names[i]); print names[i] }
        }'
}

_mendpack() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local program=${words[0]} sub="" i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            sub=${words[i]}
            break
        fi
    done
    if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "$(_mendpack_words Subcommands "$program") --help --version" -- "$cur"))
        return
    fi
    case $prev in
        -C | --directory | -i | --install)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        -j | --threads)
            COMPREPLY=($(compgen -W "0 1 2 4 8 16 32" -- "$cur"))
            return
            ;;
        --level)
            COMPREPLY=($(compgen -W "1 3 9 15 19" -- "$cur"))
            return
            ;;
        -o | --output | -r | --reference | -T | --files-from | -k | --key | --sign | --password-file | --detach)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_mendpack_words Options "$program" "$sub")" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
}

# mendkit takes one patch file.
_mendkit() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

complete -o filenames -F _mendpack mendpack
complete -o filenames -F _mendkit mendkit
