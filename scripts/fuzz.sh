#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each of them for SECONDS seconds (default 60), one process each, as many at once as
# there are CPUs this process may use. Fails when any target reports a crash, a sanitizer finding,
# a leak, a timeout, an out-of-memory or a failed check of its own.
#
#   ./scripts/fuzz.sh                  # CI: 60 s per target
#   ./scripts/fuzz.sh 14400            # a long campaign: 4 hours per target
#   ./scripts/fuzz.sh 600 rootfs gzip  # some targets only
#
# Environment: BUILD_DIR (default build-fuzz); FUZZ_CPUS, a CPU list for taskset (e.g. 0-5) that
# keeps the campaign on those cores; FUZZ_JOBS, build jobs (default: the usable CPUs).
# The corpus of each target grows in BUILD_DIR/fuzz-run/<target>/corpus across runs (it starts
# from the seeds the build writes); inputs that failed are kept in
# BUILD_DIR/fuzz-run/<target>/artifacts/ and the output in BUILD_DIR/fuzz-run/<target>/log.
set -eu
cd "$(dirname "$0")/.."
secs=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"applypatch patch2 package compact rootfs gzip mtd state manifest deflate"}
build_dir=${BUILD_DIR:-build-fuzz}

. ./scripts/lib/packages.sh
packages=$(packages_for fuzz)
# shellcheck disable=SC2086
need_packages fuzz $packages

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DDWO_FOTA_FUZZ=ON -DDWO_FOTA_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "${FUZZ_JOBS:-$(nproc)}"

fuzz_dir="$build_dir/tests/fuzz"
run_dir="$build_dir/fuzz-run"
pin=""
[ -n "${FUZZ_CPUS:-}" ] && pin="taskset -c $FUZZ_CPUS"

max_len() {
    case $1 in
        package) echo 32768 ;; rootfs) echo 16384 ;; mtd) echo 1024 ;; state) echo 2048 ;;
        *) echo 8192 ;;
    esac
}

# Inputs saved before this run do not count against it.
mkdir -p "$run_dir"
stamp="$run_dir/started"
touch "$stamp"

# One process per usable CPU at a time: the targets run in waves of that many, so that each one
# gets its SECONDS of a CPU whatever the machine (FUZZ_CPUS narrows the CPUs as taskset does).
slots=$($pin nproc)
start_target() { # TARGET
    t=$1
    mkdir -p "$run_dir/$t/corpus" "$run_dir/$t/artifacts"
    cp -n "$fuzz_dir/seeds/$t"/* "$run_dir/$t/corpus/" 2>/dev/null || true
    # Limits: 10 s per input, 2 GiB of memory per process, 512 MiB per allocation; standard
    # output and error of the agent's code are closed (sanitizer reports still come through).
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1 \
    TMPDIR=/dev/shm \
        $pin "$fuzz_dir/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
        -malloc_limit_mb=512 -max_len="$(max_len "$t")" -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$run_dir/$t/artifacts/" "$run_dir/$t/corpus" \
        >"$run_dir/$t/log" 2>&1 &
}

status=0
finish_target() { # TARGET PID
    t=$1
    rc=0
    wait "$2" || rc=$?
    last=$(grep -E '^#[0-9]+' "$run_dir/$t/log" | tail -n 1 || true)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run_dir/$t/log" | tail -n 1)
    printf '%-11s exit %-3s executions %-10s %s\n' "$t" "$rc" "${execs:-?}" "$last"
    if [ "$rc" -ne 0 ] || [ -n "$(find "$run_dir/$t/artifacts" -type f -newer "$stamp")" ]; then
        echo "fuzz: $t found something; its log ($run_dir/$t/log) ends with:" >&2
        tail -n 40 "$run_dir/$t/log" >&2
        status=1
    fi
}

for t in $targets; do
    [ -x "$fuzz_dir/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; exit 1; }
done
echo "fuzz: $secs s per target, $slots at a time"
set -- $targets
while [ $# -gt 0 ]; do
    wave=""
    n=0
    while [ $# -gt 0 ] && [ "$n" -lt "$slots" ]; do
        start_target "$1"
        wave="$wave $1:$!"
        n=$((n + 1))
        shift
    done
    for tp in $wave; do
        finish_target "${tp%%:*}" "${tp##*:}"
    done
done
exit $status
