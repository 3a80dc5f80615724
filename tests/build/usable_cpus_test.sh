#!/bin/sh
# The patch generator starts one thread per CPU the process may use, not per CPU of the machine:
# pinned to one CPU (as taskset or a container's cpuset does), `diff` starts no thread at all.
#
#   usable_cpus_test.sh DWO_FOTA_PACK SCRATCH_DIR
set -eu
pack=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
# 3 MB of pseudo-random bytes (the new image differs in the middle): large enough to be scanned in
# several parts side by side.
awk 'BEGIN { srand(7); for (i = 0; i < 3000000 / 16; i++) printf "%08x%08x", rand() * 4294967295, i }' >old
{ head -c 1000000 old; printf 'changed bytes'; tail -c +1000014 old; } >new
# threads COMMAND...: the threads the command starts, pinned to one CPU. (The leak checker of a
# sanitizer build cannot run under ptrace: off for these runs.)
threads() {
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
        taskset -c 0 strace -f -qq -e trace=clone,clone3 -o trace "$@" >/dev/null
    grep -c 'clone' trace || true
}
# What the program starts anyway, doing nothing in parallel: none natively; a user-mode
# emulator that runs a cross build (binfmt_misc) starts threads of its own.
baseline=$(threads "$pack" --version)
started=$(threads "$pack" diff old new patch --quiet)
if [ "$started" -ne "$baseline" ]; then
    echo "usable_cpus_test: on one CPU, diff started $started threads ($baseline without work):" >&2
    cat trace >&2
    exit 1
fi
# The patch still turns old into new.
"$pack" apply old out patch >/dev/null
cmp new out
