#!/bin/sh
# Times "dwo_fota_reco verify" of a 256 MiB package on a simulated device against a plain read of
# the same file ("cat PKG > /dev/null"), side by side, and prints the ratio of the mean times.
# Goal: verify within 1.5 times the plain read.
#
# usage: bench/verify_bench.sh [BUILD_DIR] [SIZE_MIB]
#   BUILD_DIR  build tree holding dwo_fota_reco and dwo_fota_pack (default: build)
#   SIZE_MIB   size of the package's one entry in MiB (default: 256)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mib=${2:-256}
reco=$build/dwo_fota_reco
pack=$build/dwo_fota_pack
for tool in "$reco" "$pack"; do
    if [ ! -x "$tool" ]; then
        echo "verify_bench: $tool not found; build first (cmake -S . -B build && make -C build)" >&2
        exit 2
    fi
done
command -v hyperfine >/dev/null || { echo "verify_bench: hyperfine is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/verify_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
dev=$work/device
mkdir -p "$dev/cache/dwo_fota" "$dev/etc_ro"

# Seeded pseudo-random data, the same on every run.
head -c $((size_mib * 1024 * 1024)) /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 00112233445566778899aabbccddeeff \
        -iv 00000000000000000000000000000000 2>/dev/null >"$work/data"
pkg=$dev/cache/dwo_fota/delta.package
"$pack" create --version BENCH_V1 -o "$pkg" rootfs="$work/data" >/dev/null
rm -f "$work/data"
echo "dwo_version=BENCH_V1" >"$dev/etc_ro/dwo_version"

# One run first: the package must pass, or every timed run would move it aside.
DWO_FOTA_ROOT=$dev "$reco" verify >/dev/null 2>&1
[ -f "$pkg" ] || { echo "verify_bench: the package did not verify" >&2; exit 1; }

csv=$work/times.csv
# -N runs each command without a shell; hyperfine sends their standard output to /dev/null.
DWO_FOTA_ROOT=$dev hyperfine -N --warmup 3 --runs 20 --export-csv "$csv" \
    -n "dwo_fota_reco verify" "$reco verify" \
    -n "cat PKG > /dev/null" "cat $pkg"

# CSV columns: command, mean, stddev, median, user, system, min, max (seconds).
awk -F, -v mib="$size_mib" 'NR == 2 { vm = $2; vd = $4; vs = $3 } NR == 3 { cm = $2; cd = $4; cs = $3 }
    END {
        printf "package %d MiB: verify %.1f ms (sd %.1f), cat %.1f ms (sd %.1f): ratio of means %.2fx, of medians %.2fx (goal <= 1.5x)\n",
               mib, vm * 1000, vs * 1000, cm * 1000, cs * 1000, vm / cm, vd / cd
    }' "$csv"
