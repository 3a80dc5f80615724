#!/bin/sh
# busybox init's shutdown action. An agent that asked for the reboot itself is still waiting for
# it: the step is recorded here, with its peak RSS so far (VmHWM) and its time until now. Flash
# that lives in RAM (nandsim, ramflash) is saved for the next boot.
. /road/bin/common.sh
boot=$(cat $S/boot)
agent_alive() { [ -e $S/agent ] && kill -0 "$(cat $S/agent)" 2>/dev/null; }
i=0
while [ ! -e $S/done-$boot ] && ! agent_alive && [ $i -lt 40 ]; do sleep 0.5; i=$((i + 1)); done
if [ ! -e $S/done-$boot ] && [ -e $S/dir ]; then
    t1=$(uptime_s)
    d=$(cat $S/dir)
    hwm=$(sed -n 's/^VmHWM:[^0-9]*\([0-9]*\) kB.*/\1/p' /proc/$(cat $S/agent 2>/dev/null)/status 2>/dev/null)
    echo "rebooted by the agent (still running at shutdown, ${t1}s)" > $d/rc.txt
    if [ -n "$hwm" ]; then
        echo "rebooted, peak RSS $hwm KiB" > $d/rss.txt
    else
        # Already ended (a zombie has no VmHWM): peakrss is about to write its figure.
        i=0
        while [ ! -s $d/rss.txt ] && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
        [ -s $d/rss.txt ] || echo "rebooted, peak RSS ? KiB" > $d/rss.txt
    fi
    echo "$(cat $d/t0 2>/dev/null || echo $t1) $t1" | awk '{ printf "%.2f\n", $2 - $1 }' > $d/seconds.txt
    keep $d
    advance
    touch $S/done-$boot
fi
if flash_in_ram; then
    while read -r name rest; do
        /road/bin/mtdtool save /dev/$(mtd_of $name) /road/flash/$name.img
    done < /road/layout
fi
sync
mount -o remount,ro /cache
mount -o remount,ro /road
sync
