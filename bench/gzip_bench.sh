#!/bin/bash
# Compressed files on a real 32-bit ARM release pair: the root file systems of Debian's armhf
# libc6, libssl3, openssl, systemd and libsystemd-shared, two versions of each (a few hundred
# gzip files: man pages, changelogs), as two release folders. `dwo_fota_pack delta` of this
# build (its agent reads deflate records) against an earlier build (BASE_PACK, whose agent does
# not): package size, the share of changed .gz files that travel as deflate records, build time;
# then `validate`, and `rehearse` with each build's agent run under /usr/bin/time: the agent's
# peak RSS and CPU time per run, and every .gz file of the rehearsed device compared with the new
# release's.
#
# usage: bench/gzip_bench.sh [BUILD_DIR]     (default: build)
# environment: BASE_PACK, BASE_AGENT (the earlier build's dwo_fota_pack and dwo_fota_reco;
#              default: none, only this build), DWO_BENCH_CACHE (default /tmp/dwo_fota_bench_cache),
#              DWO_BENCH_PACKAGES (default the five above), DWO_BENCH_VERSIONS ("pkg=old:new ..."
#              to choose; by default the two highest versions the archive has of each)
# Needs the armhf architecture in dpkg (dpkg --add-architecture armhf; apt-get update), as
# scripts/armhf-test.sh sets up.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
pack=$build/dwo_fota_pack
agent=$build/dwo_fota_reco
base_pack=${BASE_PACK:-}
base_agent=${BASE_AGENT:-}
cache=${DWO_BENCH_CACHE:-/tmp/dwo_fota_bench_cache}/gzip
packages=${DWO_BENCH_PACKAGES:-libc6 libssl3 openssl systemd libsystemd-shared}
[ -x "$pack" ] && [ -x "$agent" ] || { echo "gzip_bench: build $pack and $agent first" >&2; exit 2; }
for tool in apt-get apt-cache dpkg-deb dpkg /usr/bin/time cmp; do
    command -v "$tool" >/dev/null || { echo "gzip_bench: $tool is needed" >&2; exit 2; }
done
dpkg --print-foreign-architectures | grep -qx armhf ||
    { echo "gzip_bench: dpkg --add-architecture armhf && apt-get update first" >&2; exit 2; }
mkdir -p "$cache/debs"

# The old and new version of a package: from DWO_BENCH_VERSIONS, else the two highest the
# archive lists.
versions_of() {
    local p=$1 pair
    for pair in ${DWO_BENCH_VERSIONS:-}; do
        if [ "${pair%%=*}" = "$p" ]; then
            echo "${pair#*=}" | tr ':' ' '
            return
        fi
    done
    apt-cache madison "$p:armhf" | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' |
        sort -u | sort -V | tail -2 | tr '\n' ' '
}

fetch() {
    local p=$1 v=$2 f
    f=$(ls "$cache/debs/${p}_$(echo "$v" | sed 's/:/%3a/')_armhf.deb" 2>/dev/null || true)
    if [ -z "$f" ]; then
        # (apt warns that it downloads as root when the cache is not _apt's: harmless here)
        (cd "$cache/debs" && apt-get download -q "$p:armhf=$v" >/dev/null 2>&1) ||
            { echo "gzip_bench: apt-get download $p:armhf=$v failed" >&2; exit 2; }
    fi
    ls "$cache/debs/${p}_$(echo "$v" | sed 's/:/%3a/')_armhf.deb"
}

# The two release folders (rootfs only), each with its version and, for each build, the
# capability file of its agent.
rm -rf "$cache/old" "$cache/new"
mkdir -p "$cache/old/rootfs" "$cache/new/rootfs"
echo "gzip_bench: packages (armhf):"
for p in $packages; do
    read -r vo vn <<<"$(versions_of "$p")"
    [ -n "${vn:-}" ] || { echo "gzip_bench: fewer than two versions of $p:armhf" >&2; exit 2; }
    echo "  $p $vo -> $vn"
    dpkg-deb -x "$(fetch "$p" "$vo")" "$cache/old/rootfs"
    dpkg-deb -x "$(fetch "$p" "$vn")" "$cache/new/rootfs"
