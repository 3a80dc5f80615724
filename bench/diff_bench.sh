#!/bin/bash
# Patch generation between two real ~40 MiB images: dwo_fota_pack diff against Debian's bsdiff,
# side by side (wall time, peak memory, patch size), and both patches checked with bspatch.
#
# The images are tar files of the files of one Debian package at two versions (by default
# qemu-system-x86, the two versions the configured apt sources carry). Downloads and images are
# kept in a cache folder outside the repository.
#
# usage: bench/diff_bench.sh [BUILD_DIR]     (default: build)
# environment: DWO_BENCH_CACHE (default /tmp/dwo_fota_bench_cache), DWO_BENCH_PACKAGE,
#              DWO_BENCH_RUNS (runs per tool, the fastest is reported; default 1)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
pack=$build/dwo_fota_pack
cache=${DWO_BENCH_CACHE:-/tmp/dwo_fota_bench_cache}
package=${DWO_BENCH_PACKAGE:-qemu-system-x86}
runs=${DWO_BENCH_RUNS:-1}

for tool in bsdiff bspatch apt-get dpkg-deb /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "diff_bench: $tool is needed" >&2; exit 2; }
done
[ -x "$pack" ] || { echo "diff_bench: build $pack first" >&2; exit 2; }
mkdir -p "$cache"

# The two newest versions of the package that apt can fetch.
mapfile -t versions < <(apt-cache madison "$package" | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
                        sort -u -V -r | head -n 2)
if [ "${#versions[@]}" -lt 2 ]; then
    echo "diff_bench: apt knows fewer than two versions of $package (run apt-get update?)" >&2
    exit 2
fi

# Image of one version: its files in a tar with fixed order, owners and times.
make_image() {
    local version=$1 image=$2
    [ -s "$image" ] && return 0
    local work
    work=$(mktemp -d "$cache/extract.XXXXXX")
    (cd "$work" && apt-get download -q "$package=$version" >/dev/null)
    dpkg-deb -x "$work"/*.deb "$work/root"
    tar -C "$work/root" --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime=@0 -cf "$image.tmp" .
    mv "$image.tmp" "$image"
    rm -rf "$work"
}
old=$cache/$package-${versions[1]//[:+~]/_}.tar
new=$cache/$package-${versions[0]//[:+~]/_}.tar
make_image "${versions[1]}" "$old"
make_image "${versions[0]}" "$new"

# Runs "$@" $runs times; prints the fastest wall time (s) and its peak resident memory (KiB).
measure() {
    local best_t="" best_m="" t m
    for ((i = 0; i < runs; i++)); do
        /usr/bin/time -f '%e %M' -o "$cache/time.out" "$@" >/dev/null 2>&1
        read -r t m < "$cache/time.out"
        if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then
            best_t=$t best_m=$m
        fi
    done
    echo "$best_t $best_m"
}

ours_patch=$cache/ours.patch
debian_patch=$cache/debian.patch
read -r ours_t ours_m < <(measure "$pack" diff "$old" "$new" "$ours_patch")
read -r deb_t deb_m < <(measure bsdiff "$old" "$new" "$debian_patch")

check() {
    bspatch "$old" "$cache/check.out" "$1" && cmp -s "$cache/check.out" "$new" && echo ok ||
        echo FAILED
}
ours_ok=$(check "$ours_patch")
deb_ok=$(check "$debian_patch")
rm -f "$cache/check.out" "$cache/time.out"

ours_size=$(stat -c %s "$ours_patch")
deb_size=$(stat -c %s "$debian_patch")
printf 'old image: %s (%d bytes)\nnew image: %s (%d bytes)\n' \
    "$(basename "$old")" "$(stat -c %s "$old")" "$(basename "$new")" "$(stat -c %s "$new")"
printf '%-22s %10s %14s %14s %10s\n' tool "time (s)" "peak RSS (KiB)" "patch (bytes)" bspatch
printf '%-22s %10s %14s %14s %10s\n' "dwo_fota_pack diff" "$ours_t" "$ours_m" "$ours_size" "$ours_ok"
printf '%-22s %10s %14s %14s %10s\n' "bsdiff (Debian)" "$deb_t" "$deb_m" "$deb_size" "$deb_ok"
awk -v a="$ours_t" -v b="$deb_t" -v c="$ours_size" -v d="$deb_size" 'BEGIN {
    printf "speed-up: %.2fx (goal >= 2)   patch size ratio: %.4f (goal <= 1.05)\n",
           (a > 0 ? b / a : 0), (d > 0 ? c / d : 0) }'
[ "$ours_ok" = ok ]
