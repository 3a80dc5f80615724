#!/bin/sh
# Sets up (packages, configure, build) and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cd "${BUILD_DIR:-build}"
ctest -j "$(nproc)" --output-on-failure
