#!/bin/sh
# A cross build makes its man pages by running its own programs' --help at build time: through
# the toolchain's emulator (CMAKE_CROSSCOMPILING_EMULATOR, qemu-arm-static for armhf), never
# directly, which works only where binfmt_misc happens to run them; a cross build without an
# emulator makes none and says so. Checked with this machine's compiler named in a toolchain
# file (so CMake treats the build as a cross build) and an emulator that records what it runs,
# then runs it: only the configure step and the man page rule run, with the host tool already
# built standing in for the cross-built one.
#
#   cross_manpage_test.sh SOURCE_DIR SCRATCH_DIR HOST_DWO_FOTA_PACK
set -eu
src=$1
scratch=$2
pack=$3
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "cross_manpage_test: $*" >&2; exit 1; }

printf '#!/bin/sh\necho "$*" >>"%s/emulator.log"\nexec "$@"\n' "$scratch" >"$scratch/emulator"
chmod +x "$scratch/emulator"
for emulator in "$scratch/emulator" ""; do
    {
        echo "set(CMAKE_SYSTEM_NAME Linux)"
        echo "set(CMAKE_SYSTEM_PROCESSOR $(uname -m))"
        [ -z "$emulator" ] || echo "set(CMAKE_CROSSCOMPILING_EMULATOR $emulator)"
    } >"$scratch/toolchain.cmake"
    build=$scratch/build${emulator:+-emulated}
    cmake -S "$src" -B "$build" -G "Unix Makefiles" \
        -DCMAKE_TOOLCHAIN_FILE="$scratch/toolchain.cmake" -DDWO_FOTA_TESTS=OFF \
        >"$scratch/cmake.log" 2>&1 || { tail -30 "$scratch/cmake.log"; exit 1; }
    if [ -z "$emulator" ]; then
        grep -q "No man pages: this cross build has no CMAKE_CROSSCOMPILING_EMULATOR" \
            "$scratch/cmake.log" ||
            fail "a cross build without an emulator does not say that it makes no man pages"
        [ ! -e "$build/CMakeFiles/dwo_man_pages.dir" ] ||
            fail "a cross build without an emulator would run its programs for its man pages"
        continue
    fi
    # The man page rule alone, with the host tool in the cross-built program's place.
    ln -s "$pack" "$build/dwo_fota_pack"
    (cd "$build" && make -f CMakeFiles/dwo_man_pages.dir/build.make man/dwo_fota_pack.1) \
        >"$scratch/make.log" 2>&1 || { tail -30 "$scratch/make.log"; fail "the man page rule failed"; }
    grep -q '^\.SS list' "$build/man/dwo_fota_pack.1" || fail "the man page has no command sections"
    grep -qx "$build/dwo_fota_pack --help" "$scratch/emulator.log" 2>/dev/null ||
        fail "the man page rule ran dwo_fota_pack --help without the emulator"
    grep -qx "$build/dwo_fota_pack help list" "$scratch/emulator.log" ||
        fail "the man page rule ran dwo_fota_pack help list without the emulator"
done
echo "cross_manpage_test: a cross build runs its programs' help through the emulator for its" \
    "man pages, or makes none and says so"
rm -rf "$scratch"
