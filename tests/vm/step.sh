#!/bin/sh
# One step of the plan per boot: the agent with the command of line $idx of /road/plan.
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
    mirror:recovery) printf 'recovery rootfs\n' > $W/rootfs-info; set -- ;;
esac
t0=$(cut -d' ' -f1 /proc/uptime)
$AGENT "$@" > $d/stdout.txt 2> $d/stderr.txt &
echo $! > $S/agent
wait $!
rc=$?
echo "exit $rc after $(cut -d' ' -f1 /proc/uptime)s (started at ${t0}s)" > $d/rc.txt
keep $d
advance
touch $S/done-$boot
sync
reboot
