#!/bin/sh
# cmake --install into a clean folder and the Debian package from cpack -G DEB, each unpacked
# where nothing else is: the host tool runs from there (--version, a whole delta and rehearse
# with the agent it installs), with its man pages and bash completion in place.
#
#   install_test.sh BUILD_DIR SCRATCH_DIR
set -eu
build=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "install_test: $*" >&2; exit 1; }
# A cross build (a toolchain file) makes no man pages unless it can run its programs, and its
# Debian package is for another architecture: those parts are checked on native builds.
cross=false
if grep -q '^CMAKE_TOOLCHAIN_FILE:[A-Z]*=..*' "$build/CMakeCache.txt"; then
    cross=true
fi

# A small pair of releases for the installed tool to work on.
mkdir -p "$scratch/old/rootfs/etc_ro" "$scratch/new/rootfs/etc_ro" "$scratch/old/imagefs" \
    "$scratch/new/imagefs"
echo "dwo_version=R1" >"$scratch/old/rootfs/etc_ro/dwo_version"
echo "dwo_version=R2" >"$scratch/new/rootfs/etc_ro/dwo_version"
seq 1 20000 >"$scratch/old/imagefs/ap_cpuap.bin"
seq 1 20000 | sed 's/^1234$/new/' >"$scratch/new/imagefs/ap_cpuap.bin"

# check PREFIX LABEL [INSTALLED_PREFIX]: the tool of an installed tree, with its pages and
# completion (INSTALLED_PREFIX: the prefix the tree was installed for, default PREFIX).
check() {
    prefix=$1
    label=$2
    docprefix=${3:-$1}
    tool=$prefix/bin/dwo_fota_pack
    [ -x "$tool" ] || fail "$label: no bin/dwo_fota_pack"
    "$tool" --version | grep -q '^dwo_fota_pack ' || fail "$label: --version does not answer"
    if [ ! -d "$build/man" ] && $cross; then
        echo "install_test: $label: no man pages in this cross build"
    else
    for page in man1/dwo_fota_pack.1 man8/dwo_fota_reco.8; do
        [ -f "$prefix/share/man/$page.gz" ] || fail "$label: no share/man/$page.gz"
        # The documentation folder it names is the one of this prefix.
        gzip -dc "$prefix/share/man/$page.gz" | grep -qF "$docprefix/share/doc/dwo-fota-pack" ||
            fail "$label: $page does not name $docprefix/share/doc/dwo-fota-pack"
    done
    # The page renders, and names every command the tool's --help names.
    text=$(MANWIDTH=100 man -l "$prefix/share/man/man1/dwo_fota_pack.1.gz" 2>/dev/null) ||
        fail "$label: man cannot render dwo_fota_pack.1"
    for c in $("$tool" --help | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p'); do
        printf '%s\n' "$text" | grep -q "usage: dwo_fota_pack $c" ||
            fail "$label: the man page lacks the command $c"
    done
    MANWIDTH=100 man -l "$prefix/share/man/man8/dwo_fota_reco.8.gz" 2>/dev/null |
        grep -q 'update_recovery_kernel' || fail "$label: dwo_fota_reco.8 lacks the commands"
    fi
    completion=$prefix/share/bash-completion/completions/dwo_fota_pack
    [ -f "$completion" ] || fail "$label: no bash completion"
    words=$(bash -c '. "$1"; COMP_WORDS=("$2" reh); COMP_CWORD=1; _dwo_fota_pack; echo "${COMPREPLY[*]}"' \
        sh "$completion" "$tool")
    [ "$words" = rehearse ] || fail "$label: the installed completion gives '$words'"
    for doc in json.md copyright changelog.gz; do
        [ -f "$prefix/share/doc/dwo-fota-pack/$doc" ] || fail "$label: no share/doc/dwo-fota-pack/$doc"
    done
    # A package made and rehearsed by the installed tool, with the agent it installed.
    "$tool" delta --old "$scratch/old" --new "$scratch/new" -o "$scratch/$label.package" --quiet \
        2>"$scratch/$label.delta.err" || fail "$label: delta failed: $(cat "$scratch/$label.delta.err")"
    "$tool" rehearse "$scratch/old" "$scratch/new" "$scratch/$label.package" \
        >"$scratch/$label.rehearse" 2>&1 ||
        fail "$label: rehearse failed: $(tail -5 "$scratch/$label.rehearse")"
}

# 1. cmake --install into a clean prefix.
cmake --install "$build" --prefix "$scratch/prefix" --component host >"$scratch/install.log" ||
    fail "cmake --install failed"
check "$scratch/prefix" prefix

# 2. The Debian package, unpacked into an empty root.
if $cross; then
    echo "install_test: cmake --install gives a working dwo_fota_pack (the Debian package is checked on native builds)"
    rm -rf "$scratch"
    exit 0
fi
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/cpack" \
    >"$scratch/cpack.log" 2>&1) || { tail -20 "$scratch/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(ls "$scratch"/cpack/dwo-fota-pack_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "cpack made no dwo-fota-pack_*.deb: $(ls "$scratch/cpack")"
dpkg-deb -f "$deb" Package | grep -qx dwo-fota-pack || fail "the package is not named dwo-fota-pack"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the package names no dependencies"
mkdir "$scratch/root"
dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -f "$deb" Recommends | grep -q 'bash-completion' || fail "the package does not recommend bash-completion"
file "$scratch/root/usr/bin/dwo_fota_pack" | grep -q ', stripped' || fail "the packaged tool is not stripped"
check "$scratch/root/usr" deb /usr
echo "install_test: cmake --install and $(basename "$deb") each give a working dwo_fota_pack with its man pages and completion"
rm -rf "$scratch"
