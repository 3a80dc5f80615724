#!/bin/bash
# Patch application, side by side: `dwo_fota_pack apply` (the agent's applier) against Debian's
# `bspatch`, on one bsdiff patch between two real images of about 45 MiB: tar files of the files
# of the Debian package libnode108 at two consecutive versions.
#
# usage: bench/apply_bench.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  build tree holding dwo_fota_pack (default: build)
#   RUNS       timed runs per tool; the best wall time and the highest peak RSS are reported
#              (default: 5)
# Downloads and the patch are kept in $DWO_BENCH_CACHE (default /tmp/dwo_bench_cache), outside
# the repository. The patch is applied in $DWO_BENCH_WORK (default: a folder under /dev/shm,
# memory-backed like the device's scratch space), so that disk speed does not enter the figures.
set -euo pipefail

BUILD_DIR=${1:-build}
RUNS=${2:-5}
PACK=$(realpath "$BUILD_DIR/dwo_fota_pack")
CACHE=${DWO_BENCH_CACHE:-/tmp/dwo_bench_cache}
PKG=libnode108
OLD_VER='18.20.4+dfsg-1~deb12u2'
NEW_VER='18.20.4+dfsg-1~deb12u3'

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing $1 (apt-get install $2)" >&2; exit 1; }; }
need bsdiff bsdiff
need bspatch bsdiff
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 1; }
[ -x "$PACK" ] || { echo "no $PACK: build first" >&2; exit 1; }

mkdir -p "$CACHE"
image() {  # version -> tar of the package's files, reproducible
    local ver=$1 tar="$CACHE/$PKG-$1.tar"
    if [ ! -s "$tar" ]; then
        (cd "$CACHE" && ls ${PKG}_"${ver/:/%3a}"_*.deb >/dev/null 2>&1 ||
            apt-get download "$PKG=$ver" >/dev/null)
        local deb tree="$CACHE/tree-$ver"
        deb=$(ls "$CACHE"/${PKG}_"${ver/:/%3a}"_*.deb | head -1)
        rm -rf "$tree" && mkdir -p "$tree" && dpkg-deb -x "$deb" "$tree"
        tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$tree" -cf "$tar" .
        rm -rf "$tree"
    fi
    echo "$tar"
}
OLD=$(image "$OLD_VER")
NEW=$(image "$NEW_VER")
PATCH="$CACHE/$PKG.bsdiff"
if [ ! -s "$PATCH" ] || [ "$PATCH" -ot "$NEW" ]; then
    echo "making the patch with bsdiff (takes a while)..." >&2
    bsdiff "$OLD" "$NEW" "$PATCH"
fi

WORK=${DWO_BENCH_WORK:-}
if [ -z "$WORK" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then WORK=$(mktemp -d /dev/shm/dwo_bench.XXXXXX)
    else WORK=$(mktemp -d /tmp/dwo_bench.XXXXXX); fi
fi
trap 'rm -rf "$WORK"' EXIT
cp "$OLD" "$WORK/old" && cp "$PATCH" "$WORK/patch"

# run NAME CMD... : RUNS timed runs; prints "best_wall_seconds max_rss_kib"
measure() {
    local best="" rss=0 i out w r
    for ((i = 0; i < RUNS; i++)); do
        rm -f "$WORK/new"
        /usr/bin/time -o "$WORK/time" -f '%e %M' "$@" >/dev/null 2>&1 || true
        out=$(tail -1 "$WORK/time")
        cmp -s "$WORK/new" "$NEW" || { echo "$1: output differs from the new image" >&2; exit 1; }
        w=${out% *}; r=${out#* }
        if [ -z "$best" ] || awk "BEGIN{exit !($w < $best)}"; then best=$w; fi
        [ "$r" -gt "$rss" ] && rss=$r
    done
    echo "$best $rss"
}

read -r T_PACK M_PACK < <(measure "$PACK" apply "$WORK/old" "$WORK/new" "$WORK/patch")
read -r T_BSP M_BSP < <(measure bspatch "$WORK/old" "$WORK/new" "$WORK/patch")

OLD_B=$(stat -c %s "$OLD"); NEW_B=$(stat -c %s "$NEW"); PATCH_B=$(stat -c %s "$PATCH")
LIMIT_KIB=$(( (OLD_B + NEW_B) / 1024 + 16 * 1024 ))
printf 'images: old %s (%d bytes), new %s (%d bytes), patch %d bytes; work dir %s; best of %d\n' \
    "$(basename "$OLD")" "$OLD_B" "$(basename "$NEW")" "$NEW_B" "$PATCH_B" "$WORK" "$RUNS"
printf '%-22s %10s %14s\n' tool "wall (s)" "peak RSS (KiB)"
printf '%-22s %10s %14s\n' "dwo_fota_pack apply" "$T_PACK" "$M_PACK"
printf '%-22s %10s %14s\n' bspatch "$T_BSP" "$M_BSP"
awk -v tp="$T_PACK" -v tb="$T_BSP" -v mp="$M_PACK" -v mb="$M_BSP" -v lim="$LIMIT_KIB" 'BEGIN{
    printf "ratio apply/bspatch: wall %.2f (goal <= 0.90), peak RSS %.2f\n", tp / tb, mp / mb;
    printf "peak RSS limit old+new+16 MiB = %d KiB: %s\n", lim, (mp <= lim ? "met" : "NOT met") }'
