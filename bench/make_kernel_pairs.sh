#!/bin/bash
# Makes the image pairs of the generator benchmarks from Debian packages: the module trees of two
# consecutive Debian kernel packages as tar images (fixed order, owners and times, the same paths
# in both), cut to 10, 40, 64 and 160 MiB; and two 64 MiB variants of the new image in which
# content moved:
#   moved64:    a 6 MiB block of the new image moved by 36 MiB (from 8 MiB to 44 MiB);
#   inserted64: 3 MiB of other modules inserted at the front (everything after shifts by 3 MiB),
#               cut back to 64 MiB.
# Nothing here is checked in: the packages and images live in a cache folder.
#
# usage: bench/make_kernel_pairs.sh            prints the cache folder of the pairs
# environment: DWO_BENCH_CACHE (default /tmp/dwo_fota_bench_cache),
#              DWO_BENCH_KERNEL_OLD, DWO_BENCH_KERNEL_NEW (package names; by default the kernel
#              that linux-image-amd64 depends on and the one of the ABI before it)
set -euo pipefail

cache=${DWO_BENCH_CACHE:-/tmp/dwo_fota_bench_cache}/kernel
mkdir -p "$cache"
for tool in apt-get apt-cache dpkg-deb tar dd; do
    command -v "$tool" >/dev/null || { echo "make_kernel_pairs: $tool is needed" >&2; exit 2; }
done

if [ -z "${DWO_BENCH_KERNEL_NEW:-}" ]; then
    DWO_BENCH_KERNEL_NEW=$(apt-cache depends linux-image-amd64 2>/dev/null |
                           awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
fi
if [ -z "${DWO_BENCH_KERNEL_NEW:-}" ]; then
    echo "make_kernel_pairs: no kernel package known (run apt-get update?)" >&2
    exit 2
fi
if [ -z "${DWO_BENCH_KERNEL_OLD:-}" ]; then
    # linux-image-6.1.0-59-amd64 -> linux-image-6.1.0-58-amd64
    abi=$(sed -E 's/^linux-image-[0-9.]+-([0-9]+)-.*/\1/' <<<"$DWO_BENCH_KERNEL_NEW")
    DWO_BENCH_KERNEL_OLD=${DWO_BENCH_KERNEL_NEW/-$abi-/-$((abi - 1))-}
fi

# The module tree of one kernel package as a tar image.
tree_image() {
    local package=$1 image=$2
    [ -s "$image" ] && return 0
    local work
    work=$(mktemp -d "$cache/extract.XXXXXX")
    (cd "$work" && apt-get download -q "$package" >/dev/null)
    dpkg-deb -x "$work"/*.deb "$work/root"
    local modules
    modules=$(echo "$work"/root/lib/modules/*)
    tar -C "$modules" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 \
        -cf "$image.tmp" .
    mv "$image.tmp" "$image"
    rm -rf "$work"
}

# LEN bytes of FILE from byte OFFSET on, to standard output.
cut_bytes() {
    dd if="$1" bs=1M skip="$2" count="$3" iflag=skip_bytes,count_bytes status=none
}

if [ ! -e "$cache/ready" ]; then
    tree_image "$DWO_BENCH_KERNEL_OLD" "$cache/old.tar"
    tree_image "$DWO_BENCH_KERNEL_NEW" "$cache/new.tar"
    for size in 10 40 64 160; do
        cut_bytes "$cache/old.tar" 0 $((size << 20)) >"$cache/k$size.old"
        cut_bytes "$cache/new.tar" 0 $((size << 20)) >"$cache/k$size.new"
    done
    MiB=$((1 << 20))
    cp "$cache/k64.old" "$cache/moved64.old"
    {
        cut_bytes "$cache/k64.new" 0 $((8 * MiB))
        cut_bytes "$cache/k64.new" $((14 * MiB)) $((36 * MiB))
        cut_bytes "$cache/k64.new" $((8 * MiB)) $((6 * MiB))
        cut_bytes "$cache/k64.new" $((50 * MiB)) $((14 * MiB))
    } >"$cache/moved64.new"
    cp "$cache/k64.old" "$cache/inserted64.old"
    {
        cut_bytes "$cache/new.tar" $((200 * MiB)) $((3 * MiB))
        cut_bytes "$cache/k64.new" 0 $((61 * MiB))
    } >"$cache/inserted64.new"
    echo "$DWO_BENCH_KERNEL_OLD $DWO_BENCH_KERNEL_NEW" >"$cache/ready"
fi
echo "$cache"
