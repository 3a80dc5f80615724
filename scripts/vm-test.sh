#!/bin/bash
# VM test: the device build (-DDWO_FOTA_DEVICE=ON, static) on Debian's Linux 6.1 kernel in
# qemu-system-x86_64 (TCG), with MTD partitions named like the device's and a real reboot between
# the update commands. Layouts, side by side:
#   nor     block2mtd on virtio disks, 128 KiB erase blocks
#   nor64k  block2mtd, 64 KiB erase blocks, boot-loader partitions of 192 KiB
#   nand    nandsim, 2 KiB pages, 128 KiB erase blocks
#   nandbad nand with a bad erase block in uboot and one in rootfs-mirror
# Modules load in the order the kernel's modules.dep gives. Each layout runs the update road
# (verify, update_recoveryfs, update_system until done, a mirror restore) with a signed package
# and compares every partition and file with what the release says; the peak RSS and time of
# every step are printed. The road, layouts and checks are scripts/lib/vm-road.sh, shared with
# the 32-bit ARM test (scripts/vm-arm-test.sh).
#
#   scripts/vm-test.sh [LAYOUT...]      (default: all four)
#
# DWO_VM_WORK: work folder (default build-vm in the checkout). DWO_VM_PACK: a host build's
# dwo_fota_pack to make the packages with instead of building one. Exit status 0 when every check of
# every layout passed; a machine that cannot run the test (no x86-64, no root to install the
# packages, no kernel package) is skipped with a message and exit status 0, except in CI (CI set)
# on a machine with KVM, where that fails.
set -eu
cd "$(dirname "$0")/.."
SRC=$(pwd)
WORK=${DWO_VM_WORK:-$SRC/build-vm}
LAYOUTS=${*:-nor nor64k nand nandbad}
T0=$(date +%s)
VM_NAME=vm-test
. ./scripts/lib/vm-road.sh

[ "$(uname -m)" = x86_64 ] || vm_skip "needs an x86-64 host (this is $(uname -m))"

# --- Packages and kernel ---------------------------------------------------------------------------
. ./scripts/lib/packages.sh
pkgs=$(packages_for vm)
# The newest 6.1 kernel that apt offers now (an installed kernel's headers may belong to one that
# has left the archive, whose image can no longer be downloaded).
offered_kernel() {
    apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64-unsigned$' 2>/dev/null |
        sed 's/^linux-image-\([^ ]*\)-unsigned .*/\1/' | sort -V | tail -n 1
}
KVER=$(offered_kernel)
if [ -z "$KVER" ] && [ "$(id -u)" -eq 0 ]; then
    apt_get update -q > /dev/null || true
    KVER=$(offered_kernel)
fi
[ -n "$KVER" ] || vm_skip "no Debian linux-image-6.1.0-*-amd64-unsigned package known to apt"
pkgs="$pkgs linux-headers-$KVER"
# shellcheck disable=SC2086
need_packages vm-test $pkgs || vm_skip "the Debian packages it needs are missing"
mkdir -p "$WORK"
K=$WORK/kernel
if [ ! -e "$K/x/boot/vmlinuz-$KVER" ]; then
    rm -rf "$K"; mkdir -p "$K"
    (cd "$K" && apt-get -o APT::Sandbox::User=root download -q "linux-image-$KVER-unsigned" > /dev/null && dpkg-deb -x linux-image-*.deb x) ||
        vm_skip "cannot download linux-image-$KVER-unsigned"
fi
VMLINUZ=$K/x/boot/vmlinuz-$KVER
MODDIR=$K/x/lib/modules/$KVER
vm_say "kernel $KVER"

# --- Builds ----------------------------------------------------------------------------------------
JOBS=$(nproc)
cmake -S "$SRC" -B "$WORK/device" -DDWO_FOTA_DEVICE=ON -DDWO_FOTA_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
    -DDWO_FOTA_STATIC_AGENT=ON > "$WORK/device-cmake.log"
cmake --build "$WORK/device" -j $JOBS --target dwo_fota_reco > "$WORK/device-build.log" 2>&1 ||
    { tail -n 30 "$WORK/device-build.log" >&2; exit 1; }
AGENT=$WORK/device/dwo_fota_reco
vm_host_pack
file -L "$AGENT" 2>/dev/null | grep -q 'statically linked' || ldd "$AGENT" 2>&1 | grep -q 'not a dynamic' ||
    { echo "vm-test: $AGENT is not statically linked" >&2; exit 1; }
VM_CC=gcc
vm_guest_tools
vm_modules "/usr/src/linux-headers-$KVER" -- mtdnames
vm_say "device build, host tool, mtdtool, peakrss and mtdnames.ko ready"

# --- Releases, initramfs, the machine --------------------------------------------------------------
vm_releases
vm_say "releases and packages ready"
# Load order from the kernel's own dependency table (depmod of the unpacked package), so that a
# kernel update that moves a symbol between modules cannot break the boot.
depmod -b "$K/x" "$KVER"
vm_layout_modules "$MODDIR" || exit 1
BUSYBOX=/bin/busybox
vm_initramfs "$base" "$nand" "drivers/mtd/devices/block2mtd.ko drivers/mtd/nand/raw/nandsim.ko" \
    "$WORK/mtdnames/mtdnames.ko"

VM_NOR=block2mtd
VM_CONSOLE=ttyS0
VM_BOOT_FLAG=syscall
vm_qemu() { # APPEND LOG DRIVES...
    local append=$1 log=$2
    shift 2
    timeout 600 qemu-system-x86_64 -accel tcg -cpu max -m 1024 -smp 1 -display none -serial stdio \
        -monitor none -no-reboot -kernel $VMLINUZ -initrd $WORK/initrd.gz -append "$append" \
        "$@" < /dev/null > $log 2>&1 || echo "qemu exit status $?" >> $log
}

status=0
# shellcheck disable=SC2086
vm_run_all $LAYOUTS || status=1
vm_say "done (kernel $KVER): $([ $status = 0 ] && echo 'all checks passed' || echo 'some checks FAILED')"
exit $status
