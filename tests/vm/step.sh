#!/bin/sh
# One step of the plan per boot: the agent with the command of line $idx of /road/plan, run by
# peakrss (peak RSS and exit status in rss.txt, seconds in seconds.txt). Bench steps work on the
# bench's own files: bench:update_system verifies the bench package, then runs update_system on
# it; bench:apply runs the agent's patch applier alone (dwo_fota_pack apply) and bench:bspatch
# bspatch on the same patch and old image.
. /road/bin/common.sh
boot=$(cat $S/boot)
idx=$(cat $S/idx)
cmd=$(sed -n "${idx}p" /road/plan)
if [ -z "$cmd" ]; then
    echo "VM-ROAD-DONE after $((boot - 1)) boots"
    touch $S/done-$boot
    sync
    poweroff
    exit 0
fi
d=/road/out/$(printf 'B%02d' $boot)-$(echo $cmd | tr ':' '-')
mkdir -p $d
echo $d > $S/dir
echo "vm: boot $boot step $idx: $cmd"
set -- $cmd
case $cmd in
    mirror:backup) printf 'backup rootfs\n' > $W/rootfs-info; set -- ;;
    mirror:recovery)
        # The state a cut in the middle of rootfs leaves: the request, the update requested
        # (status 7) and the driver's backup record of rootfs claiming the mirror (name, 0xFF
        # filler, status 0). A request without its update in progress is set aside unserved.
        printf 'recovery rootfs\n' > $W/rootfs-info
        printf '7' > $W/update_status
        { printf 'rootfs\000'; head -c 133 /dev/zero | tr '\000' '\377'; head -c 4 /dev/zero; } \
            > $W/backup_info
        set -- ;;
    bench:*)
        bench_mounts || echo "vm: bench mounts failed"
        set -- ${cmd#bench:}
        ;;
esac
case $cmd in
    bench:update_system) $AGENT verify > $d/verify.txt 2>&1 ;;
esac
t0=$(uptime_s)
echo $t0 > $d/t0
case $cmd in
    bench:bspatch) set -- /usr/bin/bspatch /road/bench/old.bin /road/bench/bspatch-out.bin /road/bench/cpuap.patch ;;
    bench:apply) set -- /usr/bin/dwo_fota_pack apply /road/bench/old.bin /road/bench/apply-out.bin /road/bench/cpuap.patch ;;
    *) set -- $AGENT "$@" ;;
esac
/road/bin/peakrss $S/agent $d/rss.txt "$@" > $d/stdout.txt 2> $d/stderr.txt &
wait $!
rc=$?
t1=$(uptime_s)
echo "exit $rc after ${t1}s (started at ${t0}s)" > $d/rc.txt
echo "$t0 $t1" | awk '{ printf "%.2f\n", $2 - $1 }' > $d/seconds.txt
keep $d
advance
touch $S/done-$boot
sync
reboot
