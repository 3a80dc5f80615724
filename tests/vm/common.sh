# Shared by step.sh and shutdown.sh.
AGENT=/usr/bin/dwo_fota_reco
W=/cache/dwo_fota
S=/road/state

# Keeps what the agent left after a step in the folder $1.
keep() {
    d=$1
    mkdir -p $d
    cat $W/update_status > $d/update_status 2>/dev/null
    cat $W/rootfs-info > $d/rootfs-info 2>/dev/null
    for f in log_qel log_qel_reco updateflag backup_info; do cp $W/$f $d/ 2>/dev/null; done
    ls -la $W > $d/work-dir.txt 2>&1
    dmesg | grep -iE 'mtd|nand|erase|bad|block2mtd|error|fail' | tail -n 30 > $d/dmesg.txt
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
        if [ "$(cat $W/update_status 2>/dev/null)" != 2 ] && [ -e $W/delta.package ] && [ $n -lt 6 ]; then
            sync
            return 0
        fi
    fi
    rm -f $S/runs
    echo $((idx + 1)) > $S/idx
    sync
}
