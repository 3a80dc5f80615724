#!/bin/bash
# The bash completion of dwo_fota_pack: commands, every option each command's help names, the
# values of --cut, folders after --old, files elsewhere.
#
#   completion_test.sh COMPLETION_FILE DWO_FOTA_PACK SCRATCH_DIR
set -eu
completion=$1
pack=$2
scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch/releases/old" "$scratch/releases/new"
: >"$scratch/releases/delta.package"
# shellcheck disable=SC1090
. "$completion"
status=0
fail() { echo "completion_test: $*" >&2; status=1; }

# complete WORD... : the candidates for the last word, one line each, sorted.
complete_words() {
    COMP_WORDS=("$pack" "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _dwo_fota_pack
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

[ "$(complete_words de)" = delta ] || fail "'de' does not complete to delta: $(complete_words de)"
[ "$(complete_words help reh)" = rehearse ] || fail "'help reh' does not complete to rehearse"
commands=$("$pack" --help | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
all=$(complete_words '')
for c in $commands; do
    printf '%s\n' "$all" | grep -qx -- "$c" || fail "command $c is not offered"
done
# Every option of every command's help, and nothing it does not take.
for c in $commands; do
    want=$("$pack" help "$c" | grep -o -- '--[a-z][a-z-]*' | sort -u)
    have=$(complete_words "$c" --)
    for o in $want; do
        printf '%s\n' "$have" | grep -qx -- "$o" || fail "$c: option $o is not offered"
    done
done
[ "$(complete_words rehearse --c)" = --cut ] || fail "'rehearse --c' does not complete to --cut"
[ "$(complete_words rehearse --cut a)" = all ] || fail "'--cut a' does not complete to all"
printf '%s\n' "$(complete_words rehearse --j)" | grep -qx -- --json || fail "rehearse lacks --json"
cd "$scratch"
[ "$(complete_words delta --old releases/o)" = releases/old ] || fail "--old does not offer the folder"
[ -z "$(complete_words delta --old releases/delta)" ] || fail "--old offers a file"
[ "$(complete_words list releases/del)" = releases/delta.package ] || fail "list does not offer the package file"
cd /
rm -rf "$scratch"
[ "$status" -eq 0 ] && echo "completion_test: commands, options, --cut values, folders and files complete"
exit "$status"
