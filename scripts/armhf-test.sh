#!/bin/sh
# The device's architecture: cross-builds the agent and the whole test suite for Debian armhf
# (32-bit ARM) and runs the suite under qemu-arm; then builds the static, stripped device agent
# and prints its size.
#
#   scripts/armhf-test.sh            (as root on Debian: installs what it needs)
#
# JOBS: build and test jobs (default: the CPUs this process may use). BUILD_DIR (default
# build-armhf) holds the suite build, DEVICE_BUILD_DIR (default
# build-armhf-device) the static device agent. TEST_TMP: folder for the tests' scratch files
# (default: the system's temporary folder; on ext4 its inode numbers exceed 32 bits, which is what
# makes directory reading without large-file support fail).
#
# The tests start ARM programs (dwo_fota_reco, dwo_fota_pack) as child processes, so qemu-arm is
# registered with binfmt_misc (Debian's /usr/lib/binfmt.d/qemu-arm.conf). qemu gets no -L prefix:
# the programs load the multiarch runtime (libc6:armhf) through /lib/ld-linux-armhf.so.3.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-armhf}
device=${DEVICE_BUILD_DIR:-build-armhf-device}
tc=$PWD/cmake/armhf-toolchain.cmake
export DEBIAN_FRONTEND=noninteractive

if [ "$(id -u)" -eq 0 ]; then
    dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
fi
. ./scripts/lib/packages.sh
packages=$(packages_for armhf)
# shellcheck disable=SC2086
need_packages armhf-test $packages

# binfmt_misc: child processes of the tests that are ARM programs run through qemu-arm too.
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    cat /usr/lib/binfmt.d/qemu-arm.conf >/proc/sys/fs/binfmt_misc/register
fi
unset QEMU_LD_PREFIX

jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$tc"
cmake --build "$build" -j "$jobs"

# The static device agent: the device backend, size-optimised (DWO_FOTA_STATIC_AGENT finds the
# static archives of the libraries it links). Its boot-flag call is the device kernel's system
# call 385, which Debian's (mainline) armhf headers give to memfd_create: said explicitly, as an
# integrator would.
cmake -S . -B "$device" -DCMAKE_TOOLCHAIN_FILE="$tc" -DDWO_FOTA_DEVICE=ON -DDWO_FOTA_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DDWO_FOTA_STATIC_AGENT=ON -DDWO_FOTA_BOOT_FLAG_FORCE_SYSCALL=ON
cmake --build "$device" -j "$jobs" --target dwo_fota_reco
arm-linux-gnueabihf-strip -o "$device/dwo_fota_reco.stripped" "$device/dwo_fota_reco"
echo "static stripped armhf agent: $(stat -c %s "$device/dwo_fota_reco.stripped") bytes" \
    "($device/dwo_fota_reco.stripped)"
file "$device/dwo_fota_reco.stripped" 2>/dev/null || true

if [ -n "${TEST_TMP:-}" ]; then
    mkdir -p "$TEST_TMP"
    export TMPDIR="$TEST_TMP"
fi
cd "$build"
# The power-cut tests trace the agent with ptrace, which qemu-user does not emulate (the tracer
# waits for ever); they run natively in the suite and in scripts/powercut.sh.
echo "armhf: PowerCutE2E.* left out under qemu-arm (no ptrace in user-mode emulation)"
ctest -j "$jobs" --output-on-failure -E '^PowerCutE2E\.'
