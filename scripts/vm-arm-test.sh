#!/bin/bash
# ARM VM test: the static armhf device agent on Debian's Linux 6.1 armmp kernel (32-bit ARM, the
# device's architecture) in qemu-system-arm -M virt,highmem=off (TCG, Cortex-A15), with a real
# reboot between the update commands: the road, layouts, signed packages and checks of the
# x86-64 test (scripts/lib/vm-road.sh), side by side:
#   nor     ramflash (the project's NOR-like flash in RAM, tests/vm/ramflash: this kernel has
#           neither block2mtd, phram nor mtdram), 128 KiB erase blocks
#   nor64k  ramflash, 64 KiB erase blocks, boot-loader partitions of 192 KiB; then the bench: a
#           20 MiB image patch applied by update_system, by the agent's applier alone (the armhf
#           host tool's apply) and by Debian's armhf bspatch
#   nand    nandsim, 2 KiB pages, 128 KiB erase blocks
#   nandbad nand with a bad erase block in uboot and one in rootfs-mirror
# Flash in RAM is saved to the road disk at every shutdown and loaded at boot. The files of the
# device that the agent handles itself are dated 2040 (past a 32-bit time_t). The agent is built
# with its boot-flag call as a command (this mainline kernel's system call 385 is memfd_create),
# which records the codes for the checks. Prints the peak RSS and time of every step and the
# bench's apply times.
#
#   scripts/vm-arm-test.sh [LAYOUT...]      (default: all four)
#
# DWO_VM_WORK: work folder (default build-vm-arm in the checkout). DWO_VM_AGENT: a static armhf
# agent to test instead of building one (built with the boot-flag command, or the boot-flag
# check fails). DWO_VM_PACK: a host build's dwo_fota_pack to make the packages with instead of
# building one. Exit status 0 when every check of every layout passed; a machine that cannot run
# the test (not x86-64 Debian, no root to install the packages, no armmp kernel package) is
# skipped with a message and exit status 0 (in CI on an x86-64 machine with KVM: fails).
set -eu
cd "$(dirname "$0")/.."
SRC=$(pwd)
WORK=${DWO_VM_WORK:-$SRC/build-vm-arm}
LAYOUTS=${*:-nor nor64k nand nandbad}
T0=$(date +%s)
VM_NAME=vm-arm-test
. ./scripts/lib/vm-road.sh

[ "$(uname -m)" = x86_64 ] || vm_skip "needs an x86-64 host with Debian's armhf cross toolchain (this is $(uname -m))"
command -v dpkg > /dev/null || vm_skip "needs a Debian host"

# --- Packages and kernel ---------------------------------------------------------------------------
if [ "$(id -u)" -eq 0 ]; then
    dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
fi
KVER=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-armmp$' 2>/dev/null |
    sed 's/^linux-image-\([^ ]*\) .*/\1/' | sort -V | tail -n 1)
. ./scripts/lib/packages.sh
if [ -z "$KVER" ] && [ "$(id -u)" -eq 0 ]; then
    apt_get update -q > /dev/null || true
    KVER=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-armmp$' 2>/dev/null |
        sed 's/^linux-image-\([^ ]*\) .*/\1/' | sort -V | tail -n 1)
fi
[ -n "$KVER" ] || vm_skip "no Debian linux-image-6.1.0-*-armmp package known to apt"
ABI=${KVER%-armmp}
pkgs="$(packages_for vm-arm) linux-headers-$ABI-common"
# shellcheck disable=SC2086
need_packages vm-arm-test $pkgs || vm_skip "the Debian packages it needs are missing"
mkdir -p "$WORK"
K=$WORK/kernel
# The guest's kernel, headers, busybox and bspatch with its libraries: downloaded and unpacked,
# not installed.
if [ ! -e "$K/x/boot/vmlinuz-$KVER" ] || [ ! -e "$K/x/usr/bin/bspatch" ]; then
    rm -rf "$K"; mkdir -p "$K"
    (cd "$K" && apt-get -o APT::Sandbox::User=root download -q "linux-image-$KVER:armhf" \
        "linux-headers-$KVER:armhf" busybox-static:armhf bsdiff:armhf libbsd0:armhf libmd0:armhf \
        libbz2-1.0:armhf libc6:armhf > /dev/null && for d in *.deb; do dpkg-deb -x "$d" x || exit 1; done) ||
        vm_skip "cannot download the armhf packages of $KVER"
fi
# The headers' build tools are the host's (the same kernel series).
mkdir -p "$K/x/usr/lib"; ln -sfn /usr/lib/linux-kbuild-6.1 "$K/x/usr/lib/linux-kbuild-6.1"
VMLINUZ=$K/x/boot/vmlinuz-$KVER
MODDIR=$K/x/lib/modules/$KVER
BUSYBOX=$K/x/bin/busybox
vm_say "kernel $KVER"

# --- Builds ----------------------------------------------------------------------------------------
JOBS=$(nproc)
# The armhf host tool for the bench (below), built beside the agent.
{ cmake -S "$SRC" -B "$WORK/armhf-tool" -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/armhf-toolchain.cmake" \
    -DDWO_FOTA_TESTS=OFF -DCMAKE_BUILD_TYPE=MinSizeRel &&
    cmake --build "$WORK/armhf-tool" -j $JOBS --target dwo_fota_pack; } > "$WORK/armhf-tool-build.log" 2>&1 &
tool_build=$!
if [ -n "${DWO_VM_AGENT:-}" ]; then
    AGENT=$DWO_VM_AGENT
