#!/bin/bash
# The patch generator on the kernel module image pairs of bench/make_kernel_pairs.sh (10, 40, 64
# and 160 MiB, and 64 MiB pairs with a block moved and with content inserted at the front):
# `dwo_fota_pack delta` of a release holding the pair's image as its cpuap image, with
# --jobs 1, 4 and all cores, this build side by side with an earlier one (BASE_PACK, e.g. a build
# of main before the change), runs interleaved so that both meet the same load. Reports for every
# pair, build and job count the median wall time and CPU time (user + system) of the runs, the
# peak resident memory, and the package size; checks that this build's packages are the same
# bytes for every job count and that its all-core package rebuilds the new image (`validate`).
#
# usage: bench/generator_bench.sh [BUILD_DIR]    (default: build)
# environment: BASE_PACK (default: none, only this build), DWO_BENCH_RUNS (default 3),
#              DWO_BENCH_PAIRS (default "k10 k40 k64 k160 moved64 inserted64"),
#              DWO_BENCH_CACHE (default /tmp/dwo_fota_bench_cache),
#              DWO_BENCH_CODEC (default: none, i.e. BSDIFF40; e.g. xz: `delta --codec xz`)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
pack=$build/dwo_fota_pack
base=${BASE_PACK:-}
runs=${DWO_BENCH_RUNS:-3}
pairs=${DWO_BENCH_PAIRS:-k10 k40 k64 k160 moved64 inserted64}
[ -x "$pack" ] || { echo "generator_bench: build $pack first" >&2; exit 2; }
[ -z "$base" ] || [ -x "$base" ] || { echo "generator_bench: $base is not a program" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "generator_bench: /usr/bin/time is needed" >&2; exit 2; }
data=$("$here/bench/make_kernel_pairs.sh")
work=$(mktemp -d "${TMPDIR:-/tmp}/generator_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
codec_args=()
[ -z "${DWO_BENCH_CODEC:-}" ] || codec_args=(--codec "$DWO_BENCH_CODEC")

# A release whose only image is IMAGE (a hard link where the file system allows it).
release() {
    local dir=$1 image=$2 version=$3
    mkdir -p "$dir/imagefs" "$dir/rootfs/etc_ro"
    echo 'uboot_partition_size = 0x80000' >"$dir/release.conf"
    echo "dwo_version=$version" >"$dir/rootfs/etc_ro/dwo_version"
    ln -f "$image" "$dir/imagefs/ap_cpuap.bin" 2>/dev/null || cp "$image" "$dir/imagefs/ap_cpuap.bin"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

tools=(this)
[ -n "$base" ] && tools=(base this)
echo "machine: $cores cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)${DWO_BENCH_CODEC:+; --codec $DWO_BENCH_CODEC}"
for pair in $pairs; do
    rm -rf "$work/old" "$work/new"
    release "$work/old" "$data/$pair.old" R1
    release "$work/new" "$data/$pair.new" R2
    for ((r = 0; r < runs; r++)); do
        for tool in "${tools[@]}"; do
            bin=$pack
            [ "$tool" = base ] && bin=$base
            for jobs in 1 4 $cores; do
                out=$work/$tool.$jobs.pkg
                /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
                    "$bin" delta --old "$work/old" --new "$work/new" -o "$out" --jobs "$jobs" \
                    "${codec_args[@]}" --quiet >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
                read -r wall user sys rss <"$work/time"
                echo "$tool $jobs $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $rss $(stat -c %s "$out")" \
                    >>"$work/$pair.runs"
            done
        done
    done
    same=yes
    for jobs in 4 $cores; do
        cmp -s "$work/this.1.pkg" "$work/this.$jobs.pkg" || same=NO
    done
    valid=$("$pack" validate "$work/old" "$work/new" "$work/this.$cores.pkg" >/dev/null 2>&1 &&
            echo ok || echo FAILED)
    printf '\n%s (%d -> %d bytes), %d runs; this build: same bytes for every job count: %s, validate: %s\n' \
        "$pair" "$(stat -L -c %s "$data/$pair.old")" "$(stat -L -c %s "$data/$pair.new")" "$runs" "$same" "$valid"
    printf '%-6s %5s %10s %10s %12s %12s\n' build jobs "wall (s)" "CPU (s)" "RSS (KiB)" "package (B)"
    for tool in "${tools[@]}"; do
        for jobs in 1 4 $cores; do
            sel() { awk -v t="$tool" -v j="$jobs" -v c="$1" '$1 == t && $2 == j { print $c }' "$work/$pair.runs"; }
            w=$(sel 3 | median); c=$(sel 4 | median); m=$(sel 5 | sort -n | tail -n 1); s=$(sel 6 | median)
            printf '%-6s %5s %10s %10s %12s %12s\n' "$tool" "$jobs" "$w" "$c" "$m" "$s"
            echo "$tool $jobs $w $c $m $s" >>"$work/$pair.median"
        done
    done
    awk -v cores="$cores" -v has_base="${base:+1}" '
        { w[$1, $2] = $3; s[$1, $2] = $6 }
        END {
            printf "this build: all-core wall / --jobs 1 wall: %.3f", w["this", cores] / w["this", 1]
            if (has_base) {
                printf "; package / base --jobs 1: %.4f; package / base all-core: %.4f",
                       s["this", cores] / s["base", 1], s["this", cores] / s["base", cores]
                printf "; base all-core wall / base --jobs 1 wall: %.3f", w["base", cores] / w["base", 1]
            }
            printf "\n"
        }' "$work/$pair.median"
    [ "$same" = yes ] && [ "$valid" = ok ] || status=1
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "${status:-0}"
