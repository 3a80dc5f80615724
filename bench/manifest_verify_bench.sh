#!/bin/sh
# Times "dwo_fota_reco verify" of a cached 256 MiB package with a manifest (every entry digest
# and the head digest checked) on a simulated device against "openssl dgst -sha256" of the same
# file, side by side, and prints both medians and their ratio.
# Goal: verify within 1.1 times openssl dgst (each update command makes the same pass again).
#
# usage: bench/manifest_verify_bench.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#   BUILD_DIR  build tree holding dwo_fota_reco and dwo_fota_pack (default: build)
#   SIZE_MIB   size of the package's entry data in MiB (default: 256)
#   RUNS       timed runs of each command (default: 20)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mib=${2:-256}
runs=${3:-20}
reco=$build/dwo_fota_reco
pack=$build/dwo_fota_pack
for tool in "$reco" "$pack"; do
    if [ ! -x "$tool" ]; then
        echo "manifest_verify_bench: $tool not found; build first (./scripts/setup.sh)" >&2
        exit 2
    fi
done
for tool in hyperfine openssl; do
    command -v "$tool" >/dev/null || { echo "manifest_verify_bench: $tool is needed" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/manifest_verify_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
dev=$work/device
mkdir -p "$dev/cache/dwo_fota" "$dev/etc_ro"

# Seeded pseudo-random data, the same on every run, in four entries as a delta package has them.
quarter=$((size_mib * 1024 * 1024 / 4))
for part in rootfs cpuap cpuphy nvrw; do
    head -c "$quarter" /dev/zero |
        openssl enc -aes-128-ctr -nosalt -K 00112233445566778899aabbccddeeff \
            -iv "$(printf '%032x' "$(printf '%s' "$part" | cksum | cut -d' ' -f1)")" \
            2>/dev/null >"$work/$part"
done
pkg=$dev/cache/dwo_fota/delta.package
"$pack" create --version BENCH_V1 --manifest --target-version BENCH_V2 -o "$pkg" \
    rootfs="$work/rootfs" cpuap="$work/cpuap" cpuphy="$work/cpuphy" nvrw="$work/nvrw" >/dev/null
rm -f "$work/rootfs" "$work/cpuap" "$work/cpuphy" "$work/nvrw"
echo "dwo_version=BENCH_V1" >"$dev/etc_ro/dwo_version"

# One run first: the package must pass its manifest checks, or every timed run would move it
# aside.
DWO_FOTA_ROOT=$dev "$reco" verify >"$work/first.out" 2>&1
grep -q "package manifest ok" "$work/first.out" ||
    { echo "manifest_verify_bench: the package did not verify with its manifest" >&2; exit 1; }

csv=$work/times.csv
# -N runs each command without a shell; hyperfine sends their standard output to /dev/null.
# The warm-up runs bring the file into the page cache for both.
DWO_FOTA_ROOT=$dev hyperfine -N --warmup 3 --runs "$runs" --export-csv "$csv" \
    -n "dwo_fota_reco verify" "$reco verify" \
    -n "openssl dgst -sha256 PKG" "openssl dgst -sha256 $pkg"

# CSV columns: command, mean, stddev, median, user, system, min, max (seconds).
awk -F, -v mib="$size_mib" 'NR == 2 { vd = $4; vs = $3 } NR == 3 { od = $4; os = $3 }
    END {
        printf "package %d MiB with a manifest: verify median %.1f ms (sd %.1f), openssl dgst -sha256 median %.1f ms (sd %.1f): ratio of medians %.2fx (goal <= 1.1x)\n",
               mib, vd * 1000, vs * 1000, od * 1000, os * 1000, vd / od
    }' "$csv"
