#!/bin/sh
# Installs the Debian packages the build needs (when run as root), configures and builds.
# BUILD_DIR (default build), CMAKE_ARGS (extra cmake arguments) and BUILD_TARGETS (the targets to
# build, default all) may be set by the caller.
set -eu
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

packages="cmake g++ make libbz2-dev zlib1g-dev libgtest-dev libdivsufsort-dev libssl-dev bsdiff"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
    else
        echo "setup: missing Debian packages:$missing (run as root to install them)" >&2
        exit 1
    fi
fi

# shellcheck disable=SC2086
cmake -S . -B "$build_dir" ${CMAKE_ARGS:-}
# shellcheck disable=SC2086
cmake --build "$build_dir" -j "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
