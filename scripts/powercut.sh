#!/bin/sh
# Power-cut sweep of the update agent (tests/powercut/): on each reference update (scenarios
# system and recovery-kernel, each also with a package without a manifest), cuts the power at
# every state-changing system call of the agent and of the commands it starts, under every crash
# model (kill, lost, torn writes, lost-torn, reorder, chains of cuts), checks what the next boot
# would find after each cut, resumes as the update scripts would, and checks that every trial
# ends in the new release with status 2.
#
#   scripts/powercut.sh                 # full sweep (every cut point, every model and scenario)
#   scripts/powercut.sh --every 10      # sampled: every 10th cut point of each model (CI)
#   scripts/powercut.sh --help          # the driver's options (--scenarios, --models, --jobs,
#                                       # --only, --keep, --results) and what each model stands for
#
# BUILD_DIR (default build) is the host build it uses; it is configured and built first.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [ "$(id -u)" -eq 0 ] && ! command -v python3 >/dev/null 2>&1; then
    . ./scripts/lib/packages.sh
    apt_get update
    # shellcheck disable=SC2046
    DEBIAN_FRONTEND=noninteractive apt_get install -y --no-install-recommends $(packages_for powercut)
fi
command -v python3 >/dev/null 2>&1 || { echo "powercut: python3 is needed" >&2; exit 1; }
BUILD_DIR=$build ./scripts/setup.sh >/dev/null
helpers=$build/powercut
mkdir -p "$helpers"
cc=${CC:-gcc}
[ "$helpers/cutter" -nt tests/powercut/cutter.c ] ||
    "$cc" -O2 -Wall -Wextra -o "$helpers/cutter" tests/powercut/cutter.c
[ "$helpers/nosleep.so" -nt tests/powercut/nosleep.c ] ||
    "$cc" -O2 -Wall -Wextra -shared -fPIC -o "$helpers/nosleep.so" tests/powercut/nosleep.c
exec python3 tests/powercut/sweep.py --build "$build" --helpers "$helpers" "$@"
