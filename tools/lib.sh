# Shell helpers shared by the project's tools; sourced, never run.
#
# need_packages PKG...   makes sure Debian packages are installed: as root it
#                        installs the missing ones with apt-get, otherwise it
#                        prints the exact apt-get line and fails.
# have_package PKG       succeeds when the package is installed.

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

need_packages() {
    local missing
    missing=$(missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "zandrel: missing Debian packages: $missing" >&2
        echo "zandrel: install them with: sudo apt-get install -y --no-install-recommends $(quoted $missing)" >&2
        return 1
    fi
    echo "zandrel: installing Debian packages: $missing" >&2
    # The package lists of a fresh machine may be empty or stale.
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >&2; then
        apt-get update -q >&2 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >&2 ||
            { echo "zandrel: could not install: $missing" >&2; return 1; }
    fi
}
