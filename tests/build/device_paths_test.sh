#!/bin/sh
# The device paths follow the build options: an agent configured with other paths reports them in
# --version and keeps its state files there.
#
#   device_paths_test.sh SOURCE_DIR SCRATCH_DIR DWO_FOTA_PACK [TOOLCHAIN_FILE]
set -eu
src=$1
scratch=$2
pack=$3
toolchain=${4:-}
rm -rf "$scratch"
mkdir -p "$scratch"
build=$scratch/build
cmake -S "$src" -B "$build" -DDWO_FOTA_TESTS=OFF \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE=$toolchain} \
    -DDWO_FOTA_WORK_DIR=/data/fota_work -DDWO_FOTA_IMAGE_FS=/mnt/images \
    -DDWO_FOTA_RECOVERY_DIR=/rescue -DDWO_FOTA_KEY_FILE=/etc/fota/maker.pem >"$scratch/cmake.log"
cmake --build "$build" -j 4 --target dwo_fota_reco dwo_fota_pack >"$scratch/build.log" 2>&1 ||
    { tail -30 "$scratch/build.log"; exit 1; }
agent=$build/dwo_fota_reco

fail() { echo "device_paths_test: $*" >&2; exit 1; }

version=$("$agent" --version)
for want in "work folder: /data/fota_work" "image file system: /mnt/images" \
    "recovery folder: /rescue" "key file: /etc/fota/maker.pem"; do
    printf '%s\n' "$version" | grep -qxF "$want" || fail "--version lacks '$want': $version"
done
"$agent" --help | grep -qF "check /data/fota_work/delta.package" ||
    fail "--help does not name the configured package path"

# The state files go to the configured work folder; nothing is made at the default paths.
root=$scratch/device
mkdir -p "$root"
DWO_FOTA_ROOT=$root "$agent" clear_update_flag >"$scratch/agent.out" 2>&1 ||
    fail "clear_update_flag failed: $(cat "$scratch/agent.out")"
[ "$(cat "$root/data/fota_work/update_status")" = 6 ] || fail "no update_status 6 in /data/fota_work"
[ -d "$root/mnt/images" ] && [ -d "$root/rescue" ] || fail "the configured mount points are missing"
for default in cache/dwo_fota mnt/imagefs recovery; do
    [ ! -e "$root/$default" ] || fail "/$default was made although the build names other paths"
done
grep -qxF 'remount -o remount, rw /mnt/images' "$root/platform.trace" ||
    fail "the image file system is not remounted at its configured path: $(cat "$root/platform.trace")"

# The package in the configured work folder passes verify; an unusable key at the configured key
# file makes the agent refuse it, naming that file.
mkdir -p "$root/etc_ro"
echo "dwo_version=R1" >"$root/etc_ro/dwo_version"
echo "new" >"$scratch/entry"
"$pack" create --version R1 --target-version R2 --manifest -o "$root/data/fota_work/delta.package" \
    "cpuap=$scratch/entry" >/dev/null
DWO_FOTA_ROOT=$root "$agent" verify >"$scratch/verify.out" 2>&1 || true
[ "$(cat "$root/data/fota_work/update_status")" = 0 ] ||
    fail "verify refused the package: $(tail -5 "$scratch/verify.out")"
mkdir -p "$root/etc/fota"
echo "not a key" >"$root/etc/fota/maker.pem"
DWO_FOTA_ROOT=$root "$agent" verify >"$scratch/verify.out" 2>&1 || true
[ "$(cat "$root/data/fota_work/update_status")" = 1 ] || fail "verify ignored the key file"
grep -qF '/etc/fota/maker.pem' "$scratch/verify.out" || fail "verify does not name the key file"
[ -e "$root/data/fota_work/delta.package.verifyFailed" ] ||
    fail "the refused package was not moved aside in the work folder"
# The host tool of the same build lays its simulated device out with the same paths: a whole
# rehearsal ends equal to the new release.
rel=$scratch/releases
mkdir -p "$rel/old/rootfs/etc_ro" "$rel/new/rootfs/etc_ro" "$rel/old/imagefs" "$rel/new/imagefs"
echo "dwo_version=R1" >"$rel/old/rootfs/etc_ro/dwo_version"
echo "dwo_version=R2" >"$rel/new/rootfs/etc_ro/dwo_version"
seq 1 5000 >"$rel/old/imagefs/ap_cpuap.bin"
seq 1 5000 | sed 's/^77$/seventy-seven/' >"$rel/new/imagefs/ap_cpuap.bin"
"$build/dwo_fota_pack" delta --old "$rel/old" --new "$rel/new" -o "$rel/delta.package" --quiet \
    2>"$scratch/delta.err" || fail "delta failed: $(cat "$scratch/delta.err")"
"$build/dwo_fota_pack" rehearse "$rel/old" "$rel/new" "$rel/delta.package" --keep "$scratch/dev" \
    >"$scratch/rehearse.out" 2>&1 || fail "rehearse failed: $(tail -15 "$scratch/rehearse.out")"
[ "$(cat "$scratch/dev/data/fota_work/update_status")" = 2 ] ||
    fail "the rehearsed device has no update_status 2 in /data/fota_work"
cmp -s "$scratch/dev/mnt/images/ap_cpuap.bin" "$rel/new/imagefs/ap_cpuap.bin" ||
    fail "the rehearsed device's /mnt/images/ap_cpuap.bin is not the new image"
echo "device_paths_test: the agent follows DWO_FOTA_WORK_DIR, DWO_FOTA_IMAGE_FS, DWO_FOTA_RECOVERY_DIR, DWO_FOTA_KEY_FILE"
rm -rf "$scratch"
