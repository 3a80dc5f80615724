#!/bin/bash
# Patch codecs, side by side in one run, on the module trees of the two newest Debian stable
# kernels that apt offers (e.g. linux-image-6.1.0-60-amd64-unsigned and -61; the archive drops
# old ones, so the pair is found at run time and printed; OLD_ABI/NEW_ABI, e.g. 6.1.0-58, pick
# one), each tarred (sorted names, zero times and owners) and cut to 40 and 160 MiB:
#   1. size: the BSDIFF40 patch (bzip2, today's) against the second format with LZMA2 streams
#      (`dwo_fota_pack diff --codec xz`) and with the smaller codec per stream (--codec best);
#      and the whole package (`delta`, the image as cpuap) without and with the agent's
#      capability file in the old release;
#   2. apply CPU time (user + system) and peak RSS: `dwo_fota_pack apply` of the xz patch
#      against Debian's `bspatch` of the BSDIFF40 patch, same images, all files in tmpfs;
#   3. byte-for-byte results of both, and the old BSDIFF40 patch through the agent's applier;
#   4. what building the patch costs: `diff` with every codec, wall and CPU time (user + system,
#      medians) and peak RSS, side by side with an earlier build (BASE_PACK, e.g. a build of main
#      before a change), runs taking turns so that both meet the same load; the load average is
#      printed beside them. With BASE_PACK the BSDIFF40 patches of both builds must be the same.
#      `diff` runs with all cores (benchmark runs use the whole machine).
#
# usage: bench/codec_bench.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  build tree holding dwo_fota_pack (default: build)
#   RUNS       timed apply and diff runs per tool, taking turns; medians are reported (default: 5)
# environment: BASE_PACK (default: none, only this build)
# Downloads and images are kept in $DWO_BENCH_CACHE (default /tmp/dwo_bench_cache), outside the
# repository; the work folder is a new folder below /dev/shm, removed at the end.
set -euo pipefail

BUILD_DIR=${1:-build}
RUNS=${2:-5}
PACK=$(realpath "$BUILD_DIR/dwo_fota_pack")
CACHE=${DWO_BENCH_CACHE:-/tmp/dwo_bench_cache}
# The kernel pair: the two newest ABIs apt offers, unless OLD_ABI and NEW_ABI name them.
kernel_abis() {
    apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64-unsigned$' |
        sed -n 's/^linux-image-\(6\.1\.0-[0-9]*\)-amd64-unsigned .*/\1/p' | sort -t- -k2 -n
}
if [ -z "${OLD_ABI:-}" ] || [ -z "${NEW_ABI:-}" ]; then
    abis=$(kernel_abis | tail -2)
    [ "$(echo "$abis" | wc -w)" -eq 2 ] ||
        { echo "codec_bench: apt offers fewer than two 6.1 kernels (apt-get update?)" >&2; exit 1; }
    OLD_ABI=$(echo "$abis" | head -1) NEW_ABI=$(echo "$abis" | tail -1)
fi
kernel_version() { apt-cache show "linux-image-$1-amd64-unsigned" | sed -n 's/^Version: //p' | head -1; }
OLD_PKG=linux-image-$OLD_ABI-amd64-unsigned OLD_VER=$(kernel_version "$OLD_ABI")
NEW_PKG=linux-image-$NEW_ABI-amd64-unsigned NEW_VER=$(kernel_version "$NEW_ABI")
[ -n "$OLD_VER" ] && [ -n "$NEW_VER" ] || { echo "codec_bench: no such kernel in apt" >&2; exit 1; }
OLD_ABI=$OLD_ABI-amd64 NEW_ABI=$NEW_ABI-amd64
echo "codec_bench: kernels $OLD_PKG $OLD_VER and $NEW_PKG $NEW_VER"

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing $1 (apt-get install $2)" >&2; exit 1; }; }
need bspatch bsdiff
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 1; }
[ -x "$PACK" ] || { echo "no $PACK: build first" >&2; exit 1; }
BASE=${BASE_PACK:-}
[ -z "$BASE" ] || [ -x "$BASE" ] || { echo "BASE_PACK=$BASE is not a program" >&2; exit 1; }

mkdir -p "$CACHE"
modules_tar() {  # package version abi -> tar of lib/modules/ABI, reproducible
    local pkg=$1 ver=$2 abi=$3 tar="$CACHE/modules-$2.tar"
    if [ ! -s "$tar" ]; then
        (cd "$CACHE" && ls "${pkg}_${ver}"_*.deb >/dev/null 2>&1 || apt-get download "$pkg=$ver" >/dev/null)
        local tree="$CACHE/tree-$ver"
        rm -rf "$tree" && mkdir -p "$tree" && dpkg-deb -x "$CACHE/${pkg}_${ver}"_*.deb "$tree"
        tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
            -C "$tree/lib/modules/$abi" -cf "$tar" .
        rm -rf "$tree"
    fi
    echo "$tar"
}
OLD_TAR=$(modules_tar $OLD_PKG $OLD_VER $OLD_ABI)
NEW_TAR=$(modules_tar $NEW_PKG $NEW_VER $NEW_ABI)

