#!/bin/sh
# Runs the agent on a built-in sample device: clear_update_flag, set_update_flag and a wrong
# command word, showing what each printed and left in the state files.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
build=${BUILD_DIR:-build}
dev=${1:-$PWD/sample-device}
rm -rf "$dev"
mkdir -p "$dev"
export DWO_FOTA_ROOT="$dev"

show() {
    echo "--- state after: $*"
    echo "update_status: $(cat "$dev/cache/dwo_fota/update_status" 2>/dev/null || echo '(none)')"
    [ -f "$dev/cache/dwo_fota/updateflag" ] &&
        echo "updateflag: $(od -An -v -tx1 "$dev/cache/dwo_fota/updateflag" | tr -s ' \n' ' ')"
    echo "platform.trace:"; sed 's/^/  /' "$dev/platform.trace"
    echo
}
for cmd in clear_update_flag set_update_flag no_such_command; do
    echo "=== dwo_fota_reco $cmd"
    "$build/dwo_fota_reco" "$cmd" && rc=0 || rc=$?
    echo "(exit status $rc)"
    show "$cmd"
done
echo "log_qel:"; sed 's/^/  /' "$dev/cache/dwo_fota/log_qel"
