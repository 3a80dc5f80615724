#!/bin/sh
# A whole system update on a built-in sample device.
#
#   scripts/demo.sh [DEVICE_DIR [BUILD_DIR]]     (defaults: ./sample-device, $BUILD_DIR or build)
#
# Builds the agent and the host tool (only those), writes two release folders, DWO_V1.0 and
# DWO_V2.0 (docs/release.md: a small root file system with /etc_ro/dwo_version and the maker's
# public key, image files, the boot loader), makes a signing key and the signed delta package with
# `dwo_fota_pack keygen` and `delta --sign`, checks every entry on the host with `validate`, then
# `rehearse` lays out a simulated device holding DWO_V1.0 in DEVICE_DIR, runs `verify` and
# `update_system` as the update scripts would (docs/integrator.md), again after each simulated
# reboot until the update status is 2, and compares the device with DWO_V2.0. The device stays
# for a look; the demo shows what changed and the final flags.
set -eu
cd "$(dirname "$0")/.."
dev=${1:-$PWD/sample-device}
build=${2:-${BUILD_DIR:-build}}
echo "== Building dwo_fota_reco and dwo_fota_pack in $build"
BUILD_DIR=$build BUILD_TARGETS="dwo_fota_reco dwo_fota_pack" ./scripts/setup.sh 2>&1 |
    grep --line-buffered -E '^\[ *[0-9]+%\]|[Ee]rror|missing' | sed 's/^/  /'
case $dev in /*) ;; *) dev=$PWD/$dev ;; esac
case $build in /*) ;; *) build=$PWD/$build ;; esac
reco=$build/dwo_fota_reco
pack=$build/dwo_fota_pack
[ -x "$reco" ] && [ -x "$pack" ] || { echo "demo: the build failed" >&2; exit 1; }
work=$dev.release  # the two releases and the package, as a release engineer would have them

rm -rf "$dev" "$work"
mkdir -p "$work/old" "$work/new"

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

# The maker's signing key; both releases carry its public half in /etc_ro, so the device accepts
# only packages signed with it.
say "Making the signing key with dwo_fota_pack keygen"
"$pack" keygen -o "$work/maker" | sed 's/^/  /'
for r in old new; do cp "$work/maker.pub" "$work/$r/rootfs/etc_ro/dwo_fota_pubkey.pem"; done

# --- The package: DWO_V1.0 -> DWO_V2.0 --------------------------------------------------------
# The version it applies to and the one it installs come from the releases' etc_ro/dwo_version.
say "Building the signed package with dwo_fota_pack delta"
"$pack" delta --old "$work/old" --new "$work/new" --sign "$work/maker.key" \
    -o "$work/delta.package" 2>&1 | sed 's/^/  /'
"$pack" list "$work/delta.package" --version DWO_V1.0 --key "$work/maker.pub" | sed 's/^/  /'

say "Checking every entry on the host with dwo_fota_pack validate"
"$pack" validate "$work/old" "$work/new" "$work/delta.package" | sed 's/^/  /'

# --- The update, as the device's scripts run it -----------------------------------------------
say "Rehearsing the update on a simulated device with dwo_fota_pack rehearse"
"$pack" rehearse "$work/old" "$work/new" "$work/delta.package" --agent "$reco" --keep "$dev" |
    sed 's/^/  /'

# --- What changed -----------------------------------------------------------------------------
say "What changed on the device"
printf '   /etc_ro/dwo_version: %s\n' "$(cat "$dev/etc_ro/dwo_version")"
printf '   /usr/bin/hello says: %s\n' "$(sh "$dev/usr/bin/hello")"
printf '   /etc/motd: %s\n' "$(cat "$dev/etc/motd")"
printf '   /etc/debug.conf: %s\n' "$([ -e "$dev/etc/debug.conf" ] && echo present || echo removed)"
cmp -s "$dev/dev/mtd0" "$dev/dev/mtd1" &&
    echo "   rootfs-mirror: a copy of rootfs taken before the update"
printf '   platform actions: %s\n' "$(grep -v '^remount' "$dev/platform.trace" | tr '\n' ',' |
    sed 's/,$//; s/,/, /g')"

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
echo "Device: $dev (agent output: $dev/rehearse.log)   Releases and package: $work"