done
for r in old new; do
    mkdir -p "$cache/$r/rootfs/etc_ro"
done
echo "dwo_version=DWO_V1.0" >"$cache/old/rootfs/etc_ro/dwo_version"
echo "dwo_version=DWO_V2.0" >"$cache/new/rootfs/etc_ro/dwo_version"

gz_total=$(cd "$cache/new/rootfs" && find . -name '*.gz' -type f | wc -l)
gz_changed=$(cd "$cache/new/rootfs" && find . -name '*.gz' -type f | while read -r f; do
    cmp -s "$f" "$cache/old/rootfs/$f" || echo "$f"; done | wc -l)
echo "gzip_bench: $gz_total .gz files in the new release, $gz_changed changed or added"

# One build: its capability file in both releases, the package, validate, rehearse with its
# agent measured. Prints one summary line.
run_build() {
    local label=$1 tool=$2 ag=$3 out=$cache/$1
    rm -rf "$out"
    mkdir -p "$out"
    for r in old new; do
        "$tool" features >"$cache/$r/rootfs/etc_ro/dwo_fota_features"
    done
    /usr/bin/time -f "%e %U %S" -o "$out/delta.time" \
        "$tool" delta --old "$cache/old" --new "$cache/new" -o "$out/pkg" --quiet
    local size deflated wall
    size=$(stat -c %s "$out/pkg")
    wall=$(awk '{ print $1 }' "$out/delta.time")
    "$tool" list "$out/pkg" --files >"$out/list"
    deflated=$(grep -c '^       deflate ' "$out/list" || true)
    "$tool" validate "$cache/old" "$cache/new" "$out/pkg" >"$out/validate" 2>&1 ||
        { echo "gzip_bench: $label: validate failed ($out/validate)" >&2; return 1; }
    # The agent under /usr/bin/time: peak RSS (KiB) and user+system CPU of each run.
    cat >"$out/agent.sh" <<EOF
#!/bin/sh
exec /usr/bin/time -a -o "$out/agent.time" -f "%C|%M|%U|%S" "$ag" "\$@"
EOF
    chmod 755 "$out/agent.sh"
    "$tool" rehearse "$cache/old" "$cache/new" "$out/pkg" --agent "$out/agent.sh" \
        --keep "$out/dev" >"$out/rehearse" 2>&1 ||
        { echo "gzip_bench: $label: rehearse failed ($out/rehearse)" >&2; return 1; }
    local differ
    differ=$(cd "$cache/new/rootfs" && find . -name '*.gz' -type f | while read -r f; do
        cmp -s "$f" "$out/dev/$f" || echo "$f"; done | wc -l)
    local rss cpu
    rss=$(awk -F'|' '$2 > m { m = $2 } END { print m }' "$out/agent.time")
    cpu=$(awk -F'|' '{ s += $3 + $4 } END { printf "%.2f", s }' "$out/agent.time")
    printf '%-6s package %9d bytes  delta %6.2f s  deflate records %3d of %d changed .gz  ' \
        "$label" "$size" "$wall" "$deflated" "$gz_changed"
    printf 'agent peak RSS %6d KiB  agent CPU %5s s  .gz differing on the device: %d\n' \
        "$rss" "$cpu" "$differ"
    echo "$size $wall $rss $cpu" >"$out/summary"
}

echo "gzip_bench: results (all cores; the agent's CPU is the sum over its runs in the rehearsal)"
run_build this "$pack" "$agent"
if [ -n "$base_pack" ]; then
    run_build base "$base_pack" "${base_agent:?BASE_AGENT is needed with BASE_PACK}"
    read -r s1 w1 _ c1 <"$cache/this/summary"
    read -r s0 w0 _ c0 <"$cache/base/summary"
    awk -v s1="$s1" -v s0="$s0" -v w1="$w1" -v w0="$w0" -v c1="$c1" -v c0="$c0" 'BEGIN {
        printf "ratio  package %.3f x  delta time %.2f x  agent CPU %.2f x\n",
               s1 / s0, w1 / (w0 > 0 ? w0 : 0.01), c1 / (c0 > 0 ? c0 : 0.01) }'
fi
