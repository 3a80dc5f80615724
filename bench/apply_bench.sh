#!/bin/bash
# Patch application, side by side: `dwo_fota_pack apply` (the agent's applier) against Debian's
# `bspatch`, on one bsdiff patch between two real images of about 45 MiB: tar files of the files
# of the Debian package libnode108 at two consecutive versions.
#
# usage: bench/apply_bench.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  build tree holding dwo_fota_pack (default: build)
#   RUNS       timed runs per tool, taking turns; best and median wall time, median CPU time
#              (user + system) and the highest peak RSS are reported
#              (default: 9)
# Downloads and the patch are kept in $DWO_BENCH_CACHE (default /tmp/dwo_bench_cache), outside
# the repository. The patch is applied in a new folder below $DWO_BENCH_WORK (default /dev/shm,
# memory-backed like the device's scratch space, so that disk speed does not enter the figures);
# the folder is removed at the end.
set -euo pipefail

BUILD_DIR=${1:-build}
RUNS=${2:-9}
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

BASE=${DWO_BENCH_WORK:-}
if [ -z "$BASE" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then BASE=/dev/shm; else BASE=/tmp; fi
fi
WORK=$(mktemp -d "$BASE/dwo_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp "$OLD" "$WORK/old" && cp "$PATCH" "$WORK/patch"

# One timed run: appends "wall_seconds user+sys_seconds max_rss_kib" to the file $1.
run_once() {
    local log=$1; shift
    rm -f "$WORK/new"
    /usr/bin/time -o "$WORK/time" -f '%e %U %S %M' "$@" >/dev/null 2>&1 || true
    cmp -s "$WORK/new" "$NEW" || { echo "$1: output differs from the new image" >&2; exit 1; }
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$WORK/time" >>"$log"
}
# The two tools take turns, so that both meet the same load of a shared machine.
: >"$WORK/pack.log"; : >"$WORK/bsp.log"
for ((i = 0; i < RUNS; i++)); do
    run_once "$WORK/pack.log" "$PACK" apply "$WORK/old" "$WORK/new" "$WORK/patch"
    run_once "$WORK/bsp.log" bspatch "$WORK/old" "$WORK/new" "$WORK/patch"
done
# "best median cpu_median max_rss" of a log
summary() {
    sort -n "$1" | awk '{ w[NR] = $1; if ($3 > rss) rss = $3 } END {
        printf "%s %s ", w[1], w[int((NR + 1) / 2)]; printf "%d\n", rss }' >"$1.sum"
    sort -n -k2 "$1" | awk '{ c[NR] = $2 } END { print c[int((NR + 1) / 2)] }' >>"$1.sum"
    echo "$(tr '\n' ' ' <"$1.sum")"
}
read -r T_PACK MED_PACK M_PACK C_PACK < <(summary "$WORK/pack.log")
read -r T_BSP MED_BSP M_BSP C_BSP < <(summary "$WORK/bsp.log")

OLD_B=$(stat -c %s "$OLD"); NEW_B=$(stat -c %s "$NEW"); PATCH_B=$(stat -c %s "$PATCH")
LIMIT_KIB=$(( (OLD_B + NEW_B) / 1024 + 16 * 1024 ))
printf 'images: old %s (%d bytes), new %s (%d bytes), patch %d bytes; work dir %s; %d runs each\n' \
    "$(basename "$OLD")" "$OLD_B" "$(basename "$NEW")" "$NEW_B" "$PATCH_B" "$WORK" "$RUNS"
printf '%-22s %9s %11s %14s %14s\n' tool "best (s)" "median (s)" "median cpu (s)" "peak RSS (KiB)"
printf '%-22s %9s %11s %14s %14s\n' "dwo_fota_pack apply" "$T_PACK" "$MED_PACK" "$C_PACK" "$M_PACK"
printf '%-22s %9s %11s %14s %14s\n' bspatch "$T_BSP" "$MED_BSP" "$C_BSP" "$M_BSP"
awk -v tp="$T_PACK" -v tb="$T_BSP" -v mp="$MED_PACK" -v mb="$MED_BSP" -v cp="$C_PACK" \
    -v cb="$C_BSP" -v rp="$M_PACK" -v rb="$M_BSP" -v lim="$LIMIT_KIB" 'BEGIN{
    printf "ratio apply/bspatch: wall best %.2f, wall median %.2f (goal <= 0.90), cpu %.2f, peak RSS %.2f\n",
        tp / tb, mp / mb, cp / cb, rp / rb;
    printf "peak RSS limit old+new+16 MiB = %d KiB: %s\n", lim, (rp <= lim ? "met" : "NOT met") }'
