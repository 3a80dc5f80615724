#!/bin/bash
# Patch application, side by side: `dwo_fota_pack apply` (the agent's applier) against Debian's
# `bspatch`, in one run:
#   1. wall time on one bsdiff patch between two real images of about 45 MiB (tar files of the
#      files of the Debian package libnode108 at two consecutive versions), work files on tmpfs
#      (/dev/shm, memory-backed like the device's scratch space) and then on a disk folder, where
#      the applier's time includes the fsync of the new image (bspatch does not sync);
#   2. peak RSS on the first 10 MiB and the first 40 MiB of the same two images (patches made by
#      the project's generator), to show that the applier's memory does not grow with the image.
#
# usage: bench/apply_bench.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  build tree holding dwo_fota_pack (default: build)
#   RUNS       timed runs per tool and folder, taking turns; best and median wall time, median
#              CPU time (user + system) and the highest peak RSS are reported (default: 9)
# Downloads, images and patches are kept in $DWO_BENCH_CACHE (default /tmp/dwo_bench_cache),
# outside the repository. The work folders are new folders below $DWO_BENCH_WORK (default
# /dev/shm) and $DWO_BENCH_DISK (default /var/tmp, which must be on a disk); both are removed at
# the end.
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
# The first N MiB of both images and a patch between them (project's generator).
for mib in 10 40; do
    for v in old new; do
        src=$OLD; [ "$v" = new ] && src=$NEW
        f="$CACHE/$PKG-$v-${mib}m.bin"
        [ -s "$f" ] && [ "$f" -nt "$src" ] || head -c $((mib << 20)) "$src" >"$f"
    done
    p="$CACHE/$PKG-${mib}m.patch"
    if [ ! -s "$p" ] || [ "$p" -ot "$CACHE/$PKG-new-${mib}m.bin" ]; then
        echo "making the ${mib} MiB patch with dwo_fota_pack diff..." >&2
        "$PACK" diff "$CACHE/$PKG-old-${mib}m.bin" "$CACHE/$PKG-new-${mib}m.bin" "$p" >/dev/null
    fi
done

BASE=${DWO_BENCH_WORK:-}
if [ -z "$BASE" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then BASE=/dev/shm; else BASE=/tmp; fi
fi
DISK=${DWO_BENCH_DISK:-/var/tmp}
WORK=$(mktemp -d "$BASE/dwo_bench.XXXXXX")
DWORK=$(mktemp -d "$DISK/dwo_bench.XXXXXX")
trap 'rm -rf "$WORK" "$DWORK"' EXIT
for d in "$WORK" "$DWORK"; do cp "$OLD" "$d/old" && cp "$PATCH" "$d/patch"; done
for mib in 10 40; do
    cp "$CACHE/$PKG-old-${mib}m.bin" "$WORK/old${mib}" && cp "$CACHE/$PKG-${mib}m.patch" "$WORK/patch${mib}"
done

# One timed run in folder $2 on old$3/patch$3 against the new image $4: appends
# "wall_seconds user+sys_seconds max_rss_kib" to the file $1.
run_once() {
    local log=$1 dir=$2 sfx=$3 want=$4; shift 4
    local tool=$1; shift
    rm -f "$dir/new"
    case $tool in
        pack) /usr/bin/time -o "$dir/time" -f '%e %U %S %M' \
                  "$PACK" apply "$dir/old$sfx" "$dir/new" "$dir/patch$sfx" >/dev/null 2>&1 || true ;;
        bspatch) /usr/bin/time -o "$dir/time" -f '%e %U %S %M' \
                     bspatch "$dir/old$sfx" "$dir/new" "$dir/patch$sfx" >/dev/null 2>&1 || true ;;
    esac
    cmp -s "$dir/new" "$want" || { echo "$tool: output differs from the new image" >&2; exit 1; }
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$dir/time" >>"$log"
}
# "best median cpu_median max_rss" of a log
summary() {
    sort -n "$1" | awk '{ w[NR] = $1; if ($3 > rss) rss = $3 } END {
        printf "%s %s ", w[1], w[int((NR + 1) / 2)]; printf "%d\n", rss }' >"$1.sum"
    sort -n -k2 "$1" | awk '{ c[NR] = $2 } END { print c[int((NR + 1) / 2)] }' >>"$1.sum"
    echo "$(tr '\n' ' ' <"$1.sum")"
}

