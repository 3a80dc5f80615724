#!/bin/bash
# VM test: the device build (-DDWO_FOTA_DEVICE=ON, static) on Debian's Linux 6.1 kernel in
# qemu-system-x86_64 (TCG), with MTD partitions named like the device's and a real reboot between
# the update commands. Layouts, side by side:
#   nor     block2mtd on virtio disks, 128 KiB erase blocks
#   nor64k  block2mtd, 64 KiB erase blocks, boot-loader partitions of 192 KiB
#   nand    nandsim, 2 KiB pages, 128 KiB erase blocks
#   nandbad nand with a bad erase block in uboot and one in rootfs-mirror
# Modules load in the order the kernel's modules.dep gives. Each layout runs the update road
# (verify, update_recoveryfs, update_system until done, a mirror restore) and compares every
# partition and file with what the release says.
#
#   scripts/vm-test.sh [LAYOUT...]      (default: all four)
#
# DWO_VM_WORK: work folder (default build-vm in the checkout). Exit status 0 when every check of
# every layout passed; a machine that cannot run the test (no x86-64, no root to install the
# packages, no kernel package) is skipped with a message and exit status 0.
set -eu
cd "$(dirname "$0")/.."
SRC=$(pwd)
WORK=${DWO_VM_WORK:-$SRC/build-vm}
LAYOUTS=${*:-nor nor64k nand nandbad}
T0=$(date +%s)
say() { printf '[vm-test %4ss] %s\n' $(($(date +%s) - T0)) "$*"; }
skip() { echo "vm-test: SKIPPED: $*"; exit 0; }

[ "$(uname -m)" = x86_64 ] || skip "needs an x86-64 host (this is $(uname -m))"

