#!/bin/bash
# gzip files that no zlib setting rebuilds: the second form of deflate records (the stream's own
# choices) against the first form alone. The largest Debian changelogs of this machine, each in
# two versions as a changelog grows (the old one without its newest entry), compressed by
# zopfli, pigz -11, gzip -1 and advdef -z -3 (over gzip -9n) into two release folders. Prints,
# per compressor, the new files' bytes, the records of `delta` with the first form only and with
# both, and the descriptions and their patches; then rehearses the package with the agent under
# /usr/bin/time (peak RSS, CPU) and compares every rebuilt file with the new release's.
#
# usage: bench/gzip_choices_bench.sh [BUILD_DIR] [FILES]     (default: build, 24 changelogs)
# Needs zopfli, pigz, advancecomp (Debian's packages) and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-24}
pack=$build/dwo_fota_pack
[ -x "$pack" ] || { echo "gzip_choices_bench: build $pack first" >&2; exit 2; }
for tool in zopfli pigz advdef gzip python3 /usr/bin/time cmp; do
    command -v "$tool" >/dev/null || { echo "gzip_choices_bench: $tool is needed" >&2; exit 2; }
done
work=$(mktemp -d /tmp/gzip_choices_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
for r in old new; do
    mkdir -p "$work/$r/rootfs/etc_ro"
done
echo "dwo_version=MDM_R1.0.3" >"$work/old/rootfs/etc_ro/dwo_version"
echo "dwo_version=MDM_R1.0.4" >"$work/new/rootfs/etc_ro/dwo_version"
caps() {
    printf '%s\n' "$@" | tee "$work/old/rootfs/etc_ro/dwo_fota_features" \
        >"$work/new/rootfs/etc_ro/dwo_fota_features"
}

i=0
# shellcheck disable=SC2012
for f in $(ls -S /usr/share/doc/*/changelog.Debian.gz | head -n "$count"); do
    i=$((i + 1))
    zcat "$f" >"$work/new.txt"
    # The old version: the text after the first entry's closing line.
    python3 -c '
import sys
t = open(sys.argv[1], encoding="latin1").read()
k = t.find("\n", t.find("\n -- ") + 1)
open(sys.argv[2], "w", encoding="latin1").write(t[k + 1:].lstrip("\n"))' "$work/new.txt" "$work/old.txt"
    for r in old new; do
        d=$work/$r/rootfs/doc
        mkdir -p "$d"
        zopfli -c "$work/$r.txt" >"$d/$i.zopfli.gz"
        pigz -11 -n -c "$work/$r.txt" >"$d/$i.pigz11.gz"
        gzip -1 -n -c "$work/$r.txt" >"$d/$i.gzip1.gz"
        gzip -9 -n -c "$work/$r.txt" >"$d/$i.advdef.gz"
        advdef -q -z -3 "$d/$i.advdef.gz"
    done
done

caps patch2 patch2-xz deflate
"$pack" delta --old "$work/old" --new "$work/new" -o "$work/first.pkg" --quiet
"$pack" list "$work/first.pkg" --files >"$work/first.txt"
caps patch2 patch2-xz deflate deflate-choices
/usr/bin/time -f "delta with both forms: %e s wall, %U s user, peak RSS %M KiB" \
    "$pack" delta --old "$work/old" --new "$work/new" -o "$work/both.pkg" --quiet
"$pack" list "$work/both.pkg" --files >"$work/both.txt"
"$pack" extract "$work/both.pkg" "$work/parts" >/dev/null
python3 - "$work" <<'EOF'
import collections, os, re, struct, sys
w = sys.argv[1]
def records(fn):
    lines = open(fn).read().split("\n")
    out = {}
    for i, l in enumerate(lines):
        m = re.match(r"\s+(\w+)\s+\d+\s+(\d+)\s+\d+\s+\S+\s+\S+\s+(/\S+)", l)
        if m:
            out[m.group(3)] = (m.group(1), int(m.group(2)), lines[i + 1] if i + 1 < len(lines) else "")
    return out
first, both = records(w + "/first.txt"), records(w + "/both.txt")
entry = open(w + "/parts/rootfs", "rb").read()
desc = collections.defaultdict(lambda: [0, 0])
at = 0
while (j := entry.find(b"DWODEFC1", at)) >= 0:
    name = entry[j - 288:j - 32].split(b"\0")[0].decode()
    desc[name] = [struct.unpack_from("<Q", entry, j + 96)[0], struct.unpack_from("<I", entry, j + 20)[0]]
    at = j + 8
rows = collections.defaultdict(lambda: [0] * 7)
for p, (op, n, _) in both.items():
    if not p.endswith(".gz"):
        continue
    r = rows[p.split(".")[1]]
    r[0] += 1
    r[1] += os.path.getsize(w + "/new/rootfs" + p)
    r[2] += first[p][1]
    r[3] += n
    r[4] += p in desc
    r[5] += desc[p][0] if p in desc else 0
    r[6] += desc[p][1] if p in desc else 0
print("%-8s %5s %10s %12s %12s %7s %12s %12s" % ("maker", "files", "new bytes", "first form", "both forms",
                                               "choices", "description", "its patch"))
for k, r in sorted(rows.items()):
    print("%-8s %5d %10d %12d %12d %7d %12d %12d  %.3fx" % (k, *r, r[3] / r[2]))
print("packages: first form only %d bytes, both forms %d bytes" %
      (os.path.getsize(w + "/first.pkg"), os.path.getsize(w + "/both.pkg")))
EOF
# The agent under /usr/bin/time: peak RSS (KiB) and user+system CPU of each of its runs.
cat >"$work/agent.sh" <<EOF
#!/bin/sh
exec /usr/bin/time -a -o "$work/agent.time" -f "%M|%U|%S" "$build/dwo_fota_reco" "\$@"
EOF
chmod 755 "$work/agent.sh"
"$pack" rehearse "$work/old" "$work/new" "$work/both.pkg" --agent "$work/agent.sh" \
    --keep "$work/dev" >"$work/rehearse.out" 2>&1 || { tail -20 "$work/rehearse.out"; exit 1; }
tail -1 "$work/rehearse.out"
awk -F'|' '$1 > m { m = $1 } { s += $2 + $3 } END {
    printf "agent peak RSS %d KiB, agent CPU %.2f s over its runs\n", m, s }' "$work/agent.time"
bad=0
for f in "$work"/new/rootfs/doc/*.gz; do
    cmp -s "$f" "$work/dev/doc/${f##*/}" || { echo "differs: ${f##*/}"; bad=1; }
done
[ "$bad" = 0 ] && echo "every .gz file of the rehearsed device equals the new release's"
exit "$bad"
