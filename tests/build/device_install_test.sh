#!/bin/sh
# What a device build installs: the agent's side only. A plain install puts nothing outside its
# prefix and no host tool (which, built with the device's paths, would read the build machine's
# /etc_ro); the agent component installs the agent, the reference update script, its boot hooks
# and the capability file at the root of the device's file system. Every install goes below
# DESTDIR: nothing is written to this machine's own folders.
#
#   device_install_test.sh SOURCE_DIR SCRATCH_DIR
set -eu
src=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
build=$scratch/build
fail() { echo "device_install_test: $*" >&2; exit 1; }
cmake -S "$src" -B "$build" -DDWO_FOTA_DEVICE=ON -DDWO_FOTA_TESTS=OFF >"$scratch/cmake.log" ||
    { tail -30 "$scratch/cmake.log"; exit 1; }
cmake --build "$build" -j 4 --target dwo_fota_reco >"$scratch/build.log" 2>&1 ||
    { tail -30 "$scratch/build.log"; exit 1; }

# 1. A plain install: the agent below the prefix, nothing else anywhere.
DESTDIR=$scratch/plain cmake --install "$build" --prefix /usr >"$scratch/plain.log" 2>&1 ||
    fail "cmake --install failed: $(tail -5 "$scratch/plain.log")"
[ -x "$scratch/plain/usr/sbin/dwo_fota_reco" ] || fail "no usr/sbin/dwo_fota_reco"
[ ! -e "$scratch/plain/usr/bin/dwo_fota_pack" ] || fail "a device build installs the host tool"
outside=$(cd "$scratch/plain" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "a plain install writes outside the prefix: $outside"

# 2. The agent component, staged into a release's root file system.
DESTDIR=$scratch/rootfs cmake --install "$build" --prefix /usr --component agent \
    >"$scratch/agent.log" 2>&1 || fail "cmake --install --component agent failed"
for f in usr/sbin/dwo_fota_reco usr/sbin/dwo_fota_update.sh etc/init.d/S95dwo_fota \
    usr/lib/systemd/system/dwo-fota-update.service etc_ro/dwo_fota_features; do
    [ -f "$scratch/rootfs/$f" ] || fail "the agent component lacks $f"
done
for f in usr/sbin/dwo_fota_update.sh etc/init.d/S95dwo_fota; do
    [ -x "$scratch/rootfs/$f" ] || fail "$f is not executable"
done
echo "device_install_test: a device build installs the agent with its script, hooks and capability file, and nothing else"
rm -rf "$scratch"
