#!/bin/bash
# The delta builder on a release pair with three large patched images (64, 32 and 24 MiB), a
# 16 MiB whole image, a boot loader and a root file system of ~330 files: `dwo_fota_pack delta`
# of this tree against the same command of an earlier build (BASE_PACK), wall time and package
# size side by side, and each package rehearsed on a simulated device.
#
# The images are made from the host's own shared libraries (real machine code, as firmware
# images are), the new release's from the old one's with edits spread over the image.
#
# usage: bench/delta_bench.sh [BUILD_DIR]    (default: build)
# environment: BASE_PACK (the dwo_fota_pack to compare with; default: none, only this build),
#              DWO_BENCH_CACHE (default /tmp/dwo_fota_bench_cache), DWO_BENCH_RUNS (default 1)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
pack=$build/dwo_fota_pack
base=${BASE_PACK:-}
cache=${DWO_BENCH_CACHE:-/tmp/dwo_fota_bench_cache}/delta
runs=${DWO_BENCH_RUNS:-1}
[ -x "$pack" ] || { echo "delta_bench: build $pack first" >&2; exit 2; }
command -v python3 >/dev/null || { echo "delta_bench: python3 is needed" >&2; exit 2; }
mkdir -p "$cache"

if [ ! -e "$cache/ready-v2" ]; then
    rm -rf "$cache/old" "$cache/new"
    python3 - "$cache" <<'PY'
import os, random, sys, glob
out = sys.argv[1]
libs = sorted(p for p in glob.glob('/usr/lib/x86_64-linux-gnu/**/*.so*', recursive=True)
              if os.path.isfile(p) and not os.path.islink(p))
pool = bytearray()
for p in libs:
    with open(p, 'rb') as f:
        pool += f.read()
    if len(pool) > 160 << 20:
        break
rnd = random.Random(15)
def image(start, size):
    b = bytes(pool[start:start + size])
    return b + bytes(size - len(b))
def edit(b, seed):
    r = random.Random(seed)
    b = bytearray(b)
    for _ in range(max(3, len(b) >> 16)):  # a changed word every 64 KiB or so
        i = r.randrange(len(b) - 4)
        b[i:i + 4] = r.randbytes(4)
    for _ in range(len(b) >> 22):          # an inserted and a removed run every 4 MiB
        i = r.randrange(len(b) - 9000)
        b[i:i] = r.randbytes(r.randrange(100, 4000))
        j = r.randrange(len(b) - 9000)
        del b[j:j + r.randrange(100, 4000)]
    return bytes(b)
