#!/bin/sh
# A whole system update on a built-in sample device.
#
#   scripts/demo.sh [DEVICE_DIR [BUILD_DIR]]     (defaults: ./sample-device, $BUILD_DIR or build)
#
# Writes two release folders, DWO_V1.0 and DWO_V2.0 (docs/release.md: a small root file system
# with /etc_ro/dwo_version, image files, the boot loader), lays out a simulated device holding
# DWO_V1.0 (flash partitions, image files, root file system, the maker's public key), builds the
# signed delta package with `dwo_fota_pack keygen` and `delta --sign`, then runs `verify` and `update_system` as the update scripts would, again
# after each simulated reboot until the update status is 2, and shows what changed and the final
# flags.
set -eu
cd "$(dirname "$0")/.."
dev=${1:-$PWD/sample-device}
build=${2:-${BUILD_DIR:-build}}
BUILD_DIR=$build ./scripts/setup.sh >/dev/null
case $dev in /*) ;; *) dev=$PWD/$dev ;; esac
case $build in /*) ;; *) build=$PWD/$build ;; esac
reco=$build/dwo_fota_reco
pack=$build/dwo_fota_pack
work=$dev.release  # the two releases and the package, as a release engineer would have them

rm -rf "$dev" "$work"
mkdir -p "$dev" "$work/old" "$work/new"
export DWO_FOTA_ROOT="$dev"

say() { printf '\n== %s\n' "$*"; }

# --- Release folders ---------------------------------------------------------------------------
# Text made of numbered lines: big enough to be worth patching, different between releases.
lines() { seq "$2" | sed "s/^/$1 /"; }

for r in old new; do
    mkdir -p "$work/$r/rootfs/usr/bin" "$work/$r/rootfs/etc" "$work/$r/rootfs/etc_ro" \
        "$work/$r/imagefs"
    printf 'uboot_partition_size = 0x40000\n' >"$work/$r/release.conf"
done
lines "cpuap DWO_V1.0 record" 20000 >"$work/old/imagefs/ap_cpuap.bin"
lines "cpuap DWO_V2.0 record" 20000 | sed '500,520d' >"$work/new/imagefs/ap_cpuap.bin"
lines "U-Boot 2019.04 line" 6000 >"$work/old/uboot.bin"
lines "U-Boot 2021.01 line" 6500 >"$work/new/uboot.bin"
lines "nv default" 3000 >"$work/old/imagefs/nvrwall.bin"
lines "nv calibrated" 3100 >"$work/new/imagefs/nvrwall.bin"
printf '#!/bin/sh\necho "hello from DWO_V1.0"\n' >"$work/old/rootfs/usr/bin/hello"
printf '#!/bin/sh\necho "hello from DWO_V2.0"\n' >"$work/new/rootfs/usr/bin/hello"
chmod 755 "$work/old/rootfs/usr/bin/hello" "$work/new/rootfs/usr/bin/hello"
printf 'dwo_version=DWO_V1.0\n' >"$work/old/rootfs/etc_ro/dwo_version"
printf 'dwo_version=DWO_V2.0\n' >"$work/new/rootfs/etc_ro/dwo_version"
printf 'debug=1\n' >"$work/old/rootfs/etc/debug.conf"
printf 'Welcome to the new release\n' >"$work/new/rootfs/etc/motd"

# --- The device, holding the old release ------------------------------------------------------
# Flash partitions as the simulated backend expects them (the layout of the tests' helper):
# a /proc/mtd line each, /dev/mtdN of the partition's size (contents, then erased 0xFF bytes) and
# its sysfs block entry.
mkdir -p "$dev/proc" "$dev/dev"
printf 'dev:    size   erasesize  name\n' >"$dev/proc/mtd"
mtd=0
add_partition() { # NAME SIZE [CONTENTS_FILE]
    printf 'mtd%d: %08x %08x "%s"\n' "$mtd" "$2" 131072 "$1" >>"$dev/proc/mtd"
    head -c $(($2)) /dev/zero | tr '\000' '\377' >"$dev/dev/mtd$mtd"
    if [ -n "${3:-}" ]; then
        dd if="$3" of="$dev/dev/mtd$mtd" conv=notrunc status=none
    fi
    mkdir -p "$dev/sys/class/block/mtdblock$mtd/device"
    echo "$1" >"$dev/sys/class/block/mtdblock$mtd/device/name"
    ln -s "mtd$mtd" "$dev/dev/mtdblock$mtd"
    mtd=$((mtd + 1))
}
lines "raw root file system block" 2000 >"$work/rootfs.raw"
add_partition rootfs 0x1400000 "$work/rootfs.raw"        # mtd0
add_partition rootfs-mirror 0x1400000                    # mtd1
add_partition uboot 0x40000 "$work/old/uboot.bin"        # mtd2
add_partition uboot-mirr 0x40000 "$work/old/uboot.bin"   # mtd3

mkdir -p "$dev/mnt/imagefs" "$dev/cache/dwo_fota"
cp -a "$work/old/rootfs/." "$dev/"
cp "$work/old/imagefs/ap_cpuap.bin" "$work/old/imagefs/nvrwall.bin" "$dev/mnt/imagefs/"

# --- The package: DWO_V1.0 -> DWO_V2.0 --------------------------------------------------------
# The maker's signing key; the device holds its public half in its firmware, so it accepts only
# packages signed with it.
say "Making the signing key with dwo_fota_pack keygen"
"$pack" keygen -o "$work/maker" | sed 's/^/  /'
mkdir -p "$dev/etc_ro"
cp "$work/maker.pub" "$dev/etc_ro/dwo_fota_pubkey.pem"

say "Building the signed package with dwo_fota_pack delta"
"$pack" delta --old "$work/old" --new "$work/new" --version DWO_V1.0 \
    --sign "$work/maker.key" -o "$work/delta.package" 2>&1 | sed 's/^/  /'
"$pack" list "$work/delta.package" --version DWO_V1.0 --key "$work/maker.pub" | sed 's/^/  /'
cp "$work/delta.package" "$dev/cache/dwo_fota/delta.package"

# --- The update, as the device's scripts run it -----------------------------------------------
trace_lines=0
run() { # COMMAND: runs the agent, shows its exit status and the platform actions it took
    "$reco" "$1" >"$work/$1.out" 2>"$work/$1.err" && rc=0 || rc=$?
    printf '   exit status %s, update status %s\n' "$rc" \
        "$(cat "$dev/cache/dwo_fota/update_status" 2>/dev/null || echo none)"
    actions=$(tail -n +$((trace_lines + 1)) "$dev/platform.trace" | grep -v '^remount' |
        tr '\n' ',' | sed 's/,$//; s/,/, /g')
    printf '   platform actions: %s\n' "${actions:-none}"
    trace_lines=$(wc -l <"$dev/platform.trace")
}

say "dwo_fota_reco verify"
run verify
grep -E 'package manifest ok|delta verify is' "$work/verify.out" | sed 's/^/   /'

n=1
while :; do
    say "dwo_fota_reco update_system (run $n)"
    run update_system
    grep -E '^(Read:|ready to reboot|echo recovert|update system is|system update|dwo_get_flag_from_flash:)' \
        "$work/update_system.out" | sed 's/^/   /'
    [ "$(cat "$dev/cache/dwo_fota/update_status")" = 2 ] && break
    n=$((n + 1))
    if [ "$n" -gt 5 ]; then
        echo "the update did not finish; see $work/update_system.out" >&2
        exit 1
    fi
    echo "   (the device reboots; the update scripts start update_system again)"
done

# --- What changed -----------------------------------------------------------------------------
say "What changed"
same() { cmp -s "$1" "$2" && echo "equals the new release" || echo "DIFFERS from the new release"; }
printf '   /etc_ro/dwo_version: %s\n' "$(cat "$dev/etc_ro/dwo_version")"
printf '   /usr/bin/hello says: %s\n' "$(sh "$dev/usr/bin/hello")"
printf '   /etc/motd: %s\n' "$(cat "$dev/etc/motd")"
printf '   /etc/debug.conf: %s\n' "$([ -e "$dev/etc/debug.conf" ] && echo present || echo removed)"
printf '   /mnt/imagefs/ap_cpuap.bin (cpuap, image patch): %s\n' \
    "$(same "$dev/mnt/imagefs/ap_cpuap.bin" "$work/new/imagefs/ap_cpuap.bin")"
printf '   /mnt/imagefs/nvrwall.bin (nvrw, whole image): %s\n' \
    "$(same "$dev/mnt/imagefs/nvrwall.bin" "$work/new/imagefs/nvrwall.bin")"
uboot_len=$(wc -c <"$work/new/uboot.bin")
head -c "$uboot_len" "$dev/dev/mtd2" >"$work/uboot.flash"
printf '   uboot partition (first %s bytes): %s\n' "$uboot_len" \
    "$(same "$work/uboot.flash" "$work/new/uboot.bin")"
cmp -s "$dev/dev/mtd0" "$dev/dev/mtd1" &&
    echo "   rootfs-mirror: a copy of rootfs taken before the update"

say "Final flags"
flag=$dev/cache/dwo_fota/updateflag
printf '   update_status: %s (2: update done)\n' "$(cat "$dev/cache/dwo_fota/update_status")"
printf '   partition bits (updateflag @32): %s\n' "$(od -An -tx4 -j32 -N4 "$flag" | tr -d ' ')"
printf '   boot-mode byte (updateflag @68): %s (0: NORMAL_SYSTEM)\n' \
    "$(od -An -tu1 -j68 -N1 "$flag" | tr -d ' ')"
printf '   boot loader name (updateflag @160): %s\n' "$(dd if="$flag" bs=1 skip=160 count=5 status=none)"
printf '   recovery request /mnt/imagefs/fotaflag: %s\n' \
    "$(od -An -tx1 -N13 "$dev/mnt/imagefs/fotaflag" | tr -s ' ' | sed 's/^ //') (cleared)"
printf '   package: %s\n' "$(ls "$dev/cache/dwo_fota/" | grep delta.package)"
echo
echo "Device: $dev   Releases, package and run outputs: $work"
