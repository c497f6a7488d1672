# Shell helpers shared by the project's tools; sourced, never run.
#
# need_packages PKG...   makes sure Debian packages are installed: as root it
#                        installs the missing ones with apt-get, never
#                        removing a package (where apt-get would, it says
#                        which and why and fails), otherwise it prints the
#                        exact apt-get line and fails.
# have_package PKG       succeeds when the package is installed.
# own_paths own|clear ROOT REL...  the folders and files a tool makes inside
#                        ROOT made its own, never through a symlink or a hard
#                        link found there (tools/pipeline/common/folders.py).
# run_tool TOOL.py ARG...  checks the arguments of a Python tool, installs
#                        what that invocation needs and runs it.

zandrel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

have_package() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

# valid_package_name WORD: succeeds for a word that can be a Debian package
# name (lower-case letters, digits, + - . and at least two characters), so
# that nothing else reaches apt-get or a printed apt-get line.
valid_package_name() {
    [[ $1 =~ ^[a-z0-9][a-z0-9+.-]+$ ]]
}

# quoted WORD...: the words quoted for a shell, for a line the user may paste.
quoted() {
    local out=() w
    for w in "$@"; do out+=("$(printf '%q' "$w")"); done
    echo "${out[*]}"
}

missing_packages() {
    local p missing=()
    for p in "$@"; do
        have_package "$p" || missing+=("$p")
    done
    echo "${missing[*]}"
}

# apt_line PKG...: the apt-get line that installs the packages and never
# removes one.
apt_line() {
    echo "apt-get install -y --no-install-recommends --no-remove $(quoted "$@")"
}

need_packages() {
    local missing plan removed
    missing=$(missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "zandrel: missing Debian packages: $missing" >&2
        echo "zandrel: install them with: sudo $(apt_line $missing)" >&2
        return 1
    fi
    echo "zandrel: installing Debian packages: $missing" >&2
    # apt-get's plan first: an install that would remove a package (one that
    # conflicts with those wanted, as g++-multilib and the cross compilers
    # do) is not made.  The package lists of a fresh machine may be empty
    # or stale.
    if ! plan=$(LC_ALL=C apt-get -s install --no-install-recommends $missing 2>&1); then
        apt-get update -q >&2
        plan=$(LC_ALL=C apt-get -s install --no-install-recommends $missing 2>&1) || {
            echo "zandrel: could not install: $missing" >&2
            tail -n 3 <<<"$plan" | sed 's/^/zandrel:   | /' >&2
            return 1
        }
    fi
    removed=$(sed -n 's/^Remv \([^ ]*\).*/\1/p' <<<"$plan")
    if [ -n "$removed" ]; then
        echo "zandrel: not installing $missing: apt-get would remove" $removed "to make room for them" \
            "(packages that cannot be installed beside them); nothing was installed or removed" >&2
        echo "zandrel: the line that would do it: apt-get install --no-install-recommends $(quoted $missing), which plans:" >&2
        grep '^Remv ' <<<"$plan" | sed 's/^/zandrel:   /' >&2
        return 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --no-remove $missing >&2 ||
        { echo "zandrel: could not install: $missing" >&2; return 1; }
}

# need_postgresql_server: installs Debian's PostgreSQL server for the tests,
# whose servers run from their own scratch folders, without the cluster
# (and the service running it) that the package makes on a first install:
# a drop-in of postgresql-common's cluster settings says not to for the
# time of the install, and goes again after it.
need_postgresql_server() {
    have_package postgresql && return 0
    if [ "$(id -u)" = 0 ]; then
        need_packages postgresql-common || return 1
        local dropin=/etc/postgresql-common/createcluster.d/zandrel-no-main-cluster.conf status=0
        mkdir -p /etc/postgresql-common/createcluster.d &&
            echo "create_main_cluster = false" >"$dropin" || return 1
        need_packages postgresql || status=1
        rm -f "$dropin"
        rmdir /etc/postgresql-common/createcluster.d 2>/dev/null
        return $status
    fi
    need_packages postgresql
}

# want_packages PKG...: need_packages for the packages of what a run can
# do without (a profile's toolchain: without it that build cannot be built
# here, and says so): only those apt-get knows of are asked for, and a
# failure is said and passed by.
want_packages() {
    local p known=()
    for p in $(missing_packages "$@"); do
        apt-cache show "$p" >/dev/null 2>&1 && known+=("$p")
    done
    [ ${#known[@]} -eq 0 ] || need_packages "${known[@]}" ||
        echo "zandrel: going on without them: a build that needs them cannot be built here" >&2
    return 0
}

# own_paths own ROOT REL...: each REL/ made a real folder below ROOT, each
# other REL cleared so that the write that follows makes a new file;
# own_paths clear ROOT REL...: each folder REL made real or gone before
# the files in it are removed.  Whatever was found there (a symlink, a hard
# link, a file where a folder belongs) is removed, never followed.
own_paths() {
    /usr/bin/python3 "$zandrel_root/tools/pipeline/common/folders.py" "$@"
}

# run_tool TOOL.py ARGUMENT...: runs a Python module of tools/pipeline/ once
# what it needs is there.  tools/pipeline/plan.py first checks the arguments
# as the tool does: a usage error or --help ends there, with nothing
# installed.  Then
# the Debian packages this invocation needs (and only those) are installed:
# the tool's own, without which it stops, and its builds' toolchains, which
# it can do without; and the tool runs in place of the shell.
run_tool() {
    local tool=$1 plan status
    shift
    need_packages python3 || exit 1
    # The plan comes on file descriptor 3; the help, on standard output as
    # it is (closed, it stays closed).
    if { true; } 2>/dev/null 4>&1; then
        { plan=$(/usr/bin/python3 "$zandrel_root/tools/pipeline/plan.py" "$tool" "$@" 3>&1 >&4 4>&-); status=$?; } 4>&1
    else
        plan=$(/usr/bin/python3 "$zandrel_root/tools/pipeline/plan.py" "$tool" "$@" 3>&1 >&-); status=$?
    fi
    [ "$status" = 0 ] && [ "${plan%% *}" = run ] || exit "$status"
    plan=${plan#run}
    need_packages ${plan%%--*} || exit 1
    want_packages ${plan#*--}
    exec /usr/bin/python3 "$zandrel_root/tools/pipeline/$tool" "$@"
}