WORK=$(mktemp -d /dev/shm/dwo_codec_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
cpu_of() { awk '{print $1 + $2}' "$1"; }  # "user sys rss" -> CPU seconds

for mib in 40 160; do
    head -c $((mib << 20)) "$OLD_TAR" > "$WORK/old.bin"
    head -c $((mib << 20)) "$NEW_TAR" > "$WORK/new.bin"
    rm -f "$WORK"/diff.times
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    for i in $(seq "$RUNS"); do
        for tool in ${BASE:+base} this; do
            bin=$PACK
            [ "$tool" = base ] && bin=$BASE
            for codec in bzip2 xz best; do
                out="$WORK/$codec.patch"
                [ "$tool" = base ] && out="$WORK/base-$codec.patch"
                /usr/bin/time -f "$tool $codec %e %U %S %M" -a -o "$WORK/diff.times" \
                    "$bin" diff "$WORK/old.bin" "$WORK/new.bin" "$out" --codec $codec --quiet
            done
        done
    done
    load_after=$(cut -d' ' -f1-3 /proc/loadavg)
    if [ -n "$BASE" ]; then
        cmp -s "$WORK/bzip2.patch" "$WORK/base-bzip2.patch" ||
            { echo "the BSDIFF40 patch differs from the base build's" >&2; exit 1; }
    fi
    # Whole packages: the image as cpuap of two release folders, the old one without and with
    # the agent's capability file (what a device running this build reads).
    for v in old new; do
        rm -rf "$WORK/rel-$v" && mkdir -p "$WORK/rel-$v/rootfs/etc_ro" "$WORK/rel-$v/imagefs"
        echo "dwo_version=K-$([ $v = old ] && echo 1 || echo 2)" > "$WORK/rel-$v/rootfs/etc_ro/dwo_version"
        ln "$WORK/$v.bin" "$WORK/rel-$v/imagefs/ap_cpuap.bin"
    done
    "$PACK" delta --old "$WORK/rel-old" --new "$WORK/rel-new" -o "$WORK/today.package" --quiet
    "$PACK" features > "$WORK/rel-old/rootfs/etc_ro/dwo_fota_features"
    cp "$WORK/rel-old/rootfs/etc_ro/dwo_fota_features" "$WORK/rel-new/rootfs/etc_ro/"
    "$PACK" delta --old "$WORK/rel-old" --new "$WORK/rel-new" -o "$WORK/codec.package" --quiet
    pkg_today=$(stat -c %s "$WORK/today.package")
    pkg_codec=$(stat -c %s "$WORK/codec.package")
    bz=$(stat -c %s "$WORK/bzip2.patch")
    xz=$(stat -c %s "$WORK/xz.patch")
    best=$(stat -c %s "$WORK/best.patch")
    echo "== $mib MiB pair (kernel modules $OLD_VER -> $NEW_VER)"
    printf "patch size   bsdiff40 %d B, xz %d B (%.4f x), best %d B (%.4f x)\n" \
        "$bz" "$xz" "$(echo "$xz / $bz" | bc -l)" "$best" "$(echo "$best / $bz" | bc -l)"
    printf "package      today (no capability file) %d B, with the capability file %d B (%.4f x)\n" \
        "$pkg_today" "$pkg_codec" "$(echo "$pkg_codec / $pkg_today" | bc -l)"
    rm -rf "$WORK/rel-old" "$WORK/rel-new" "$WORK/today.package" "$WORK/codec.package"
    echo "diff (all cores, medians of $RUNS; load average before $load_before, after $load_after)"
    for tool in ${BASE:+base} this; do
        for codec in bzip2 xz best; do
            sel() { awk -v t=$tool -v c=$codec '$1 == t && $2 == c' "$WORK/diff.times"; }
            wall=$(sel | awk '{print $3}' | median)
            cpu=$(sel | awk '{print $4 + $5}' | median)
            rss=$(sel | awk '{print $6}' | sort -n | tail -1)
            size=$(stat -c %s "$WORK/$([ $tool = base ] && echo base-)$codec.patch")
            printf "  %-4s --codec %-5s wall %6.2f s, CPU %7.2f s, peak RSS %8d KiB, patch %d B\n" \
                $tool $codec "$wall" "$cpu" "$rss" "$size"
        done
    done
    rm -f "$WORK"/base-*.patch
    rm -f "$WORK"/ours.* "$WORK"/theirs.*
    for i in $(seq "$RUNS"); do
        rm -f "$WORK/out-ours.bin" "$WORK/out-theirs.bin"
        /usr/bin/time -f "%U %S %M" -a -o "$WORK/ours.times" \
            "$PACK" apply "$WORK/old.bin" "$WORK/out-ours.bin" "$WORK/xz.patch"
        /usr/bin/time -f "%U %S %M" -a -o "$WORK/theirs.times" \
            bspatch "$WORK/old.bin" "$WORK/out-theirs.bin" "$WORK/bzip2.patch"
    done
    cmp -s "$WORK/out-ours.bin" "$WORK/new.bin" || { echo "xz patch: wrong result" >&2; exit 1; }
    cmp -s "$WORK/out-theirs.bin" "$WORK/new.bin" || { echo "bspatch: wrong result" >&2; exit 1; }
    rm -f "$WORK/out-ours.bin"
    "$PACK" apply "$WORK/old.bin" "$WORK/out-ours.bin" "$WORK/bzip2.patch"
    cmp -s "$WORK/out-ours.bin" "$WORK/new.bin" || { echo "bsdiff40 patch: wrong result" >&2; exit 1; }
    ours=$(while read -r u s m; do echo "$u $s" | awk '{print $1+$2}'; done < "$WORK/ours.times" | median)
    theirs=$(while read -r u s m; do echo "$u $s" | awk '{print $1+$2}'; done < "$WORK/theirs.times" | median)
    ours_rss=$(awk '{print $3}' "$WORK/ours.times" | sort -n | tail -1)
    theirs_rss=$(awk '{print $3}' "$WORK/theirs.times" | sort -n | tail -1)
    printf "apply CPU    agent (xz) %.2f s, bspatch (bsdiff40) %.2f s: %.3f x (median of %d)\n" \
        "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)" "$RUNS"
    echo "peak RSS     agent (xz) $ours_rss KiB, bspatch $theirs_rss KiB"
    echo "results      identical to the new image (xz, bspatch, and the BSDIFF40 patch through the agent)"
done
