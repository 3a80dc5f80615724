#!/bin/sh
# The Debian package of the host tool (cpack -G DEB from a host build) through lintian: any error
# or warning fails. The package is made in a scratch folder and installed nowhere.
#
#   scripts/deb-lint.sh            (as root on Debian: installs lintian when it is missing)
#
# BUILD_DIR (default build) is the host build it packages; it is configured and built first.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
. ./scripts/lib/packages.sh
# shellcheck disable=SC2046
need_packages deb-lint $(packages_for deb-lint)
BUILD_DIR=$build ./scripts/setup.sh >/dev/null
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dwo_deb_lint.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" \
    >"$scratch/cpack.log" 2>&1) || { tail -n 20 "$scratch/cpack.log" >&2; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
# Root is the normal case in CI; lintian only warns about it on its own standard error.
if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1; then
    cat "$scratch/lintian.log" >&2
    echo "deb-lint: lintian refused $(basename "$deb")" >&2
    exit 1
fi
grep -v 'root privileges' "$scratch/lintian.log" || true
echo "deb-lint: $(basename "$deb") passes lintian (no error, no warning)"
