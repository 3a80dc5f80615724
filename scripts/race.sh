#!/bin/sh
# The long tier of the race tests: the download service replacing or changing the package, a
# produced image, the scratch files, the state files, the lock and the in-place journal with its
# backup while the agent runs (tests/race/swap_preload.c).
#   1. every open (and every read, where the tests change a file in place) of each target in
#      the tests that go through every moment (DWO_RACE_EVERY_OPEN=1);
#   2. RACE_TRIES tries (default 3000) over all targets, split evenly between them, at random
#      moments of every kind the helper has (the N-th open, read or rename, an inotify event, a
#      thread that turns the file into the attacker's and back all along), split over RACE_JOBS
#      processes (default: three per CPU this process may use: a try mostly waits for the
#      agent's file system calls, so one process per CPU would leave the CPUs idle).
# RACE_SEED changes the draw (default 24). BUILD_DIR as for setup.sh; the build is made first.
# RACE_TMP: the folder the simulated devices are made in (default /dev/shm where it exists, else
# TMPDIR or /tmp). A memory file system makes each fsync of the agent free: on a disk the tries
# wait for them (a sixth of 1,000 tries per target: 61 s on /dev/shm, 312 s on disk).
# Exit status 0 when no try installed a byte the maker did not sign.
set -eu
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
tries=${RACE_TRIES:-3000}
jobs=${RACE_JOBS:-$((3 * $(nproc)))}
seed=${RACE_SEED:-24}
if [ -n "${RACE_TMP:-}" ]; then
    export TMPDIR="$RACE_TMP"
elif [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi

BUILD_TARGETS="dwo_tests" ./scripts/setup.sh >/dev/null
tests="$build_dir/dwo_tests"
logs=$(mktemp -d "${TMPDIR:-/tmp}/dwo_race.XXXXXX")
trap 'rm -rf "$logs"' EXIT
start=$(date +%s)

echo "race: every open and read of each target"
if ! DWO_RACE_EVERY_OPEN=1 "$tests" --gtest_filter='RaceE2E.A*' >"$logs/every.log" 2>&1; then
    grep -E '^\[  FAILED|Failure|swapped at|changed in place' "$logs/every.log" | head -40
    echo "race: FAILED (every open and read), full log above"
    exit 1
fi
grep -E '^\[       OK' "$logs/every.log"

echo "race: $tries tries over all targets at random moments, $jobs processes, seed $seed"
k=0
pids=""
while [ "$k" -lt "$jobs" ]; do
    DWO_RACE_TRIES=$tries DWO_RACE_SHARD="$k/$jobs" DWO_RACE_SEED=$seed \
        "$tests" --gtest_filter='RaceE2E.TriesAtRandomMomentsInstallNothingOfTheAttackers' \
        >"$logs/tries.$k.log" 2>&1 &
    pids="$pids $!"
    k=$((k + 1))
done
failed=0
for pid in $pids; do
    wait "$pid" || failed=1
done
if [ "$failed" -ne 0 ]; then
    for f in "$logs"/tries.*.log; do
        if ! grep -q '^\[  PASSED' "$f"; then
            grep -E 'Failure|; try [0-9]+' "$f" | head -20
        fi
    done
    echo "race: FAILED (random tries), a winning try is named above (its seed: $seed)"
    exit 1
fi
echo "race: passed, $tries tries and every open and read, in $(($(date +%s) - start)) s"
