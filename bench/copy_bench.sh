#!/bin/sh
# Raw partition copy: copy_partition_data (through "dwo_fota_pack part-copy") of a 20 MiB
# simulated partition, side by side with "dd bs=128k conv=fsync" of the same bytes. Wall time of
# each process, median of RUNS interleaved runs, and the ratios.
#
# dd runs twice per round: onto the same destination partition file (conv=notrunc, as dd onto a
# device node: the same blocks of the disk get the data), and into a new file. Where a file lies
# on the disk changes its fsync time by tens of percent, so the first is the like-for-like figure.
#
# usage: bench/copy_bench.sh [BUILD_DIR] [RUNS]     (defaults: build, 11)
# The work folder is made below ${TMPDIR:-/tmp}.
set -eu

build=${1:-build}
runs=${2:-11}
pack="$build/dwo_fota_pack"
[ -x "$pack" ] || { echo "copy_bench: $pack not found; build first" >&2; exit 2; }

size=20971520 # 0x1400000, the root file system copy of the mirror requests
work=$(mktemp -d "${TMPDIR:-/tmp}/dwo_copy_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

mkdir -p "$work/proc" "$work/dev"
printf 'dev:    size   erasesize  name\nmtd0: %08x 00020000 "rootfs"\nmtd1: %08x 00020000 "rootfs-mirror"\n' \
    "$size" "$size" > "$work/proc/mtd"
head -c "$size" /dev/urandom > "$work/dev/mtd0"
head -c "$size" /dev/urandom > "$work/dev/mtd1"
"$pack" part-copy "$work" rootfs rootfs-mirror "$size" > /dev/null
cmp -s "$work/dev/mtd0" "$work/dev/mtd1" || { echo "copy_bench: mirror differs" >&2; exit 1; }
# Nothing of the set-up may be left for a timed fsync to write.
sync

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: > "$work/t_copy"
: > "$work/t_dd_part"
: > "$work/t_dd_new"
i=0
while [ "$i" -lt "$runs" ]; do
    t0=$(now)
    "$pack" part-copy "$work" rootfs rootfs-mirror "$size" > /dev/null
    t1=$(now)
    elapsed "$t0" "$t1" >> "$work/t_copy"

    t0=$(now)
    dd if="$work/dev/mtd0" of="$work/dev/mtd1" bs=128k conv=notrunc,fsync 2> /dev/null
    t1=$(now)
    elapsed "$t0" "$t1" >> "$work/t_dd_part"

    t0=$(now)
    dd if="$work/dev/mtd0" of="$work/dd_out" bs=128k conv=fsync 2> /dev/null
    t1=$(now)
    elapsed "$t0" "$t1" >> "$work/t_dd_new"
    i=$((i + 1))
done

copy=$(median < "$work/t_copy")
dd_part=$(median < "$work/t_dd_part")
dd_new=$(median < "$work/t_dd_new")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '20 MiB partition copy, median of %d runs\n' "$runs"
printf '  copy_partition_data (erase, 160 chunks, fsync):    %.3f s\n' "$copy"
printf '  dd bs=128k conv=fsync onto the partition file:     %.3f s  ratio %s (goal <= 1.20)\n' \
    "$dd_part" "$(ratio "$copy" "$dd_part")"
printf '  dd bs=128k conv=fsync into a new file:             %.3f s  ratio %s\n' \
    "$dd_new" "$(ratio "$copy" "$dd_new")"
