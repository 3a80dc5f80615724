# The update road on a real kernel, shared by the VM tests (bash; sourced):
#   scripts/vm-test.sh      x86-64, qemu-system-x86_64
#   scripts/vm-arm-test.sh  32-bit ARM, qemu-system-arm
# The same releases, signed packages, layouts, plan, road scripts (tests/vm/) and checks for both;
# the caller brings the kernel, the builds and the machine.
#
# The caller sets, before vm_run_all:
#   SRC WORK T0 VM_NAME     checkout, work folder, start time, name in the messages
#   KVER MODDIR VMLINUZ     kernel version, its unpacked modules folder (lib/modules/KVER), image
#   AGENT PACK              the static device agent (guest architecture), the host's package tool
#   BUSYBOX                 a static busybox of the guest architecture
#   VM_CC                   C compiler for static guest programs (mtdtool, peakrss)
#   VM_NOR                  block2mtd (one virtio disk per partition) or ramflash (in RAM, saved
#                           to the road disk at every shutdown)
#   VM_CONSOLE              the kernel's serial console (ttyS0, ttyAMA0)
#   VM_BOOT_FLAG            syscall, or command (the agent was built with
#                           DWO_FOTA_BOOT_FLAG_CALL=command:/road/bin/bootflag: checked)
#   VM_FUTURE               optional, YYYYMMDDHHMMSS: the files of the device that only the agent
#                           itself handles get this modification time (after 2038: 32-bit time)
#   VM_BENCH                optional, a layout whose plan ends with the bench steps: a 20 MiB
#                           image patch applied by update_system, by the agent's applier alone
#                           (dwo_fota_pack apply) and by bspatch (VM_BENCH_ROOT: a folder holding
#                           usr/bin/bspatch, usr/bin/dwo_fota_pack and the libraries they load)
#   vm_qemu APPEND LOG DRIVE-ARGUMENTS...   boots the initramfs $WORK/initrd.gz once
# and calls vm_guest_tools, vm_modules, vm_releases and vm_initramfs first.

vm_say() { printf '[%s %4ss] %s\n' "$VM_NAME" $(($(date +%s) - T0)) "$*"; }
# A machine that cannot run the test skips it, with the reason; CI on an x86-64 machine with KVM
# can, so there the same reason fails the run instead of hiding a broken test.
vm_skip() {
    if [ -n "${CI:-}" ] && [ "${CI:-}" != false ] && [ -c /dev/kvm ] && [ "$(uname -m)" = x86_64 ]; then
        echo "$VM_NAME: FAILED: $* (CI on a machine with KVM must run it)"
        exit 1
    fi
    echo "$VM_NAME: SKIPPED: $*"
    exit 0
}

