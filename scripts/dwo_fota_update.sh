#!/bin/sh
# Reference update script for the device (docs/integrator.md): one step of an update per boot,
# in the order dwo_fota_reco expects. Run it from the boot scripts of both systems, after
# /cache, /mnt/imagefs and /recovery are mounted; it decides from update_status what to do.
#
#   dwo_fota_update.sh start      after a download: verify the package, then run the first step
#   dwo_fota_update.sh boot       at every boot: go on with a pending update
#
# The outcome of a command is in /cache/dwo_fota/update_status, not in its exit status: verify
# exits 0 for a refused package (it moves it aside), update_recoveryfs exits 4 when it succeeded.
set -u
AGENT=${DWO_FOTA_AGENT:-/recovery/bin/dwo_fota_reco}
# DWO_FOTA_ROOT: the folder of a simulated device on a development host (unset on the device).
# DWO_FOTA_WORK_DIR: the agent's work folder when the build names another (its --version says).
WORK=${DWO_FOTA_ROOT:-}${DWO_FOTA_WORK_DIR:-/cache/dwo_fota}
PACKAGE=$WORK/delta.package

status() { cat "$WORK/update_status" 2>/dev/null || echo none; }
has_entry() { # NAME: the package's table has an entry NAME (68-byte header, 272-byte entries)
    n=$(od -An -t d4 -j 4 -N 4 "$PACKAGE" 2>/dev/null | tr -d ' ')
    i=0
    while [ "$i" -lt "${n:-0}" ]; do
        name=$(dd if="$PACKAGE" bs=1 skip=$((68 + 272 * i)) count=256 2>/dev/null | tr -d '\000')
        [ "$name" = "$1" ] && return 0
        i=$((i + 1))
    done
    return 1
}
say() { echo "dwo_fota_update: $*"; logger -t dwo_fota_update "$*" 2>/dev/null || true; }

case ${1:-boot} in
start)
    [ -f "$PACKAGE" ] || { say "no package at $PACKAGE"; exit 1; }
    "$AGENT" verify
    if [ "$(status)" != 0 ]; then
        # 1: refused; the package is now $PACKAGE.verifyFailed.
        say "package refused (update_status $(status)); see $WORK/log_qel"
        exit 1
    fi
    # The recovery program first, when the package carries one: the recovery system then
    # applies the system update. update_recoveryfs reboots into the recovery system.
    if has_entry recovery; then
        "$AGENT" update_recoveryfs  # exit 4 and update_status 4 on success; reboots
    else
        "$AGENT" update_system      # reboots; the next boot goes on below
    fi
    ;;
boot)
    case $(status) in
    0 | 4 | 7)
        # A verified package (0), the recovery system updated (4) or an update requested with
        # set_update_flag (7):
        # the system update goes on. The first run asks for the rootfs mirror copy and reboots;
        # each later run resumes where the last one stopped, also after a power cut.
        [ -f "$PACKAGE" ] || exit 0
        "$AGENT" update_system
        ;;
    2)
        say "update done"
        "$AGENT" clear_update_flag  # status 6: nothing pending
        ;;
    3 | 5)
        say "update failed (update_status $(status)); the package is kept as $PACKAGE.*Failed"
        "$AGENT" clear_update_flag
        ;;
    *) ;;  # none, 1, 6: nothing pending
    esac
    ;;
*)
    echo "usage: $0 start|boot" >&2
    exit 2
    ;;
esac