OLD_B=$(stat -c %s "$OLD"); NEW_B=$(stat -c %s "$NEW"); PATCH_B=$(stat -c %s "$PATCH")
printf 'images: old %s (%d bytes), new %s (%d bytes), patch %d bytes (bsdiff); %d runs each\n' \
    "$(basename "$OLD")" "$OLD_B" "$(basename "$NEW")" "$NEW_B" "$PATCH_B" "$RUNS"
printf '%-10s %-22s %9s %11s %14s %14s\n' folder tool "best (s)" "median (s)" "median cpu (s)" \
    "peak RSS (KiB)"
# The two tools take turns, so that both meet the same load of a shared machine.
for where in tmpfs disk; do
    dir=$WORK; [ "$where" = disk ] && dir=$DWORK
    : >"$dir/pack.log"; : >"$dir/bsp.log"
    for ((i = 0; i < RUNS; i++)); do
        run_once "$dir/pack.log" "$dir" "" "$NEW" pack
        run_once "$dir/bsp.log" "$dir" "" "$NEW" bspatch
    done
    read -r T_PACK MED_PACK M_PACK C_PACK < <(summary "$dir/pack.log")
    read -r T_BSP MED_BSP M_BSP C_BSP < <(summary "$dir/bsp.log")
    printf '%-10s %-22s %9s %11s %14s %14s\n' "$where" "dwo_fota_pack apply" "$T_PACK" \
        "$MED_PACK" "$C_PACK" "$M_PACK"
    printf '%-10s %-22s %9s %11s %14s %14s\n' "$where" bspatch "$T_BSP" "$MED_BSP" "$C_BSP" \
        "$M_BSP"
    goal=0.75; [ "$where" = disk ] && goal=1.00
    awk -v w="$where" -v tp="$T_PACK" -v tb="$T_BSP" -v mp="$MED_PACK" -v mb="$MED_BSP" \
        -v cp="$C_PACK" -v cb="$C_BSP" -v g="$goal" 'BEGIN{
        printf "%-10s ratio apply/bspatch: wall best %.2f, wall median %.2f (goal <= %s: %s), cpu %.2f\n",
            w, tp / tb, mp / mb, g, (mp / mb <= g ? "met" : "NOT met"), cp / cb }'
done

# Peak memory against the image size (work files on tmpfs).
printf '%-10s %-22s %14s\n' image tool "peak RSS (KiB)"
for mib in 10 40; do
    : >"$WORK/pack$mib.log"; : >"$WORK/bsp$mib.log"
    for ((i = 0; i < 3; i++)); do
        run_once "$WORK/pack$mib.log" "$WORK" "$mib" "$CACHE/$PKG-new-${mib}m.bin" pack
        run_once "$WORK/bsp$mib.log" "$WORK" "$mib" "$CACHE/$PKG-new-${mib}m.bin" bspatch
    done
    read -r _ _ R_PACK _ < <(summary "$WORK/pack$mib.log")
    read -r _ _ R_BSP _ < <(summary "$WORK/bsp$mib.log")
    printf '%-10s %-22s %14s\n' "${mib} MiB" "dwo_fota_pack apply" "$R_PACK" "${mib} MiB" bspatch \
        "$R_BSP"
    eval "RSS_$mib=$R_PACK"
done
awk -v a="$RSS_10" -v b="$RSS_40" 'BEGIN{
    printf "applier peak RSS: 40 MiB %d KiB (goal <= 16384: %s), 40 MiB - 10 MiB %d KiB (goal <= 1024: %s)\n",
        b, (b <= 16384 ? "met" : "NOT met"), b - a, (b - a <= 1024 ? "met" : "NOT met") }'
