#!/bin/sh
# The device build (paths as written, links resolved by the kernel) against links and FIFOs a
# download service left in the work folder and at the lock: run in a chroot that holds the
# static agent and no shell, so that its remount and reboot commands cannot run and nothing
# outside the folder is reachable. Skipped (with the reason) without root.
#
# verify, clear_update_flag and set_update_flag meet links at the log and a state file and FIFOs
# at the others and the package. The update commands (update_system, update_recoveryfs,
# update_recovery_kernel) get a package (made with PACK_TOOL) with a whole image, the recovery
# program and a recovery kernel patch, a status that asks for the update, a link at their log and
# at two state files and FIFOs at two more; they update the image files and the program (the
# chroot has no flash, /proc/mtd or shell, so partitions, the root file system and its mirror
# copy, remounts and the reboot itself are out of reach) and end after asking for the reboot.
#
#   device_planted_test.sh SOURCE_DIR SCRATCH_DIR [PACK_TOOL]
set -eu
src=$1
scratch=$2
pack=${3:-}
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
# fresh_root: an empty device tree in $root with the agent, its version file and a root-only file.
fresh_root() {
    rm -rf "$root"
    mkdir -p "$root/cache/dwo_fota" "$root/etc_ro" "$root/etc" "$root/mnt/imagefs" \
        "$root/dev/shm" "$root/recovery/bin" "$root/proc"
    chmod 0755 "$root" "$root/cache" "$root/cache/dwo_fota"
    chmod 1777 "$root/dev/shm"
    cp "$build/dwo_fota_reco" "$root/dwo_fota_reco"
    echo "dwo_version=DWO_V1.0" >"$root/etc_ro/dwo_version"
    printf '%s\n' "$secret" >"$root/etc/shadow"
    chmod 0600 "$root/etc/shadow"
}
for command in verify clear_update_flag set_update_flag; do
    fresh_root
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

[ -n "$pack" ] || { echo "device_planted_test: no PACK_TOOL given: the update commands are not run"; exit 0; }
if ! unshare -m sh -c 'mount -t proc proc "$1" && umount "$1"' sh "$root/proc" 2>/dev/null; then
    echo "device_planted_test: the update commands are not run: no mount namespace here"
    exit 0
fi

# Runs the agent in the chroot with a command until it ends, or until it waits for a reboot after
# "reboot..." (as it does after asking for the mirror copy): then it is stopped. Prints "ended
# RC" or "awaits the reboot"; "waits" when it neither ended nor rebooted within 60 s. The
# update commands read the package they pinned through /proc/self/fd: the chroot gets a /proc of
# its own, mounted in a mount namespace of the run's own (the host's mounts are not touched; the
# chroot has no /dev nodes and no /sys, so no flash is reachable through it).
run_agent() {
    out=$scratch/$1.out
    unshare -m sh -c 'mount -t proc proc "$1/proc" && exec chroot "$1" /dwo_fota_reco "$2"' \
        sh "$root" "$1" >"$out" 2>&1 &
    pid=$!
    tenths=0
    while [ "$tenths" -lt 600 ]; do
        if ! kill -0 "$pid" 2>/dev/null; then
            rc=0
            wait "$pid" || rc=$?
            echo "ended $rc"
            return
        fi
        if grep -qx 'reboot\.\.\.' "$out" 2>/dev/null && [ "$tenths" -ge 40 ]; then
            # The agent sleeps 2 s before the reboot command, then awaits the kernel.
            sleep 3
            if kill -0 "$pid" 2>/dev/null; then
                kill "$pid" 2>/dev/null || true
                wait "$pid" 2>/dev/null || true
                echo "awaits the reboot"
                return
            fi
        fi
        sleep 0.1
        tenths=$((tenths + 1))
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "waits"
}

data=$scratch/data
rm -rf "$data"
mkdir -p "$data"
head -c 30000 /dev/urandom >"$data/nvrw.old"
head -c 30000 /dev/urandom >"$data/nvrw.new"
gzip -9n <"$data/nvrw.new" >"$data/nvrw.gz"
head -c 20000 /dev/urandom >"$data/program.old"
head -c 20000 /dev/urandom >"$data/program.new"
head -c 40000 /dev/urandom >"$data/kernel.old"
{ head -c 20000 "$data/kernel.old"; head -c 5000 /dev/urandom; tail -c 15000 "$data/kernel.old"; } \
    >"$data/kernel.new"
"$pack" diff "$data/kernel.old" "$data/kernel.new" "$data/kernel.patch" --quiet
"$pack" create --version DWO_V1.0 -o "$data/delta.package" \
    "nvrw=$data/nvrw.gz,image_size=30000" "recovery=$data/program.new" \
    "recovery-kernel=$data/kernel.patch,image_size=40000" >/dev/null

for command in update_system update_recoveryfs update_recovery_kernel; do
    fresh_root
    cp "$data/nvrw.old" "$root/mnt/imagefs/nvrwall.bin"
    cp "$data/kernel.old" "$root/mnt/imagefs/ap_recovery.bin"
    cp "$data/program.old" "$root/recovery/bin/dwo_fota_reco"
    w=$root/cache/dwo_fota
    cp "$data/delta.package" "$w/delta.package"
    chmod 0644 "$w/delta.package"
    printf 7 >"$w/update_status"
    # The log of the command a link to a root-only file (the log is opened before anything
    # else), links at two state files, FIFOs at two more, a link at the lock.
    case $command in
        update_system) log=log_qel ;;
        *) log=log_qel_reco ;;
    esac
    ln -s /etc/shadow "$w/$log"
    ln -s /etc/shadow "$w/backup_info"
    ln -s /etc/shadow "$w/progress"
    for fifo in updateflag rootfs-info; do
        mkfifo "$w/$fifo"
    done
    ln -s /etc/shadow "$root/cache/dwo_fota.lock"
    how=$(run_agent "$command")
    [ "$how" != waits ] || fail "$command waited on a FIFO: $(tail -5 "$scratch/$command.out")"
    [ "$(cat "$root/etc/shadow")" = "$secret" ] ||
        fail "$command wrote through a link: /etc/shadow now holds $(head -c 80 "$root/etc/shadow")"
    [ -f "$root/cache/dwo_fota.lock" ] && [ ! -L "$root/cache/dwo_fota.lock" ] ||
        fail "$command left the lock a link"
    for name in updateflag rootfs-info $log backup_info progress; do
        if [ -e "$w/$name" ] && [ ! -L "$w/$name" ] && [ ! -p "$w/$name" ]; then
            [ -f "$w/$name" ] || fail "$command: $name is neither the plant nor a regular file"
        fi
    done
    grep -q "was not written by the agent" "$scratch/$command.out" ||
        fail "$command named no planted file: $(tail -5 "$scratch/$command.out")"
    # What the command wrote, past the plants.
    case $command in
        update_system) want=$data/nvrw.new got=$root/mnt/imagefs/nvrwall.bin ;;
        update_recoveryfs) want=$data/program.new got=$root/recovery/bin/dwo_fota_reco ;;
        update_recovery_kernel) want=$data/kernel.new got=$root/mnt/imagefs/ap_recovery.bin ;;
    esac
    cmp -s "$want" "$got" ||
        fail "$command did not write ${got#"$root"}: $(tail -8 "$scratch/$command.out")"
    echo "device_planted_test: $command: $how, status $(cat "$w/update_status" 2>/dev/null)," \
        "${got#"$root"} written, nothing written through a link, no wait"
done
