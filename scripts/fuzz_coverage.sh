#!/bin/sh
# Line coverage that the corpora of the fuzz targets reach: builds the targets once more with
# clang's source coverage (in BUILD_DIR, default build-fuzz-cov), runs every input of each
# corpus once, and prints, per target, the line coverage of the source files it is aimed at.
#
#   ./scripts/fuzz_coverage.sh                 # the corpora of build-fuzz/fuzz-run
#   ./scripts/fuzz_coverage.sh build-campaign  # the corpora of another fuzz.sh build folder
#
# Run scripts/fuzz.sh first: it installs clang and grows the corpora.
set -eu
cd "$(dirname "$0")/.."
corpus_build=${1:-build-fuzz}
build_dir=${BUILD_DIR:-build-fuzz-cov}
cov_flags="-fprofile-instr-generate -fcoverage-mapping"

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DDWO_FOTA_FUZZ=ON -DDWO_FOTA_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$cov_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$cov_flags" >/dev/null
cmake --build "$build_dir" -j "${FUZZ_JOBS:-8}" >/dev/null

files_of() {
    case $1 in
        applypatch) echo src/engine/dwo_fota_applypatch.cpp src/engine/dwo_fota_room.cpp ;;
        package) echo src/qel_fota_dua/verify.cpp src/qel_file_package/qel_file_package.cpp \
            src/engine/qel_dua_update.cpp src/engine/dwo_fota_integrity.cpp ;;
        compact) echo src/qel_file_package/qel_file_package.cpp ;;
        rootfs) echo src/engine/dwo_fota_rootfs.cpp ;;
        gzip) echo src/engine/dwo_fota_override.cpp ;;
        mtd) echo src/flash/qel_dua_mtd.cpp ;;
        state) echo src/qel_fota_dua/qel_fota_dua_state.cpp src/qel_fota_dua/flags.cpp \
            src/main/rootfs_request.cpp ;;
        manifest) echo src/qel_file_package/manifest_text.cpp src/qel_file_package/digest.cpp \
            src/qel_file_package/device_key.cpp src/qel_file_package/package_policy.cpp ;;
    esac
}

out="$build_dir/profiles"
mkdir -p "$out"
for t in applypatch package compact rootfs gzip mtd state manifest; do
    corpus="$corpus_build/fuzz-run/$t/corpus"
    [ -d "$corpus" ] || continue
    rm -f "$out/$t".*
    LLVM_PROFILE_FILE="$out/$t.%p.profraw" TMPDIR=/dev/shm ASAN_OPTIONS=detect_leaks=0 \
        "$build_dir/tests/fuzz/fuzz_$t" -runs=0 -close_fd_mask=3 "$corpus" >/dev/null 2>&1 || true
    llvm-profdata merge -sparse "$out/$t".*.profraw -o "$out/$t.profdata"
    inputs=$(find "$corpus" -type f | wc -l)
    echo "== $t ($inputs inputs)"
    # shellcheck disable=SC2046
    llvm-cov report "$build_dir/tests/fuzz/fuzz_$t" -instr-profile="$out/$t.profdata" \
        $(files_of "$t") | awk '/\.cpp/ || /^TOTAL/ { print }' |
        awk '{ printf "%-50s lines %s of %s, %s; functions %s\n", $1, $8 - $9, $8, $10, $7 }'
done