# Sets PACK: DWO_VM_PACK when given (a host build's dwo_fota_pack, e.g. the suite's), else the
# host tool built in $WORK/host.
vm_host_pack() {
    if [ -n "${DWO_VM_PACK:-}" ]; then
        case $DWO_VM_PACK in /*) PACK=$DWO_VM_PACK ;; *) PACK=$SRC/$DWO_VM_PACK ;; esac
        [ -x "$PACK" ] || { echo "$VM_NAME: DWO_VM_PACK=$PACK is not a program" >&2; exit 1; }
        return
    fi
    cmake -S "$SRC" -B "$WORK/host" -DDWO_FOTA_TESTS=OFF > "$WORK/host-cmake.log"
    cmake --build "$WORK/host" -j "$(nproc)" --target dwo_fota_pack > "$WORK/host-build.log"
    PACK=$WORK/host/dwo_fota_pack
}

PARTS="rootfs rootfs-mirror uboot uboot-mirr fotaflag nvro"

# --- Guest helpers and modules ---------------------------------------------------------------------
vm_guest_tools() {
    $VM_CC -O2 -static -o "$WORK/mtdtool" "$SRC/tests/vm/mtdtool.c"
    $VM_CC -O2 -static -o "$WORK/peakrss" "$SRC/tests/vm/peakrss.c"
}

# Builds the project's kernel modules of tests/vm (mtdnames, ramflash) against HEADERS.
vm_modules() { # HEADERS MAKE-ARGUMENTS... -- MODULE...
    local h=$1 args=() m
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
    shift
    for m in "$@"; do
        rm -rf "$WORK/$m"; cp -r "$SRC/tests/vm/$m" "$WORK/$m"
        make -s -C "$h" M="$WORK/$m" "${args[@]}" modules > "$WORK/$m.log" 2>&1 ||
            { cat "$WORK/$m.log" >&2; return 1; }
    done
}

# Modules in load order: each one after those it depends on, every module once (from
# modules.dep); a module built into the kernel (modules.builtin) is left out. Arguments: the
# kernel's modules folder, then module paths below kernel/.
vm_mod_order() { # MODULES-DIR MODULE...
    local dir=$1; shift
    awk -v want="$*" '
        FILENAME ~ /modules\.builtin$/ { builtin[$1] = 1; next }
        { m = $1; sub(":$", "", m); deps[m] = ""; for (i = 2; i <= NF; i++) deps[m] = deps[m] " " $i }
        function visit(m,    n, d, i) {
            if (m in seen) return
            seen[m] = 1
            if (m in builtin) return
            if (!(m in deps)) { print "vm: no module " m " in modules.dep" > "/dev/stderr"; bad = 1; return }
            n = split(deps[m], d, " ")
            for (i = 1; i <= n; i++) visit(d[i])
            print m
        }
        END { n = split(want, w, " "); for (i = 1; i <= n; i++) visit("kernel/" w[i]); exit bad }
    ' "$dir/modules.builtin" "$dir/modules.dep" | sed 's|^kernel/||'
    return "${PIPESTATUS[0]}"
}

# --- Releases, packages and the expected partitions ------------------------------------------------
text() { seq "$2" | sed "s/^/$1 /"; }  # PREFIX LINES: numbered text lines
ff() { head -c $(($1)) /dev/zero | tr '\000' '\377'; }
image() { ff $2 > "$1"; [ -z "${3:-}" ] || dd if="$3" of="$1" conv=notrunc status=none; }  # OUT SIZE [DATA]
# Pseudo-random bytes from a seed text: reproducible data that does not compress.
prand() { openssl enc -aes-128-ctr -pass pass:"$1" -nosalt -pbkdf2 < /dev/zero 2> /dev/null | head -c $(($2)); }

vm_releases() {
    R=$WORK/release
    rm -rf "$R"; mkdir -p "$R"
    local r ub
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
    # Old boot loader inside the first erase block; the new one spans three 64 KiB blocks and
    # ends inside a 2 KiB page.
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
    # A changed gzip file (gzip -9n, as Debian compresses its documentation): a deflate record,
    # rebuilt byte for byte on the device.
    mkdir -p $R/old/rootfs/usr/share/doc/demo $R/new/rootfs/usr/share/doc/demo
    text "demo changelog entry" 4000 | gzip -9n > $R/old/rootfs/usr/share/doc/demo/changelog.gz
    text "demo changelog entry" 4000 | sed '2000,2040s/entry/note/' | gzip -9n \
        > $R/new/rootfs/usr/share/doc/demo/changelog.gz
    vm_rootfs_fidelity
    # Signed packages: the device holds the maker's public key and accepts nothing else.
    "$PACK" keygen -o $R/maker > /dev/null
    for r in old new; do cp $R/maker.pub $R/$r/rootfs/etc_ro/dwo_fota_pubkey.pem; done
    for ub in 0x40000 0x30000; do
        for r in old new; do printf 'uboot_partition_size = %s\n' $ub > $R/$r/release.conf; done
        "$PACK" delta --old $R/old --new $R/new --sign $R/maker.key -o $R/delta-$ub.package \
            > $R/pack-$ub.log 2>&1 || { cat $R/pack-$ub.log >&2; return 1; }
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
    if [ -n "${VM_BENCH:-}" ]; then
        # The bench: a 20 MiB application image (12 MiB of text records, 8 MiB that does not
        # compress), its next release (records edited and 100 lines dropped; 40 KiB inserted
        # into the rest), a signed package with only that patch.
        local B=$R/bench
        mkdir -p $B/old/imagefs $B/new/imagefs
        seq 1 3000000 | sed 's/$/ application image record/' | head -c $((12 << 20)) > $B/text.old
        sed '0~997s/record/RECORD v2/; 5000,5100d' $B/text.old > $B/text.new
        prand old $((8 << 20)) > $B/rand.old
        { head -c 3000000 $B/rand.old; prand insert 40000; tail -c +3000001 $B/rand.old; } |
            head -c $((8 << 20)) > $B/rand.new
        cat $B/text.old $B/rand.old > $B/old/imagefs/ap_cpuap.bin
        cat $B/text.new $B/rand.new > $B/new/imagefs/ap_cpuap.bin
        rm -f $B/text.* $B/rand.*
        "$PACK" delta --old $B/old --new $B/new --version BENCH_V1 --target-version BENCH_V2 \
            --sign $R/maker.key -o $B/delta.package > $B/pack.log 2>&1 || { cat $B/pack.log >&2; return 1; }
        rm -rf $B/entries; "$PACK" extract $B/delta.package $B/entries > /dev/null
        [ -s $B/entries/cpuap ] || { echo "$VM_NAME: no cpuap patch in the bench package" >&2; return 1; }
    fi
}

# What a real release changes in its root file system beyond file contents: applet links added,
# re-pointed and removed, a library's link chain moved to a new version, files and folders of
# several owners, an owner change, set-user-ID and set-group-ID programs, a folder that loses its
# set-group-ID bit, programs with a file capability (one new, one kept while its content
# changes), and a file that the device reaches through a link of its own (/etc/through.conf ->
# /data/through.conf, made by vm_run_layout): the record writes the link's target. Both
# releases name the record capabilities, so delta writes link, owner and attribute records.
vm_rootfs_fidelity() {
    local o=$R/old/rootfs n=$R/new/rootfs r
    for r in $o $n; do
        mkdir -p $r/opt/bb $r/usr/lib $r/usr/sbin $r/var/spool $r/etc
        # The record capabilities only: the images keep the first patch format on this road.
        printf 'links\nxattrs\ndeflate\n' > $r/etc_ro/dwo_fota_features
        printf 'busybox 1\n' > $r/opt/bb/busybox
        printf 'through, old\n' > $r/etc/through.conf
        printf 'service settings\n' > $r/etc/svc.conf
        chmod 755 $r/opt/bb/busybox
    done
    printf 'hl_busybox 2\n' > $n/opt/bb/hl_busybox; chmod 755 $n/opt/bb/hl_busybox
    ln -s busybox $o/opt/bb/sh; ln -s hl_busybox $n/opt/bb/sh        # re-pointed
    ln -s busybox $o/opt/bb/ls; ln -s busybox $n/opt/bb/ls           # unchanged
    ln -s hl_busybox $n/opt/bb/cat                                   # added
    ln -s busybox $o/opt/bb/gone                                     # removed
    printf 'foo 1.0\n' > $o/usr/lib/libfoo.so.1.0
    ln -s libfoo.so.1.0 $o/usr/lib/libfoo.so.1; ln -s libfoo.so.1 $o/usr/lib/libfoo.so
    printf 'foo 2.0\n' > $n/usr/lib/libfoo.so.2.0
    ln -s libfoo.so.2.0 $n/usr/lib/libfoo.so.2; ln -s libfoo.so.2 $n/usr/lib/libfoo.so
    printf 'through, new\n' > $n/etc/through.conf
    chown 1000:1001 $n/etc/svc.conf                                   # an owner change alone
    mkdir -p $n/srv/www; printf 'served\n' > $n/srv/www/index.html    # new, of a service user
    ln -s index.html $n/srv/www/default.html
    chown -h 33:33 $n/srv/www $n/srv/www/index.html $n/srv/www/default.html
    chown 0:50 $o/var/spool $n/var/spool; chmod 2775 $o/var/spool; chmod 0775 $n/var/spool
    printf '#!/bin/sh\necho su\n' > $n/usr/sbin/su; chmod 4755 $n/usr/sbin/su
    printf '#!/bin/sh\necho wall 1\n' > $o/usr/sbin/wall; chmod 755 $o/usr/sbin/wall
    printf '#!/bin/sh\necho wall 2\n' > $n/usr/sbin/wall; chown 0:5 $n/usr/sbin/wall
    chmod 2755 $n/usr/sbin/wall
    printf '#!/bin/sh\necho httpd\n' > $n/usr/sbin/httpd; chmod 755 $n/usr/sbin/httpd
    setcap cap_net_bind_service+ep $n/usr/sbin/httpd
    printf '#!/bin/sh\necho pinger 1\n' > $o/usr/sbin/pinger
    printf '#!/bin/sh\necho pinger 2, changed\n' > $n/usr/sbin/pinger
    chmod 755 $o/usr/sbin/pinger $n/usr/sbin/pinger
    setcap cap_net_raw+ep $o/usr/sbin/pinger; setcap cap_net_raw+ep $n/usr/sbin/pinger
}

# Type, mode, owner, size (not of folders), link target and extended attributes of each path of
# LIST in an ext4 image, one line each, as debugfs reads them; file contents by digest.
vm_fs_facts() { # IMAGE LIST
    sed 's|.*|stat "&"|' "$2" > "$2.cmd"
    DEBUGFS_PAGER=__none__ debugfs -f "$2.cmd" "$1" 2>&1 | awk '
        /^debugfs: stat / { if (p != "") print p, f; p = $3; gsub(/"/, "", p); f = ""; t = ""; next }
        /Type:/ { for (i = 1; i < NF; i++) { if ($i == "Type:") t = $(i + 1); if ($i == "Mode:") f = f " " t " " $(i + 1) } }
        /^User:/ { f = f " " $2 ":" $4; if (t != "directory") f = f " size " $NF }
        /^Fast link dest:/ { f = f " -> " $4 }
        /^  [^ ]+ \([0-9]+\) = / { f = f " [" $0 "]" }
        /not found/ { f = f " missing" }
        END { if (p != "") print p, f }'
    local path
    while read -r path; do
        if [ "$(DEBUGFS_PAGER=__none__ debugfs -R "stat \"$path\"" "$1" 2> /dev/null | grep -c 'Type: regular')" = 1 ]; then
            echo "$path content $(debugfs -R "cat \"$path\"" "$1" 2> /dev/null | md5sum | cut -c1-32)"
        fi
    done < "$2"
}

# The modules every layout loads ($base) and those only the nand layouts add ($nand), in load
# order, from the kernel's modules folder.
vm_layout_modules() { # MODULES-DIR
    base=$(vm_mod_order "$1" drivers/virtio/virtio_pci.ko drivers/block/virtio_blk.ko \
        crypto/crc32c_generic.ko fs/ext4/ext4.ko drivers/mtd/mtdblock.ko) || return 1
    nand=$(vm_mod_order "$1" drivers/mtd/nand/raw/nand.ko) || return 1
    nand=$(echo "$nand" | grep -vxF "$base" || true)
}

# --- initramfs -------------------------------------------------------------------------------------
# BASE and NAND: module paths below kernel/ in load order; MORE: modules only copied (loaded by
# name by /init: block2mtd, nandsim); EXTRA: the project's own .ko files.
vm_initramfs() { # "BASE" "NAND" "MORE" "EXTRA"
    local I=$WORK/initramfs m
    rm -rf $I; mkdir -p $I/bin $I/proc $I/sys $I/dev $I/lib/modules/kernel/extra
    cp "$BUSYBOX" $I/bin/busybox
    cp "$SRC/tests/vm/init" $I/init; chmod 755 $I/init
    for m in $1 $2 $3; do
        mkdir -p $I/lib/modules/kernel/$(dirname $m); cp $MODDIR/kernel/$m $I/lib/modules/kernel/$m
    done
    echo $1 > $I/lib/modules/base.list
    echo $2 > $I/lib/modules/nand.list
    for m in $4; do cp "$m" $I/lib/modules/kernel/extra/; done
    (cd $I && find . | cpio -H newc -o --quiet | gzip -1) > $WORK/initrd.gz
}

# --- One layout ------------------------------------------------------------------------------------
# Sets the modification time VM_FUTURE on every name in the file system image that the list
# file names (debugfs writes ext4's extra epoch bits; mke2fs -d would store such a time as 1903).
date_in_image() { # IMAGE LIST
    sed "s|^\(.*\)\$|sif \"\1\" mtime $VM_FUTURE|" "$2" > "$2.cmd"
    debugfs -w -f "$2.cmd" "$1" > "$2.log" 2>&1
}

vm_run_layout() { # LAYOUT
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
    [ "$L" != "${VM_BENCH:-}" ] || plan="$plan bench:update_system bench:apply bench:bspatch"
    # The device's root file system: busybox, the agent, the old release's files.
    local S=$V/root a; mkdir -p $S/bin $S/sbin $S/usr/bin $S/etc
    cp "$BUSYBOX" $S/bin/busybox
    for a in $(/bin/busybox --list); do [ -e $S/bin/$a ] || ln -s busybox $S/bin/$a; done
    for a in init reboot poweroff; do ln -sf ../bin/busybox $S/sbin/$a; done
    cp "$SRC/tests/vm/inittab" $S/etc/inittab
    cp -a $R/old/rootfs/. $S/
    # A file the device keeps elsewhere and reaches through a link of its own.
    mkdir -p $S/data; mv $S/etc/through.conf $S/data/through.conf; ln -s /data/through.conf $S/etc/through.conf
    mkdir -p $S/proc $S/sys $S/dev $S/tmp $S/road $S/mnt/imagefs $S/cache $S/recovery/bin
    cp -a $R/old/recovery/bin/dwo_fota_reco $S/recovery/bin/
    cp "$AGENT" $S/usr/bin/dwo_fota_reco
    [ "$L" != "${VM_BENCH:-}" ] || cp -a "$VM_BENCH_ROOT"/. $S/
    mke2fs -q -t ext4 -I 256 -d $S $V/disks/root.img 96M
    mkdir -p $V/imagefs; cp $R/old/imagefs/* $V/imagefs/
    mke2fs -q -t ext4 -I 256 -d $V/imagefs $V/disks/imagefs.img 16M
    mkdir -p $V/cache/dwo_fota; cp $R/delta-$ub.package $V/cache/dwo_fota/delta.package
    mke2fs -q -t ext4 -I 256 -d $V/cache $V/disks/cache.img 64M
    if [ -n "${VM_FUTURE:-}" ]; then
        # After 2038: every name the agent handles itself (re-pointed links, owners and
        # attributes among them). Left with today's date: the root folder, the files that the
        # release changes, removes or turns into links, the links it removes or turns into files,
        # the folders it removes or gives another mode, and the folders it adds a folder to,
        # which busybox's cp, rm, chmod and mkdir -p handle (a 32-bit busybox cannot stat them
        # after 2038; see docs/integrator.md).
        (cd $R/new/rootfs && find . -mindepth 1 -type d | sed 's|^\.||' | while read -r f; do
            [ -d "$R/old/rootfs$f" ] || dirname "$f"
        done) | sort -u > $V/added-folder-parents.list
        (cd $S && find . -mindepth 1 | sed 's|^\.||' | while read -r f; do
            o=$R/old/rootfs$f n=$R/new/rootfs$f
            if [ -L "$o" ]; then
                [ -L "$n" ] || continue
            elif [ -f "$o" ]; then
                if [ -L "$n" ] || ! cmp -s "$o" "$n"; then continue; fi
            elif [ -d "$o" ]; then
                if [ -L "$n" ] || [ ! -d "$n" ] || [ "$(stat -c %a "$o")" != "$(stat -c %a "$n")" ] ||
                    grep -qxF -- "$f" $V/added-folder-parents.list; then continue; fi
            fi
            echo "$f"
        done) > $V/future-root.list
        (cd $V/imagefs && find . -mindepth 1 | sed 's|^\.||') > $V/future-imagefs.list
        printf '%s\n' /dwo_fota /dwo_fota/delta.package > $V/future-cache.list
        date_in_image $V/disks/root.img $V/future-root.list
        date_in_image $V/disks/imagefs.img $V/future-imagefs.list
        date_in_image $V/disks/cache.img $V/future-cache.list
    fi
    # The road disk: the step scripts, the plan, state, results, flash contents between boots.
    local D=$V/road; mkdir -p $D/bin $D/state $D/out $D/flash
    cp "$SRC"/tests/vm/{rcS,step.sh,shutdown.sh,common.sh,bootflag} $WORK/mtdtool $WORK/peakrss $D/bin/
    chmod 755 $D/bin/*
    echo 1 > $D/state/idx
    printf '%s\n' $plan > $D/plan
    local road_size=256M
    if [ "$L" = "${VM_BENCH:-}" ]; then
        mkdir -p $D/bench/cache/dwo_fota $D/bench/imagefs $D/bench/etc_ro
        : > $D/bench/cache/bench.here
        cp $R/bench/delta.package $D/bench/cache/dwo_fota/
        cp $R/bench/old/imagefs/ap_cpuap.bin $D/bench/imagefs/
        cp $R/bench/old/imagefs/ap_cpuap.bin $D/bench/old.bin
        cp $R/bench/entries/cpuap $D/bench/cpuap.patch
        printf 'dwo_version=BENCH_V1\n' > $D/bench/etc_ro/dwo_version
        cp $R/maker.pub $D/bench/etc_ro/dwo_fota_pubkey.pem
        road_size=512M
    fi
    local p src drives= d
    # vda..vdd: root, imagefs, cache, road; then one disk per block2mtd partition.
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
        for p in $PARTS; do cp $V/initial-$p.img $D/flash/$p.img; done
    else
        : > $D/layout
        for p in $PARTS; do
            echo "$p $es $(stat -c %s $V/initial-$p.img)" >> $D/layout
            if [ "$VM_NOR" = ramflash ]; then
                cp $V/initial-$p.img $D/flash/$p.img
            else
                cp $V/initial-$p.img $V/disks/flash-$p.img
                drives="$drives -drive file=$V/disks/flash-$p.img,format=raw,if=virtio"
            fi
        done
    fi
    mke2fs -q -t ext4 -d $D $V/disks/road.img $road_size
    local append="console=$VM_CONSOLE quiet panic=-1 vm.flash=$flash vm.nor=$VM_NOR${bad:+ vm.bad=$bad}"
    local t=$(date +%s) boot=1
    while [ $boot -le 20 ]; do
        local c=$V/console/$(printf 'B%02d' $boot).log
        # shellcheck disable=SC2086
        vm_qemu "$append" $c $drives
        grep -aq VM-ROAD-DONE $c && break
        boot=$((boot + 1))
    done
    echo $(($(date +%s) - t)) > $V/seconds
    echo $boot > $V/boots
    # Results out of the disks.
    mkdir -p $V/final
    debugfs -R "rdump /out $V" $V/disks/road.img 2> /dev/null
    if [ $flash = nand ] || [ "$VM_NOR" = ramflash ]; then
        for p in $PARTS; do debugfs -R "dump /flash/$p.img $V/final/$p.img" $V/disks/road.img 2> /dev/null; done
    else
        for p in $PARTS; do cp $V/disks/flash-$p.img $V/final/$p.img; done
    fi
    local f
    for f in /usr/bin/hello /etc/motd /etc/debug.conf /etc_ro/dwo_version /usr/lib/libdemo.so \
        /www/index.html /recovery/bin/dwo_fota_reco /usr/share/doc/demo/changelog.gz; do
        debugfs -R "dump $f $V/final/root$(echo $f | tr / _)" $V/disks/root.img 2> /dev/null || true
    done
    debugfs -R "stat /etc_ro/dwo_fota_pubkey.pem" $V/disks/root.img > $V/final/pubkey.stat 2> /dev/null || true
    # Every path of the new release's root file system (those the device makes a link of its own
    # aside), on the device and in an image made from the release the same way.
    (cd $R/new/rootfs && find . -mindepth 1 | sed 's|^\.||' | grep -vx '/etc/through.conf' | sort) > $V/fidelity.list
    mke2fs -q -t ext4 -I 256 -d $R/new/rootfs $V/release-root.img 32M
    vm_fs_facts $V/release-root.img $V/fidelity.list > $V/final/fidelity.want 2>&1 || true
    vm_fs_facts $V/disks/root.img $V/fidelity.list > $V/final/fidelity.have 2>&1 || true
    (cd $R/old/rootfs && find . -mindepth 1 | sed 's|^\.||' | sort) | comm -23 - $V/fidelity.list |
        grep -vx '/etc/through.conf' > $V/removed.list || true
    vm_fs_facts $V/disks/root.img $V/removed.list > $V/final/removed.have 2>&1 || true
    printf '%s\n' /etc/through.conf /data/through.conf > $V/through.list
    vm_fs_facts $V/disks/root.img $V/through.list > $V/final/through.have 2>&1 || true
    for f in ap_cpuap.bin ap_recovery.bin nvrwall.bin; do
        debugfs -R "dump /$f $V/final/imagefs_$f" $V/disks/imagefs.img 2> /dev/null || true
    done
    debugfs -R "rdump /dwo_fota $V/final" $V/disks/cache.img 2> /dev/null || true
    if [ "$L" = "${VM_BENCH:-}" ]; then
        debugfs -R "dump /bench/imagefs/ap_cpuap.bin $V/final/bench_ap_cpuap.bin" $V/disks/road.img 2> /dev/null
        debugfs -R "dump /bench/bspatch-out.bin $V/final/bench_bspatch.bin" $V/disks/road.img 2> /dev/null
        debugfs -R "dump /bench/apply-out.bin $V/final/bench_apply.bin" $V/disks/road.img 2> /dev/null
        debugfs -R "dump /bench/cache/dwo_fota/update_status $V/final/bench_update_status" $V/disks/road.img 2> /dev/null
    fi
    vm_check_layout $L $V $ub $es > $V/checks.txt 2>&1 || true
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
vm_check_layout() { # LAYOUT DIR UBOOT-SIZE ERASESIZE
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
    same "/usr/share/doc/demo/changelog.gz (rebuilt from its content)" \
        $F/root_usr_share_doc_demo_changelog.gz $R/new/rootfs/usr/share/doc/demo/changelog.gz
    same "/etc_ro/dwo_version" $F/root_etc_ro_dwo_version $R/new/rootfs/etc_ro/dwo_version
    same "/etc/motd" $F/root_etc_motd $R/new/rootfs/etc/motd
    same "/www/index.html" $F/root_www_index.html $R/new/rootfs/www/index.html
    [ -e $F/root_etc_debug.conf ] && echo "FAIL /etc/debug.conf still there" || echo "ok   /etc/debug.conf removed"
    if [ -s $F/fidelity.want ] && cmp -s $F/fidelity.want $F/fidelity.have; then
        echo "ok   every path of the new root file system ($(wc -l < $V/fidelity.list)): type, mode, owner, link target, attributes, content"
    else
        echo "FAIL the root file system differs from the new release: $(diff $F/fidelity.want $F/fidelity.have 2>&1 | grep '^[<>]' | head -n 6 | tr '\n' ' ')"
    fi
    if [ -s $V/removed.list ] && ! grep -qv ' missing$' $F/removed.have; then
        echo "ok   every path the new release removes is gone ($(tr '\n' ' ' < $V/removed.list))"
    else
        echo "FAIL removed paths still there: $(grep -v ' missing$' $F/removed.have | tr '\n' ' ')"
    fi
    local want_through="/etc/through.conf  symlink 0777 0:0 size 18 -> \"/data/through.conf\""
    grep -qxF "$want_through" $F/through.have &&
        grep -qxF "/data/through.conf content $(md5sum < $R/new/rootfs/etc/through.conf | cut -c1-32)" $F/through.have &&
        echo "ok   a record through the device's own link writes its target (/etc/through.conf -> /data/through.conf, still a link)" ||
        echo "FAIL the record through /etc/through.conf: $(tr '\n' ' ' < $F/through.have)"
    found "the mirror restore answers" "recovery success" $F/dwo_fota/rootfs-info
    local v=$(ls -d $V/out/B*-verify 2> /dev/null | head -n 1)
    [ "$(cat $v/update_status 2> /dev/null)" = 0 ] &&
        echo "ok   verify accepts the signed package (status 0; the device holds the maker's key)" ||
        echo "FAIL verify: update_status is '$(cat $v/update_status 2> /dev/null)' after verify"
    if [ "$VM_BOOT_FLAG" = command ]; then
        local s bad_codes=
        for s in $V/out/B*-update_system; do
            [ -s $s/bootflag.txt ] && ! grep -qv '^[012]$' $s/bootflag.txt || bad_codes="$bad_codes ${s##*/}"
        done
        [ -z "$bad_codes" ] && [ -n "$us" ] &&
            echo "ok   the boot-flag command had codes 0..2 at every update_system run ($(cat $us/bootflag.txt | tr '\n' ' ')at the last)" ||
            echo "FAIL the boot-flag command: no codes, or other codes, at:$bad_codes"
    fi
    if [ -n "${VM_FUTURE:-}" ]; then
        found "files the agent handles itself dated ${VM_FUTURE:0:4} (/etc_ro/dwo_fota_pubkey.pem, after the road)" " ${VM_FUTURE:0:4}" \
            <(grep '^ *mtime:' $F/pubkey.stat)
    fi
    if [ "$L" = "${VM_BENCH:-}" ]; then
        same "bench: the 20 MiB image after update_system = the new image" $F/bench_ap_cpuap.bin $R/bench/new/imagefs/ap_cpuap.bin
        same "bench: the agent's applier's output = the new image" $F/bench_apply.bin $R/bench/new/imagefs/ap_cpuap.bin
        same "bench: bspatch's output = the new image" $F/bench_bspatch.bin $R/bench/new/imagefs/ap_cpuap.bin
        [ "$(cat $F/bench_update_status 2> /dev/null)" = 2 ] && echo "ok   bench: update_status 2" ||
            echo "FAIL bench: update_status is '$(cat $F/bench_update_status 2> /dev/null)'"
    fi
}

