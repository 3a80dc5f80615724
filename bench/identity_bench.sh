#!/bin/sh
# What the package identity costs a command: the SHA-256 of the package's size and its first MiB,
# which the journal of an in-place write names (and which the next command compares before it
# acts on a journal). It is made at most once per command, and only by a command that writes a
# file in place or finds a journal. Measured through the agent: update_recoveryfs of a package
# of SIZE_MIB MiB with a manifest onto a /recovery too small for a second copy of the program
# (so the program is written in place under a journal), under strace: the reads of the
# package's first MiB at offset 0 and their time; beside it the SHA-256 of 1 MiB by libcrypto
# (openssl speed: the same SHA256 code the agent runs) and the command's own wall time.
#
# usage: bench/identity_bench.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#   BUILD_DIR  build tree holding dwo_fota_reco and dwo_fota_pack (default: build)
#   SIZE_MIB   size of the package in MiB (default: 32)
#   RUNS       traced runs (default: 5)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mib=${2:-32}
runs=${3:-5}
reco=$build/dwo_fota_reco
pack=$build/dwo_fota_pack
for tool in "$reco" "$pack"; do
    if [ ! -x "$tool" ]; then
        echo "identity_bench: $tool not found; build first (./scripts/setup.sh)" >&2
        exit 2
    fi
done
for tool in strace openssl; do
    command -v "$tool" >/dev/null || { echo "identity_bench: $tool is needed" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/identity_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Seeded pseudo-random data: a 1 MiB recovery program and the rest as an image entry.
rand() { # bytes seed
    head -c "$1" /dev/zero |
        openssl enc -aes-128-ctr -nosalt -K 00112233445566778899aabbccddeeff \
            -iv "$(printf '%032x' "$2")" 2>/dev/null
}
program=$((1024 * 1024))
rand "$program" 1 >"$work/old_program"
rand "$program" 2 >"$work/recovery"
rand $((size_mib * 1024 * 1024 - program)) 3 >"$work/cpuap"

total_read=0
for i in $(seq 1 "$runs"); do
    dev=$work/device
    rm -rf "$dev"
    mkdir -p "$dev/cache/dwo_fota" "$dev/etc_ro" "$dev/recovery/bin" "$dev/proc" "$dev/mnt/imagefs"
    echo "dwo_version=BENCH_V1" >"$dev/etc_ro/dwo_version"
    cp "$work/old_program" "$dev/recovery/bin/dwo_fota_reco"
    # Room for less than a second copy of the program: written in place, under a journal.
    echo "/recovery $((program / 2))" >"$dev/proc/fs_room"
    pkg=$dev/cache/dwo_fota/delta.package
    "$pack" create --version BENCH_V1 --manifest --target-version BENCH_V2 -o "$pkg" \
        recovery="$work/recovery" cpuap="$work/cpuap" >/dev/null
    DWO_FOTA_ROOT=$dev "$reco" verify >/dev/null 2>&1
    start=$(date +%s%N)
    DWO_FOTA_ROOT=$dev strace -f -T -s 0 -e trace=pread64 -o "$work/trace" \
        "$reco" update_recoveryfs >"$work/out" 2>&1 || true
    end=$(date +%s%N)
    grep -q "written in place from a backup" "$work/out" ||
        { echo "identity_bench: the program was not written in place" >&2; tail "$work/out" >&2; exit 1; }
    # The identity's read: the package's first MiB, from offset 0.
    line=$(grep -E 'pread64\([0-9]+, .*, 1048576, 0\) += [0-9]+' "$work/trace" | head -1)
    count=$(grep -cE 'pread64\([0-9]+, .*, 1048576, 0\) += [0-9]+' "$work/trace" || true)
    got=$(echo "$line" | sed -E 's/.*\) += ([0-9]+).*/\1/')
    secs=$(echo "$line" | sed -E 's/.*<([0-9.]+)>.*/\1/')
    total_read=$((total_read + got))
    echo "run $i: $count read(s) of the first MiB, $got bytes, ${secs} s in the kernel;" \
        "update_recoveryfs under strace $(((end - start) / 1000000)) ms"
done
echo "package $(stat -c %s "$pkg") bytes; bytes read for the identity per command: $((total_read / runs))"
echo "SHA-256 of 1 MiB by libcrypto (openssl speed, 1 MiB blocks):"
openssl speed -seconds 2 -bytes 1048576 sha256 2>/dev/null | grep -E '^sha256'
