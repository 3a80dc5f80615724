# Sourced by the scripts that need Debian packages.
#
#   need_packages WHO PACKAGE...
#
# Installs the packages that are not installed yet (as root: apt-get update, then one install;
# both wait while another apt or dpkg run holds the lock).
# Returns 0 when all are installed; otherwise prints "WHO: missing Debian packages: ..." on
# standard error and returns 1 (not root, or the install failed). A caller that needs a foreign
# architecture (armhf) adds it before the call.
#
#   packages_for ROLE
#
# Prints the packages of ROLE in scripts/lib/debian-packages (DWO_PACKAGES_FILE names another
# list), one line, "@ROLE" and "@ROLE:ARCH" expanded. Run from the top of the source tree, as
# the scripts are. An unknown role is an error: "packages_for: no role ROLE in FILE" on standard
# error, status 1.
# apt_get ARGS...: apt-get ARGS, waiting while another apt or dpkg run holds the package lock
# (up to about 20 minutes) instead of failing at once; any other failure is returned as it is.
apt_get() {
    _tries=0
    _err=$(mktemp)
    while :; do
        if apt-get -o DPkg::Lock::Timeout=60 "$@" 2>"$_err"; then
            rm -f "$_err"
            return 0
        fi
        if [ "$_tries" -lt 20 ] &&
            grep -qiE 'could not get lock|unable to acquire|is another process using it' "$_err"; then
            _tries=$((_tries + 1))
            echo "apt is busy (another apt or dpkg run holds its lock); waiting, try $_tries" >&2
            sleep "${APT_LOCK_WAIT:-60}"
            continue
        fi
        cat "$_err" >&2
        rm -f "$_err"
        return 1
    done
}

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
    apt_get update -q >/dev/null &&
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive apt_get install -y -q --no-install-recommends $_missing && return 0
    echo "$_who: cannot install Debian packages:$_missing" >&2
    return 1
}

packages_for() {
    _file=${DWO_PACKAGES_FILE:-scripts/lib/debian-packages}
    awk -v want="$1" -v file="$_file" '
        /^[ \t]*(#|$)/ { next }
        /^[ \t]/ { if (role != "") list[role] = list[role] " " $0; next }
        {
            role = $1; sub(/:$/, "", role)
            line = $0; sub(/^[^:]*:/, "", line)
            list[role] = line
        }
        function expand(r, arch, depth,    n, i, w, out, sub_r, sub_a, p) {
            if (!(r in list) || depth > 8) { bad = r; return "" }
            n = split(list[r], w, /[ \t]+/)
            out = ""
            for (i = 1; i <= n; i++) {
                if (w[i] == "") continue
                if (substr(w[i], 1, 1) == "@") {
                    sub_r = substr(w[i], 2); sub_a = arch
                    p = index(sub_r, ":")
                    if (p > 0) { sub_a = substr(sub_r, p + 1); sub_r = substr(sub_r, 1, p - 1) }
                    out = out " " expand(sub_r, sub_a, depth + 1)
                } else {
                    out = out " " w[i] (arch != "" && index(w[i], ":") == 0 ? ":" arch : "")
                }
            }
            return out
        }
        END {
            got = expand(want, "", 0)
            if (bad != "") { printf "packages_for: no role %s in %s\n", bad, file > "/dev/stderr"; exit 1 }
            gsub(/^ +| +$/, "", got); gsub(/ +/, " ", got)
            print got
        }' "$_file"
}