else
    # The static device agent as scripts/armhf-test.sh builds it, with the boot-flag command.
    arch_lib=/usr/lib/arm-linux-gnueabihf
    cmake -S "$SRC" -B "$WORK/device" -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/armhf-toolchain.cmake" \
        -DDWO_FOTA_DEVICE=ON -DDWO_FOTA_TESTS=OFF -DCMAKE_BUILD_TYPE=MinSizeRel -DDWO_FOTA_STATIC_AGENT=ON \
        -DDWO_FOTA_BOOT_FLAG_CALL=command:/road/bin/bootflag \
        -DBZIP2_LIBRARY_RELEASE=$arch_lib/libbz2.a -DZLIB_LIBRARY_RELEASE=$arch_lib/libz.a \
        -DOPENSSL_USE_STATIC_LIBS=TRUE > "$WORK/device-cmake.log" 2>&1 ||
        { tail -n 30 "$WORK/device-cmake.log" >&2; exit 1; }
    cmake --build "$WORK/device" -j $JOBS --target dwo_fota_reco > "$WORK/device-build.log" 2>&1 ||
        { tail -n 30 "$WORK/device-build.log" >&2; exit 1; }
    arm-linux-gnueabihf-strip -o "$WORK/device/dwo_fota_reco.stripped" "$WORK/device/dwo_fota_reco"
    AGENT=$WORK/device/dwo_fota_reco.stripped
fi
file -L "$AGENT" 2>/dev/null | grep -q 'ARM.*statically linked' ||
    { echo "vm-arm-test: $AGENT is not a static ARM program" >&2; exit 1; }
vm_host_pack
VM_CC=arm-linux-gnueabihf-gcc
vm_guest_tools
vm_modules "$K/x/usr/src/linux-headers-$KVER" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- -- mtdnames ramflash
vm_say "armhf agent ($(stat -c %s "$AGENT") bytes), host tool, mtdtool, peakrss, mtdnames.ko and ramflash.ko ready"

# The bench's programs for the guest, with the libraries they load: Debian's bspatch, and the
# host tool built for armhf as the agent is (MinSizeRel), whose apply command runs the agent's
# own patch applier on plain files.
wait $tool_build || { tail -n 30 "$WORK/armhf-tool-build.log" >&2; exit 1; }
VM_BENCH_ROOT=$WORK/bench-root
BL=$VM_BENCH_ROOT/lib/arm-linux-gnueabihf
rm -rf "$VM_BENCH_ROOT"; mkdir -p "$VM_BENCH_ROOT/usr/bin" "$BL"
cp "$K/x/usr/bin/bspatch" "$WORK/armhf-tool/dwo_fota_pack" "$VM_BENCH_ROOT/usr/bin/"
todo="$VM_BENCH_ROOT/usr/bin/bspatch $VM_BENCH_ROOT/usr/bin/dwo_fota_pack"
while [ -n "$todo" ]; do
    next=
    for bin in $todo; do
        for lib in $(arm-linux-gnueabihf-readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            [ -e "$BL/$lib" ] && continue
            f=$(ls "$K"/x/lib/arm-linux-gnueabihf/$lib "$K"/x/usr/lib/arm-linux-gnueabihf/$lib \
                /lib/arm-linux-gnueabihf/$lib /usr/lib/arm-linux-gnueabihf/$lib 2>/dev/null | head -n 1)
            [ -n "$f" ] || { echo "vm-arm-test: no $lib for the bench programs" >&2; exit 1; }
            cp -L "$f" "$BL/"
            next="$next $BL/$lib"
        done
    done
    todo=$next
done
cp -L "$K/x/lib/ld-linux-armhf.so.3" "$VM_BENCH_ROOT/lib/"

# --- Releases, initramfs, the machine --------------------------------------------------------------
VM_BENCH=nor64k
VM_FUTURE=20400601000000
vm_releases
vm_say "releases and packages ready"
depmod -b "$K/x" "$KVER"
base=$(vm_mod_order "$MODDIR" drivers/virtio/virtio_pci.ko drivers/block/virtio_blk.ko \
    crypto/crc32c_generic.ko fs/ext4/ext4.ko drivers/mtd/mtdblock.ko) || exit 1
nand=$(vm_mod_order "$MODDIR" drivers/mtd/nand/raw/nand.ko) || exit 1
nand=$(echo "$nand" | grep -vxF "$base" || true)
vm_initramfs "$base" "$nand" "drivers/mtd/nand/raw/nandsim.ko" \
    "$WORK/mtdnames/mtdnames.ko $WORK/ramflash/ramflash.ko"

VM_NOR=ramflash
VM_CONSOLE=ttyAMA0
VM_BOOT_FLAG=command
vm_qemu() { # APPEND LOG DRIVES...
    local append=$1 log=$2
    shift 2
    # highmem=off: the 32-bit kernel sees no PCI disks in the high memory window.
    timeout 900 qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -m 1024 -smp 1 -display none \
        -serial stdio -monitor none -no-reboot -kernel $VMLINUZ -initrd $WORK/initrd.gz \
        -append "$append" "$@" < /dev/null > $log 2>&1 || echo "qemu exit status $?" >> $log
}

status=0
# shellcheck disable=SC2086
vm_run_all $LAYOUTS || status=1
vm_say "done (kernel $KVER, armhf): $([ $status = 0 ] && echo 'all checks passed' || echo 'some checks FAILED')"
exit $status
