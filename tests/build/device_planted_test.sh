#!/bin/sh
# The device build (paths as written, links resolved by the kernel) against links and FIFOs a
# download service left in the work folder and at the lock: run in a chroot that holds the
# static agent and no shell, so that its remount and reboot commands cannot run and nothing
# outside the folder is reachable. Skipped (with the reason) without root.
#
#   device_planted_test.sh SOURCE_DIR SCRATCH_DIR
set -eu
src=$1
scratch=$2
fail() { echo "device_planted_test: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
    echo "device_planted_test: skipped: chroot needs root"
    exit 0
fi
rm -rf "$scratch"
mkdir -p "$scratch"
build=$scratch/build
cmake -S "$src" -B "$build" -DDWO_FOTA_DEVICE=ON -DDWO_FOTA_TESTS=OFF -DDWO_FOTA_STATIC_AGENT=ON \
    -DCMAKE_BUILD_TYPE=Release >"$scratch/cmake.log"
cmake --build "$build" -j 4 --target dwo_fota_reco >"$scratch/build.log" 2>&1 ||
    { tail -30 "$scratch/build.log"; exit 1; }

root=$scratch/root
secret='root:$6$secret:19000:0:99999:7:::'
for command in verify clear_update_flag set_update_flag; do
    rm -rf "$root"
    mkdir -p "$root/cache/dwo_fota" "$root/etc_ro" "$root/etc" "$root/mnt/imagefs" \
        "$root/dev/shm" "$root/recovery/bin" "$root/proc"
    chmod 0755 "$root" "$root/cache" "$root/cache/dwo_fota"
    chmod 1777 "$root/dev/shm"
    cp "$build/dwo_fota_reco" "$root/dwo_fota_reco"
    echo "dwo_version=DWO_V1.0" >"$root/etc_ro/dwo_version"
    printf '%s\n' "$secret" >"$root/etc/shadow"
    chmod 0600 "$root/etc/shadow"
    w=$root/cache/dwo_fota
    # Links to a root-only file at the log and a state file; FIFOs at the others and the
    # package; a link at the lock.
    ln -s /etc/shadow "$w/log_qel"
    ln -s /etc/shadow "$w/backup_info"
    for fifo in update_status updateflag rootfs-info delta.package; do
        mkfifo "$w/$fifo"
    done
    ln -s /etc/shadow "$root/cache/dwo_fota.lock"
    rc=0
    timeout 60 chroot "$root" /dwo_fota_reco "$command" >"$scratch/$command.out" 2>&1 || rc=$?
    [ "$rc" -ne 124 ] || fail "$command waited on a FIFO: $(tail -5 "$scratch/$command.out")"
    [ "$(cat "$root/etc/shadow")" = "$secret" ] ||
        fail "$command wrote through a link: /etc/shadow now holds $(head -c 80 "$root/etc/shadow")"
    [ -f "$root/cache/dwo_fota.lock" ] && [ ! -L "$root/cache/dwo_fota.lock" ] ||
        fail "$command left the lock a link"
    for name in update_status updateflag rootfs-info log_qel backup_info; do
        if [ -e "$w/$name" ] && [ ! -L "$w/$name" ] && [ ! -p "$w/$name" ]; then
            [ -f "$w/$name" ] || fail "$command: $name is neither the plant nor a regular file"
        fi
    done
    echo "device_planted_test: $command: exit $rc, nothing written through a link, no wait"
done
