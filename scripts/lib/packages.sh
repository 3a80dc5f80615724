# Sourced by the scripts that need Debian packages.
#
#   need_packages WHO PACKAGE...
#
# Installs the packages that are not installed yet (as root: apt-get update, then one install).
# Returns 0 when all are installed; otherwise prints "WHO: missing Debian packages: ..." on
# standard error and returns 1 (not root, or the install failed). A caller that needs a foreign
# architecture (armhf) adds it before the call.
need_packages() {
    _who=$1
    shift
    _missing=""
    for _p in "$@"; do
        dpkg-query -W -f='${Status}' "$_p" 2>/dev/null | grep -q "install ok installed" ||
            _missing="$_missing $_p"
    done
    [ -n "$_missing" ] || return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "$_who: missing Debian packages:$_missing (run as root to install them)" >&2
        return 1
    fi
    apt-get update -q >/dev/null &&
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $_missing && return 0
    echo "$_who: cannot install Debian packages:$_missing" >&2
    return 1
}