def put(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    os.chmod(path, mode)
MiB = 1 << 20
images = {'imagefs/ap_cpuap.bin': (0, 64 * MiB), 'imagefs/evb_cpuphy.bin': (64 * MiB, 32 * MiB),
          'imagefs/ap_recovery.bin': (96 * MiB, 24 * MiB), 'imagefs/nvrwall.bin': (120 * MiB, 16 * MiB),
          'uboot.bin': (136 * MiB, 400 * 1024)}
for k, (rel, (start, size)) in enumerate(sorted(images.items())):
    old = image(start, size)
    put(f'{out}/old/{rel}', old)
    put(f'{out}/new/{rel}', edit(old, k))
for r in ('old', 'new'):
    put(f'{out}/{r}/release.conf', b'uboot_partition_size = 0x80000\n')
    # The new release's version sorts after the old one's, or delta refuses it as a downgrade.
    v = 1 if r == 'old' else 2
    put(f'{out}/{r}/rootfs/etc_ro/dwo_version', f'dwo_version=BENCH_V{v}\n'.encode())
at = 140 * MiB
for i in range(330):
    size = rnd.randrange(200, 60000)
    data = bytes(pool[at:at + size]); at += size
    rel = f'rootfs/usr/lib/mod{i // 30}/file{i}.so'
    put(f'{out}/old/{rel}', data, 0o755)
    put(f'{out}/new/{rel}', edit(data, 1000 + i) if i % 3 == 0 else data, 0o755)
PY
    # The same pair with 160 hard links added, for the rehearsal.
    rm -rf "$cache/links-old" "$cache/links-new"
    cp -a "$cache/old" "$cache/links-old"
    cp -a "$cache/new" "$cache/links-new"
    python3 - "$cache" <<'PY'
import os, random, sys
out = sys.argv[1]
def edit(b, seed):
    r = random.Random(seed)
    b = bytearray(b)
    for _ in range(3):
        i = r.randrange(len(b) - 4)
        b[i:i + 4] = r.randbytes(4)
    return bytes(b)
# 160 hard links: each links a second name to one of the files; in the new release every fourth
# pair has one name changed and every eighth both, the rest stay linked.
for i in range(160):
    rel = f'rootfs/usr/lib/mod{i // 30}/file{i}.so'
    link = f'rootfs/usr/lib/links/link{i}.so'
    os.makedirs(f'{out}/links-old/rootfs/usr/lib/links', exist_ok=True)
    os.makedirs(f'{out}/links-new/rootfs/usr/lib/links', exist_ok=True)
    os.link(f'{out}/links-old/{rel}', f'{out}/links-old/{link}')
    if i % 8 == 0:
        with open(f'{out}/links-new/{link}', 'wb') as f:
            f.write(edit(open(f'{out}/links-old/{rel}', 'rb').read(), 5000 + i))
        os.chmod(f'{out}/links-new/{link}', 0o755)
    elif i % 4 == 0:
        with open(f'{out}/links-new/{link}', 'wb') as f:
            f.write(open(f'{out}/links-old/{rel}', 'rb').read())
        os.chmod(f'{out}/links-new/{link}', 0o755)
    else:
        os.link(f'{out}/links-new/{rel}', f'{out}/links-new/{link}')
PY
    touch "$cache/ready-v2"
fi

timed() { # LABEL PACK ARGS...: best wall time of $runs runs, in seconds
    local label=$1 tool=$2 best=
    shift 2
    for _ in $(seq "$runs"); do
        local t0 t1
        t0=$(date +%s.%N)
        "$tool" "$@" 2>"$cache/$label.err" >/dev/null
        t1=$(date +%s.%N)
        local t
        t=$(echo "$t1 - $t0" | bc)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

echo "delta_bench: $(nproc) cores; images: 64, 32, 24 MiB patched, 16 MiB gzip, 400 KiB boot loader"
new_t=$(timed new "$pack" delta --old "$cache/old" --new "$cache/new" -o "$cache/new.pkg" --quiet)
new_s=$(stat -c %s "$cache/new.pkg")
printf '%-28s %8.2f s %12d bytes\n' "this build (all cores)" "$new_t" "$new_s"
one_t=$(timed one "$pack" delta --old "$cache/old" --new "$cache/new" -o "$cache/one.pkg" --quiet \
    --jobs 1)
printf '%-28s %8.2f s %12d bytes\n' "this build, --jobs 1" "$one_t" "$(stat -c %s "$cache/one.pkg")"
if [ -n "$base" ]; then
    base_t=$(timed base "$base" delta --old "$cache/old" --new "$cache/new" --version BENCH_V1 \
        -o "$cache/base.pkg")
    base_s=$(stat -c %s "$cache/base.pkg")
    printf '%-28s %8.2f s %12d bytes\n' "base build" "$base_t" "$base_s"
    printf 'speed-up %.2fx, package size %+.3f%%\n' "$(echo "$base_t / $new_t" | bc -l)" \
        "$(echo "($new_s - $base_s) * 100 / $base_s" | bc -l)"
fi
echo "this build's package, rehearsed: $("$pack" rehearse "$cache/old" "$cache/new" "$cache/new.pkg" | tail -1)"

# The same releases with 160 hard links (a changed name in every fourth pair, both in every
# eighth): this build's package rehearsed, and the base build's (whose hard-linked names the
# agent before its rename-over could not apply).
"$pack" delta --old "$cache/links-old" --new "$cache/links-new" -o "$cache/links.pkg" --quiet \
    2>"$cache/links.err"
echo "with hard links: $(tail -1 "$cache/links.err")"
echo "  rehearsed: $("$pack" rehearse "$cache/links-old" "$cache/links-new" "$cache/links.pkg" |
    tail -1)"
if [ -n "$base" ]; then
    "$base" delta --old "$cache/links-old" --new "$cache/links-new" --version BENCH_V1 \
        -o "$cache/links-base.pkg" 2>/dev/null
    echo "  the base build's package rehearsed: $("$pack" rehearse "$cache/links-old" \
        "$cache/links-new" "$cache/links-base.pkg" | grep -E 'FAILED|DIFFERS rootfs' | cut -c1-160 |
        tr '\n' ' ')"
fi
