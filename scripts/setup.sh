#!/bin/sh
# Installs the Debian packages the build needs (when run as root), configures and builds.
# BUILD_DIR (default build), CMAKE_ARGS (extra cmake arguments) and BUILD_TARGETS (the targets to
# build, default all) may be set by the caller.
set -eu
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

. ./scripts/lib/packages.sh
packages=$(packages_for build)
# shellcheck disable=SC2086
need_packages setup $packages

# shellcheck disable=SC2086
cmake -S . -B "$build_dir" ${CMAKE_ARGS:-}
# shellcheck disable=SC2086
cmake --build "$build_dir" -j "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
