# Shared by step.sh and shutdown.sh.
AGENT=/usr/bin/dwo_fota_reco
W=/cache/dwo_fota
S=/road/state

uptime_s() { cut -d' ' -f1 /proc/uptime; }

# A file that can be opened. busybox's own test -e stats it, which a 32-bit busybox cannot do
# for a file dated after January 2038.
present() { head -c 1 "$1" > /dev/null 2>&1; }

# The MTD character device of a named partition.
mtd_of() { sed -n "s/^\(mtd[0-9]*\): .* \"$1\"\$/\1/p" /proc/mtd; }

# True when the flash lives in RAM (nandsim, ramflash) and is saved to /road/flash at shutdown.
flash_in_ram() { grep -qE 'vm\.flash=nand|vm\.nor=ramflash' /proc/cmdline; }

# The bench's own work folder, image file system and version folder over the device's, so that
# a bench step leaves the update road's files alone.
bench_mounts() {
    if [ ! -e /cache/bench.here ]; then
        mount --bind /road/bench/cache /cache &&
            mount --bind /road/bench/imagefs /mnt/imagefs &&
            mount --bind /road/bench/etc_ro /etc_ro
    fi
}

# Keeps what the agent left after a step in the folder $1.
keep() {
    d=$1
    mkdir -p $d
    cat $W/update_status > $d/update_status 2>/dev/null
    cat $W/rootfs-info > $d/rootfs-info 2>/dev/null
    for f in log_qel log_qel_reco updateflag backup_info; do cp $W/$f $d/ 2>/dev/null; done
    ls -la $W > $d/work-dir.txt 2>&1
    dmesg | grep -iE 'mtd|nand|erase|bad|block2mtd|ramflash|error|fail' | tail -n 30 > $d/dmesg.txt
    sync
}

# Moves on in the plan once per step: update_system is run again (one run per boot) until it
# records status 2 or its package is gone, at most six times.
advance() {
    mkdir $S/advanced-$(cat $S/boot) 2>/dev/null || return 0
    idx=$(cat $S/idx)
    cmd=$(sed -n "${idx}p" /road/plan)
    if [ "$cmd" = update_system ]; then
        n=$(($(cat $S/runs 2>/dev/null || echo 0) + 1))
        echo $n > $S/runs
        if [ "$(cat $W/update_status 2>/dev/null)" != 2 ] && present $W/delta.package && [ $n -lt 6 ]; then
            sync
            return 0
        fi
    fi
    rm -f $S/runs
    echo $((idx + 1)) > $S/idx
    sync
}
