#!/bin/sh
# busybox init's shutdown action. An agent that asked for the reboot itself is still waiting for
# it: the step is recorded here. NAND contents are saved for the next boot.
. /road/bin/common.sh
boot=$(cat $S/boot)
agent_alive() { [ -e $S/agent ] && kill -0 "$(cat $S/agent)" 2>/dev/null; }
i=0
while [ ! -e $S/done-$boot ] && ! agent_alive && [ $i -lt 40 ]; do sleep 0.5; i=$((i + 1)); done
if [ ! -e $S/done-$boot ] && [ -e $S/dir ]; then
    d=$(cat $S/dir)
    echo "rebooted by the agent (still running at shutdown)" > $d/rc.txt
    keep $d
    advance
    touch $S/done-$boot
fi
if grep -q vm.flash=nand /proc/cmdline; then
    n=1
    while read -r name start len; do
        /road/bin/mtdtool save /dev/mtd$n /road/nand/$name.img
        n=$((n + 1))
    done < /road/layout
fi
sync
mount -o remount,ro /cache
mount -o remount,ro /road
sync