# Each step of a layout: exit status (or reboot), peak RSS, seconds.
vm_steps() { # DIR
    local s
    for s in $1/out/B*; do
        [ -d "$s" ] || continue
        printf '     %-28s %-44s %6s s\n' "${s##*/}" "$(cat $s/rss.txt 2> /dev/null || echo '?')" \
            "$(cat $s/seconds.txt 2> /dev/null || echo '?')"
    done
}

# Boots the layouts side by side, one machine per CPU this process may use at a time, prints the
# checks; status 0 when all passed.
vm_run_all() { # LAYOUT...
    local l status=0 V slots
    slots=$(nproc)
    vm_say "booting: $* ($slots at a time; the console logs are in $WORK/run/<layout>/console)"
    for l in "$@"; do
        while [ "$(jobs -pr | wc -l)" -ge "$slots" ]; do wait -n || true; done
        vm_run_layout $l > $WORK/run-$l.log 2>&1 &
    done
    wait
    for l in "$@"; do
        V=$WORK/run/$l
        echo "--- $l: $(cat $V/seconds 2> /dev/null || echo '?') s, $(cat $V/boots 2> /dev/null || echo '?') boots"
        if [ -s $V/checks.txt ]; then cat $V/checks.txt; else echo "FAIL no checks ran"; cat $WORK/run-$l.log; fi
        if ! [ -s $V/checks.txt ] || grep -q '^FAIL' $V/checks.txt; then status=1; fi
        echo "     steps (exit status or reboot, peak RSS, time):"
        vm_steps $V
    done
    if [ -n "${VM_BENCH:-}" ]; then
        V=$WORK/run/$VM_BENCH
        local u a b
        u=$(cat $V/out/B*-bench-update_system/seconds.txt 2> /dev/null)
        a=$(cat $V/out/B*-bench-apply/seconds.txt 2> /dev/null)
        b=$(cat $V/out/B*-bench-bspatch/seconds.txt 2> /dev/null)
        echo "--- apply of a 20 MiB image patch ($(stat -c %s $R/bench/entries/cpuap) bytes) in the $VM_NAME guest:"
        echo "     update_system, the whole run (manifest and digests, backup copy, apply, install): ${u:-?} s," \
            "$(cat $V/out/B*-bench-update_system/rss.txt 2> /dev/null)"
        echo "     the agent's applier alone (dwo_fota_pack apply): ${a:-?} s," \
            "$(cat $V/out/B*-bench-apply/rss.txt 2> /dev/null)"
        echo "     bspatch: ${b:-?} s, $(cat $V/out/B*-bench-bspatch/rss.txt 2> /dev/null)"
        [ -n "$u" ] && [ -n "$a" ] && [ -n "$b" ] &&
            echo "     against bspatch: the applier $(echo "$a $b" | awk '{ printf "%.2f", $1 / $2 }') x," \
                "update_system $(echo "$u $b" | awk '{ printf "%.2f", $1 / $2 }') x"
    fi
    return $status
}