# --- Packages and kernel ---------------------------------------------------------------------------
pkgs="qemu-system-x86 busybox-static cpio kmod e2fsprogs gcc make libc6-dev libbz2-dev zlib1g-dev cmake g++ libdivsufsort-dev libssl-dev libdecaf-dev"
KVER=
for h in /usr/src/linux-headers-6.1.0-*-amd64; do [ -d "$h" ] && KVER=${h#/usr/src/linux-headers-}; done
if [ -z "$KVER" ]; then
    KVER=$(apt-cache search --names-only '^linux-headers-6\.1\.0-[0-9]+-amd64$' 2>/dev/null |
        sed 's/^linux-headers-\([^ ]*\) .*/\1/' | sort -V | tail -n 1)
fi
[ -n "$KVER" ] || skip "no Debian linux-headers-6.1.0-*-amd64 package known to apt"
pkgs="$pkgs linux-headers-$KVER"
. ./scripts/lib/packages.sh
# shellcheck disable=SC2086
need_packages vm-test $pkgs || skip "the Debian packages it needs are missing"
mkdir -p "$WORK"
K=$WORK/kernel
if [ ! -e "$K/x/boot/vmlinuz-$KVER" ]; then
    rm -rf "$K"; mkdir -p "$K"
    (cd "$K" && apt-get -o APT::Sandbox::User=root download -q "linux-image-$KVER-unsigned" > /dev/null && dpkg-deb -x linux-image-*.deb x) ||
        skip "cannot download linux-image-$KVER-unsigned"
fi
VMLINUZ=$K/x/boot/vmlinuz-$KVER
MODS=$K/x/lib/modules/$KVER/kernel
say "kernel $KVER"

# --- Builds ----------------------------------------------------------------------------------------
JOBS=8
cmake -S "$SRC" -B "$WORK/device" -DDWO_FOTA_DEVICE=ON -DDWO_FOTA_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
    -DDWO_FOTA_STATIC_AGENT=ON > "$WORK/device-cmake.log"
cmake --build "$WORK/device" -j $JOBS --target dwo_fota_reco > "$WORK/device-build.log" 2>&1 ||
    { tail -n 30 "$WORK/device-build.log" >&2; exit 1; }
cmake -S "$SRC" -B "$WORK/host" -DDWO_FOTA_TESTS=OFF > "$WORK/host-cmake.log"
cmake --build "$WORK/host" -j $JOBS --target dwo_fota_pack > "$WORK/host-build.log"
AGENT=$WORK/device/dwo_fota_reco
PACK=$WORK/host/dwo_fota_pack
file -L "$AGENT" 2>/dev/null | grep -q 'statically linked' || ldd "$AGENT" 2>&1 | grep -q 'not a dynamic' ||
    { echo "vm-test: $AGENT is not statically linked" >&2; exit 1; }
gcc -O2 -static -o "$WORK/mtdtool" "$SRC/tests/vm/mtdtool.c"
rm -rf "$WORK/mtdnames"; cp -r "$SRC/tests/vm/mtdnames" "$WORK/mtdnames"
make -s -C "/usr/src/linux-headers-$KVER" M="$WORK/mtdnames" modules > "$WORK/mtdnames.log" 2>&1 ||
    { cat "$WORK/mtdnames.log" >&2; exit 1; }
say "device build, host tool, mtdtool and mtdnames.ko ready"

# --- Releases, packages and the expected partitions ------------------------------------------------
R=$WORK/release
rm -rf "$R"; mkdir -p "$R"
text() { seq "$2" | sed "s/^/$1 /"; }  # PREFIX LINES: numbered text lines
ff() { head -c $(($1)) /dev/zero | tr '\000' '\377'; }
image() { ff $2 > "$1"; [ -z "${3:-}" ] || dd if="$3" of="$1" conv=notrunc status=none; }  # OUT SIZE [DATA]
for r in old new; do
    mkdir -p $R/$r/rootfs/usr/bin $R/$r/rootfs/usr/lib $R/$r/rootfs/etc $R/$r/rootfs/etc_ro \
        $R/$r/imagefs $R/$r/recovery/bin
done
text "application image 1.0 record" 20000 > $R/old/imagefs/ap_cpuap.bin
text "application image 2.0 record" 20000 | sed '700,730d' > $R/new/imagefs/ap_cpuap.bin
text "recovery kernel A block" 15000 > $R/old/imagefs/ap_recovery.bin
text "recovery kernel B block" 15000 | sed '20,60d' > $R/new/imagefs/ap_recovery.bin
text "nv default" 3000 > $R/old/imagefs/nvrwall.bin
text "nv calibrated" 3100 > $R/new/imagefs/nvrwall.bin
# Old boot loader inside the first erase block; the new one spans three 64 KiB blocks and ends
# inside a 2 KiB page.
text "boot loader 2019 line" 6000 | head -c 100000 > $R/old/uboot.bin
text "boot loader 2021 line" 9000 | head -c 150001 > $R/new/uboot.bin
text "boot loader 2016 line" 6000 | head -c 90000 > $R/older-uboot.bin
printf '#!/bin/sh\necho old recovery program\n' > $R/old/recovery/bin/dwo_fota_reco
cp "$AGENT" $R/new/recovery/bin/dwo_fota_reco
printf '#!/bin/sh\necho "hello from DWO_V1.0"\n' > $R/old/rootfs/usr/bin/hello
printf '#!/bin/sh\necho "hello from DWO_V2.0"\n' > $R/new/rootfs/usr/bin/hello
chmod 755 $R/*/recovery/bin/dwo_fota_reco $R/*/rootfs/usr/bin/hello
text "library symbol v1" 12000 > $R/old/rootfs/usr/lib/libdemo.so
text "library symbol v1" 12000 | sed '4000,4010s/v1/v2/' > $R/new/rootfs/usr/lib/libdemo.so
printf 'dwo_version=DWO_V1.0\n' > $R/old/rootfs/etc_ro/dwo_version
printf 'dwo_version=DWO_V2.0\n' > $R/new/rootfs/etc_ro/dwo_version
printf 'debug=1\n' > $R/old/rootfs/etc/debug.conf
printf 'Welcome to the new release\n' > $R/new/rootfs/etc/motd
mkdir -p $R/new/rootfs/www && printf '<h1>DWO_V2.0</h1>\n' > $R/new/rootfs/www/index.html
for ub in 0x40000 0x30000; do
    for r in old new; do printf 'uboot_partition_size = %s\n' $ub > $R/$r/release.conf; done
    "$PACK" delta --old $R/old --new $R/new --version DWO_V1.0 -o $R/delta-$ub.package > $R/pack-$ub.log 2>&1 ||
        { cat $R/pack-$ub.log >&2; exit 1; }
done
E=$R/expected; mkdir -p $E
# The raw root file system partition: 16 MiB of data in 24 MiB, so that a copy of the whole
# partition fits a mirror with a bad block.
yes "raw root file system block" | head -c $((0x1000000)) > $E/rootfs.data
image $E/rootfs.img 0x1800000 $E/rootfs.data
yes "stale mirror contents" | head -c $((0x1800000)) > $E/rootfs-mirror.img
text "nvro region" 60000 | head -c $((0x100000)) > $E/nvro.img
image $E/fotaflag.img 0x20000
for ub in 0x40000 0x30000; do
    image $E/uboot-$ub.img $ub $R/old/uboot.bin
    image $E/uboot-mirr-$ub.img $ub $R/older-uboot.bin
    image $E/uboot-new-$ub.img $ub $R/new/uboot.bin
done
say "releases and packages ready"

# Modules in load order: each one after those it depends on, every module once (from
# modules.dep). Arguments: the kernel's modules folder, then module paths below kernel/.
mod_order() { # MODULES-DIR MODULE...
    local dir=$1; shift
    awk -v want="$*" '
        { m = $1; sub(":$", "", m); deps[m] = ""; for (i = 2; i <= NF; i++) deps[m] = deps[m] " " $i }
        function visit(m,    n, d, i) {
            if (m in seen) return
            seen[m] = 1
            if (!(m in deps)) { print "vm-test: no module " m " in modules.dep" > "/dev/stderr"; bad = 1; return }
            n = split(deps[m], d, " ")
            for (i = 1; i <= n; i++) visit(d[i])
            print m
        }
        END { n = split(want, w, " "); for (i = 1; i <= n; i++) visit("kernel/" w[i]); exit bad }
    ' "$dir/modules.dep" | sed 's|^kernel/||'
    return "${PIPESTATUS[0]}"
}

# --- initramfs -------------------------------------------------------------------------------------
I=$WORK/initramfs; rm -rf $I; mkdir -p $I/bin $I/proc $I/sys $I/dev $I/lib/modules/kernel/extra
cp /bin/busybox $I/bin/busybox
cp "$SRC/tests/vm/init" $I/init; chmod 755 $I/init
# Load order from the kernel's own dependency table (depmod of the unpacked package), so that a
# kernel update that moves a symbol between modules cannot break the boot.
depmod -b "$K/x" "$KVER"
base=$(mod_order "$K/x/lib/modules/$KVER" drivers/virtio/virtio_pci.ko drivers/block/virtio_blk.ko \
    crypto/crc32c_generic.ko fs/ext4/ext4.ko drivers/mtd/mtdblock.ko) || exit 1
nand=$(mod_order "$K/x/lib/modules/$KVER" drivers/mtd/nand/raw/nand.ko) || exit 1
nand=$(echo "$nand" | grep -vxF "$base")
for m in $base $nand drivers/mtd/devices/block2mtd.ko drivers/mtd/nand/raw/nandsim.ko; do
    mkdir -p $I/lib/modules/kernel/$(dirname $m); cp $MODS/$m $I/lib/modules/kernel/$m
done
echo $base > $I/lib/modules/base.list
echo $nand > $I/lib/modules/nand.list
cp $WORK/mtdnames/mtdnames.ko $I/lib/modules/kernel/extra/
(cd $I && find . | cpio -H newc -o --quiet | gzip -1) > $WORK/initrd.gz

PARTS="rootfs rootfs-mirror uboot uboot-mirr fotaflag nvro"

# --- One layout ------------------------------------------------------------------------------------
run_layout() { # LAYOUT
    local L=$1 V=$WORK/run/$1
    rm -rf $V; mkdir -p $V/disks $V/console
    local flash=nor es=0x20000 ub=0x40000 bad= plan
    case $L in
        nor) plan="verify update_recoveryfs update_system mirror:recovery" ;;
        nor64k) es=0x10000 ub=0x30000; plan="verify update_system mirror:recovery" ;;
        nand) flash=nand; plan="verify update_recoveryfs update_system mirror:recovery" ;;
        # Chip blocks 202 (block 10 of rootfs-mirror) and 385 (block 1 of uboot).
        nandbad) flash=nand bad=202,385; plan="verify update_system mirror:recovery" ;;
    esac
    # The device's root file system: busybox, the agent, the old release's files.
    local S=$V/root; mkdir -p $S/bin $S/sbin $S/usr/bin $S/etc
    cp /bin/busybox $S/bin/
    for a in $(/bin/busybox --list); do [ -e $S/bin/$a ] || ln -s busybox $S/bin/$a; done
    for a in init reboot poweroff; do ln -sf ../bin/busybox $S/sbin/$a; done
    cp "$SRC/tests/vm/inittab" $S/etc/inittab
    cp -a $R/old/rootfs/. $S/
    mkdir -p $S/proc $S/sys $S/dev $S/tmp $S/road $S/mnt/imagefs $S/cache $S/recovery/bin
    cp -a $R/old/recovery/bin/dwo_fota_reco $S/recovery/bin/
    cp "$AGENT" $S/usr/bin/dwo_fota_reco
    mke2fs -q -t ext4 -d $S $V/disks/root.img 96M
    mkdir -p $V/imagefs; cp $R/old/imagefs/* $V/imagefs/
    mke2fs -q -t ext4 -d $V/imagefs $V/disks/imagefs.img 16M
    mkdir -p $V/cache/dwo_fota; cp $R/delta-$ub.package $V/cache/dwo_fota/delta.package
    mke2fs -q -t ext4 -d $V/cache $V/disks/cache.img 64M
    # The road disk: the step scripts, the plan, state, results, NAND contents between boots.
    local D=$V/road; mkdir -p $D/bin $D/state $D/out $D/nand
    cp "$SRC"/tests/vm/{rcS,step.sh,shutdown.sh,common.sh} $WORK/mtdtool $D/bin/
    chmod 755 $D/bin/*
    echo 1 > $D/state/idx
    printf '%s\n' $plan > $D/plan
    local p src drives= d
    # vda..vdd: root, imagefs, cache, road; then one disk per NOR partition.
    for d in root imagefs cache road; do
        drives="$drives -drive file=$V/disks/$d.img,format=raw,if=virtio"
    done
    for p in $PARTS; do
        case $p in uboot) src=$E/uboot-$ub.img ;; uboot-mirr) src=$E/uboot-mirr-$ub.img ;; *) src=$E/$p.img ;; esac
        cp $src $V/initial-$p.img
    done
    if [ $flash = nand ]; then
        printf '%s\n' "rootfs 0x0 0x1800000" "rootfs-mirror 0x1800000 0x1800000" "uboot 0x3000000 0x40000" \
            "uboot-mirr 0x3040000 0x40000" "fotaflag 0x3080000 0x20000" "nvro 0x30A0000 0x100000" > $D/layout
        for p in $PARTS; do cp $V/initial-$p.img $D/nand/$p.img; done
    else
        : > $D/layout
        for p in $PARTS; do
            echo "$p $es" >> $D/layout
            cp $V/initial-$p.img $V/disks/flash-$p.img
            drives="$drives -drive file=$V/disks/flash-$p.img,format=raw,if=virtio"
        done
    fi
    mke2fs -q -t ext4 -d $D $V/disks/road.img 256M
    local append="console=ttyS0 quiet panic=-1 vm.flash=$flash${bad:+ vm.bad=$bad}"
    local t=$(date +%s) boot=1
    while [ $boot -le 16 ]; do
        local c=$V/console/$(printf 'B%02d' $boot).log
        timeout 600 qemu-system-x86_64 -accel tcg -cpu max -m 1024 -smp 1 -display none -serial stdio \
            -monitor none -no-reboot -kernel $VMLINUZ -initrd $WORK/initrd.gz -append "$append" \
            $drives < /dev/null > $c 2>&1 || echo "qemu exit status $?" >> $c
        grep -aq VM-ROAD-DONE $c && break
        boot=$((boot + 1))
    done
    echo $(($(date +%s) - t)) > $V/seconds
    echo $boot > $V/boots
    # Results out of the disks.
    mkdir -p $V/final
    debugfs -R "rdump /out $V" $V/disks/road.img 2> /dev/null
    if [ $flash = nand ]; then
        for p in $PARTS; do debugfs -R "dump /nand/$p.img $V/final/$p.img" $V/disks/road.img 2> /dev/null; done
    else
        for p in $PARTS; do cp $V/disks/flash-$p.img $V/final/$p.img; done
    fi
    local f
    for f in /usr/bin/hello /etc/motd /etc/debug.conf /etc_ro/dwo_version /usr/lib/libdemo.so \
        /www/index.html /recovery/bin/dwo_fota_reco; do
        debugfs -R "dump $f $V/final/root$(echo $f | tr / _)" $V/disks/root.img 2> /dev/null || true
    done
    for f in ap_cpuap.bin ap_recovery.bin nvrwall.bin; do
        debugfs -R "dump /$f $V/final/imagefs_$f" $V/disks/imagefs.img 2> /dev/null || true
    done
    debugfs -R "rdump /dwo_fota $V/final" $V/disks/cache.img 2> /dev/null || true
    check_layout $L $V $ub $es $bad > $V/checks.txt 2>&1 || true
}

# --- Checks ----------------------------------------------------------------------------------------
same() { # WHAT FILE EXPECTED
    if [ ! -e "$2" ]; then echo "FAIL $1: $2 is missing"
    elif [ ! -s "$3" ]; then echo "FAIL $1: nothing to compare with ($3 is empty)"
    elif cmp -s "$2" "$3"; then echo "ok   $1"
    else echo "FAIL $1: $(cmp "$2" "$3" 2>&1 | head -n 1)"; fi
}
# The bytes of the good erase blocks of a partition image, in order.
good_data() { # IMAGE ERASESIZE BAD-BLOCKS(comma list, may be empty)
    local bs=$(($2)) b
    local n=$(($(stat -c %s "$1") / bs))
    for b in $(seq 0 $((n - 1))); do
        case ",$3," in *,$b,*) continue ;; esac
        dd if="$1" bs=$bs skip=$b count=1 status=none
    done
}
found() { # WHAT PATTERN FILE...
    local what=$1 pat=$2; shift 2
    if grep -qsF -- "$pat" "$@"; then echo "ok   $what"; else echo "FAIL $what: no \"$pat\" in $*"; fi
}
check_layout() { # LAYOUT DIR UBOOT-SIZE ERASESIZE CHIP-BAD-BLOCKS
    local L=$1 V=$2 ub=$3 es=$4 F=$2/final
    local us=$(ls -d $V/out/B*-update_system 2> /dev/null | tail -n 1)
    grep -aq VM-ROAD-DONE $V/console/*.log && echo "ok   the road ends ($(cat $V/boots) boots)" ||
        echo "FAIL the road did not end"
    same "nvro untouched" $F/nvro.img $V/initial-nvro.img
    same "rootfs after the mirror restore = rootfs before the update" $F/rootfs.img $V/initial-rootfs.img
    if [ "$L" = nandbad ]; then
        same "uboot with a bad block = the old boot loader, not erased" $F/uboot.img $V/initial-uboot.img
        found "uboot refused, in log_qel" "dwo_fota_update_uboot : device /dev/mtd3 has 1 bad erase block(s), the first at 0x20000: uboot is not erased, update refused" $us/log_qel
        found "the update reports the entry as failed" "image uboot update error" $us/log_qel
        found "the mirror copy passes over the bad block" "skip bad block at 0x140000 of device /dev/mtd2" $V/out/B*/stdout.txt
        # 191 good blocks of 128 KiB: block 10 holds nothing of the copy.
        good_data $F/rootfs-mirror.img $es "10" > $V/mirror.data
        head -c $((191 * 0x20000)) $V/initial-rootfs.img > $V/rootfs.head
        same "rootfs-mirror good blocks = rootfs (the bad block passed over)" $V/mirror.data $V/rootfs.head
        same "/mnt/imagefs/ap_cpuap.bin (before uboot in the list)" $F/imagefs_ap_cpuap.bin $R/new/imagefs/ap_cpuap.bin
        same "/mnt/imagefs/ap_recovery.bin (after uboot: old)" $F/imagefs_ap_recovery.bin $R/old/imagefs/ap_recovery.bin
    else
        same "uboot = new boot loader + 0xFF" $F/uboot.img $E/uboot-new-$ub.img
        same "uboot-mirr = old boot loader + 0xFF (refreshed before the write)" $F/uboot-mirr.img $E/uboot-$ub.img
        same "rootfs-mirror = rootfs" $F/rootfs-mirror.img $V/initial-rootfs.img
        same "/mnt/imagefs/ap_cpuap.bin" $F/imagefs_ap_cpuap.bin $R/new/imagefs/ap_cpuap.bin
        same "/mnt/imagefs/ap_recovery.bin" $F/imagefs_ap_recovery.bin $R/new/imagefs/ap_recovery.bin
        [ "$(cat $us/update_status 2> /dev/null)" = 2 ] && echo "ok   update_status 2" ||
            echo "FAIL update_status is '$(cat $us/update_status 2> /dev/null)'"
        if [ "$L" != nor64k ]; then
            same "/recovery/bin/dwo_fota_reco" $F/root_recovery_bin_dwo_fota_reco $R/new/recovery/bin/dwo_fota_reco
        fi
    fi
    same "/mnt/imagefs/nvrwall.bin" $F/imagefs_nvrwall.bin $R/new/imagefs/nvrwall.bin
    same "/usr/bin/hello" $F/root_usr_bin_hello $R/new/rootfs/usr/bin/hello
    same "/usr/lib/libdemo.so" $F/root_usr_lib_libdemo.so $R/new/rootfs/usr/lib/libdemo.so
    same "/etc_ro/dwo_version" $F/root_etc_ro_dwo_version $R/new/rootfs/etc_ro/dwo_version
    same "/etc/motd" $F/root_etc_motd $R/new/rootfs/etc/motd
    same "/www/index.html" $F/root_www_index.html $R/new/rootfs/www/index.html
    [ -e $F/root_etc_debug.conf ] && echo "FAIL /etc/debug.conf still there" || echo "ok   /etc/debug.conf removed"
    found "the mirror restore answers" "recovery success" $F/dwo_fota/rootfs-info
}

say "booting: $LAYOUTS (side by side; the console logs are in $WORK/run/<layout>/console)"
pids=
for l in $LAYOUTS; do run_layout $l > $WORK/run-$l.log 2>&1 & pids="$pids $!"; done
for p in $pids; do wait $p || true; done
status=0
for l in $LAYOUTS; do
    V=$WORK/run/$l
    echo "--- $l: $(cat $V/seconds 2> /dev/null || echo '?') s, $(cat $V/boots 2> /dev/null || echo '?') boots"
    if [ -s $V/checks.txt ]; then cat $V/checks.txt; else echo "FAIL no checks ran"; cat $WORK/run-$l.log; fi
    if ! [ -s $V/checks.txt ] || grep -q '^FAIL' $V/checks.txt; then status=1; fi
done
say "done (kernel $KVER): $([ $status = 0 ] && echo 'all checks passed' || echo 'some checks FAILED')"
exit $status
