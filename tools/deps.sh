#!/usr/bin/env bash
# tools/deps.sh GROUP... - finds the Debian packages that the named groups
# need and that are missing; installs them with apt-get when run as root,
# otherwise prints the one sudo line (update, then install) and fails.
#
#   tools/deps.sh run            build the server (make run)
#   tools/deps.sh run test       build and run every test (make test)
#   tools/deps.sh run test fuzz  what CI runs (.ci/run)
#   tools/deps.sh run bench      the benchmark and its peers' set-up (make bench)
#   tools/deps.sh run deb        the Debian package (make deb)
#   tools/deps.sh lint           its checks: lintian and groff (make deb-check)
#   tools/deps.sh --list         the table, then exits
#
# Silent when nothing is missing. Uses shell built-ins only besides the
# package query and apt-get, so that a test can run it with a PATH that
# hides what is installed. The package query is $DOVRA_DPKG_QUERY (default
# dpkg-query), called as `dpkg-query -W -f='${Status}' PACKAGE`.
set -u

# One line per need: group, probe, package. A probe is cmd:NAME (a command
# on PATH), file:PATH (an existing file) or pkg:NAME (an installed package).
# A package named twice is installed once.
DEPS_TABLE='
run    cmd:cmake                   cmake
run    cmd:g++                     g++
run    cmd:make                    make
run    cmd:openssl                 openssl
run    cmd:curl                    curl
run    pkg:libssl-dev              libssl-dev
test   pkg:libgtest-dev            libgtest-dev
test   cmd:python3                 python3
test   cmd:wget                    wget
test   cmd:lftp                    lftp
test   pkg:haproxy                 haproxy
test   cmd:fail2ban-regex          fail2ban
test   cmd:systemd-analyze         systemd
test   cmd:dpkg-deb                dpkg
test   cmd:rclone                  rclone
test   cmd:ncftpls                 ncftp
test   cmd:tnftp                   tnftp
test   cmd:busybox                 busybox
test   cmd:ss                      iproute2
test   cmd:node                    nodejs
test   cmd:npm                     npm
test   cmd:lintian                 lintian
test   cmd:groff                   groff-base
test   cmd:man                     man-db
test   file:/usr/sbin/make-ssl-cert ssl-cert
test   file:/usr/share/i18n/charmaps/ISO-8859-1.gz locales
deb    cmd:cpack                   cmake
deb    cmd:dpkg-deb                dpkg
deb    cmd:gzip                    gzip
lint   cmd:lintian                 lintian
lint   cmd:groff                   groff-base
fuzz   cmd:clang++                 clang
fuzz   pkg:libclang-rt-14-dev      libclang-rt-14-dev
fresh  cmd:debootstrap             debootstrap
bench  cmd:python3                 python3
bench  cmd:ps                      procps
bench  cmd:dpkg-deb                dpkg
bench  cmd:apt-get                 apt
bench  cmd:chpasswd                passwd
bench  cmd:useradd                 passwd
'

dpkg_query=${DOVRA_DPKG_QUERY:-dpkg-query}

probe() {
    local kind=${1%%:*} name=${1#*:} status
    case $kind in
        cmd)  command -v "$name" >/dev/null 2>&1 ;;
        file) [ -e "$name" ] ;;
        pkg)  status=$("$dpkg_query" -W -f='${Status}' "$name" 2>/dev/null) &&
              [ "${status##* }" = installed ] ;;
        *)    echo "deps.sh: bad probe '$1'" >&2; return 2 ;;
    esac
}

# Prints "package probe" for every missing need of the groups in $@.
missing() {
    local group probe pkg want
    while read -r group probe pkg; do
        [ -n "$group" ] || continue
        for want in "$@"; do
            if [ "$want" = "$group" ]; then
                probe "$probe" || echo "$pkg $probe"
                break
            fi
        done
    done <<< "$DEPS_TABLE"
}

if [ $# -eq 0 ]; then
    echo "usage: tools/deps.sh GROUP...   (groups: run test deb lint fuzz fresh bench; --list)" >&2
    exit 2
fi
if [ "$1" = --list ]; then
    while read -r line; do [ -n "$line" ] && echo "$line"; done <<< "$DEPS_TABLE"
    exit 0
fi
for want in "$@"; do
    case $'\n'"$DEPS_TABLE" in
        *$'\n'"$want "*) ;;
        *) echo "deps.sh: unknown group '$want'" >&2; exit 2 ;;
    esac
done

# Packages in table order, each once.
pkgs=() what=()
while read -r pkg probe; do
    [ -n "$pkg" ] || continue
    what+=("${probe#*:}")
    case " ${pkgs[*]} " in *" $pkg "*) continue ;; esac
    pkgs+=("$pkg")
done <<< "$(missing "$@")"
[ ${#pkgs[@]} -eq 0 ] && exit 0

echo "deps.sh: missing: ${what[*]}"
if [ "$EUID" -ne 0 ]; then
    echo "deps.sh: install them with:"
    echo "sudo apt-get update && sudo apt-get install -y --no-install-recommends ${pkgs[*]}"
    exit 1
fi

echo "deps.sh: apt-get install -y ${pkgs[*]}"
export DEBIAN_FRONTEND=noninteractive
# Other builds on the machine may hold the package lock for a while.
lock=(-o DPkg::Lock::Timeout=600)
apt-get "${lock[@]}" update -qq || exit 1
apt-get "${lock[@]}" install -y -qq --no-install-recommends "${pkgs[@]}" || exit 1

still=$(missing "$@")
if [ -n "$still" ]; then
    echo "deps.sh: still missing after apt-get: $(echo $still)" >&2
    exit 1
fi
exit 0
