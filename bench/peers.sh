#!/usr/bin/env bash
# peers.sh - runs vsftpd, pure-ftpd and proftpd side by side as the
# benchmark's peers.
#
#   peers.sh WORK HOME PASSWORD VSFTPD_PORT PUREFTPD_PORT PROFTPD_PORT
#
# Each peer comes from its Debian package (proftpd from proftpd-core, with
# proftpd-mod-crypto beside it for its TLS module). An installed binary
# (/usr/sbin/vsftpd, /usr/sbin/pure-ftpd, /usr/sbin/proftpd) is used as it
# is; otherwise the package is fetched with `apt-get download` and unpacked
# with `dpkg-deb -x` into WORK/pkg, which installs nothing system-wide and
# starts no service (the packages conflict with each other, so they could not
# all be installed anyway). Shared libraries the unpacked binary lacks are
# installed with apt-get; libraries start no service.
#
# Then it creates the local user "dovrabench" with PASSWORD and HOME as its
# home (an account left by an interrupted run carries our mark and is taken
# over), and runs the servers in the foreground on 127.0.0.1, logging off.
# WORK/NAME.pid and WORK/NAME.version appear for each peer that runs. On
# SIGTERM or SIGINT it ends each server and the session processes it forked,
# each by its PID, deletes the user and the PAM service file it created,
# gives HOME back to root and removes WORK/pkg.
#
# With PEER_TLS_CERT and PEER_TLS_KEY (PEM files) in the environment, each
# peer also offers explicit TLS with that certificate, as an option next to
# plain FTP (vsftpd ssl_enable=YES, pure-ftpd -Y 1, proftpd's mod_tls).
#
# A peer that cannot be had is left out with a line on standard error; exit
# status 3 when none can run.
set -u
TLS_CERT=${PEER_TLS_CERT:-}
TLS_KEY=${PEER_TLS_KEY:-}

WORK=${1:?usage: peers.sh WORK HOME PASSWORD VSFTPD_PORT PUREFTPD_PORT PROFTPD_PORT}
HOME_DIR=${2:?home}
PASSWORD=${3:?password}
VS_PORT=${4:?vsftpd port}
PURE_PORT=${5:?pure-ftpd port}
PRO_PORT=${6:?proftpd port}

# DOVRA_BENCH_USER names another account, for a second benchmark on the
# same machine.
USER_NAME=${DOVRA_BENCH_USER:-dovrabench}
USER_MARK="dovrad benchmark peer"
PAM_NAME=$USER_NAME-vsftpd
PAM_FILE=/etc/pam.d/$PAM_NAME
PKG=$WORK/pkg

say() { echo "peers: $*" >&2; }

if [ "$(id -u)" != 0 ]; then
    say "needs root (apt-get, a local user); no peer"
    exit 3
fi
mkdir -p "$WORK"
# One benchmark's peers at a time per account.
exec 8>"/run/lock/$USER_NAME-peers.lock"
if ! flock -w 300 8; then
    say "another benchmark's peers have run for 300 s; no peer"
    exit 3
fi

# fetch_package PACKAGE: prints the folder PACKAGE is unpacked in, fetching
# and unpacking it on first use and installing the libraries it needs.
fetch_package() {
    local pkg=$1 deb
    if [ -e "$PKG/$pkg.version" ]; then
        echo "$PKG/$pkg"
        return 0
    fi
    mkdir -p "$PKG/$pkg"
    deb=$(ls "$PKG"/${pkg}_*.deb 2>/dev/null | head -n 1)
    if [ -z "$deb" ]; then
        (cd "$PKG" && timeout 120 apt-get download -q "$pkg" >>"$WORK/apt.log" 2>&1) ||
            { timeout 300 apt-get update -q -o DPkg::Lock::Timeout=120 >>"$WORK/apt.log" 2>&1 &&
              (cd "$PKG" && timeout 120 apt-get download -q "$pkg" >>"$WORK/apt.log" 2>&1); }
        deb=$(ls "$PKG"/${pkg}_*.deb 2>/dev/null | head -n 1)
    fi
    if [ -z "$deb" ] || ! dpkg-deb -x "$deb" "$PKG/$pkg"; then
        say "cannot fetch $pkg (see $WORK/apt.log)"
        return 1
    fi
    # The package's library dependencies that are not installed yet.
    local need=() dep
    for dep in $(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | grep '^lib'); do
        dpkg-query -W -f '${Status}' "$dep" 2>/dev/null | grep -q 'ok installed' || need+=("$dep")
    done
    if [ ${#need[@]} -gt 0 ]; then
        say "installing ${need[*]} for $pkg"
        DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y -q --no-install-recommends \
            -o DPkg::Lock::Timeout=120 "${need[@]}" >>"$WORK/apt.log" 2>&1 ||
            { say "apt-get install ${need[*]} failed (see $WORK/apt.log)"; return 1; }
    fi
    dpkg-deb -f "$deb" Version > "$PKG/$pkg.version"
    echo "$PKG/$pkg"
}

# peer_binary PACKAGE PATH: prints the binary to run, fetching and unpacking
# the package when it is not installed.
peer_binary() {
    local pkg=$1 path=$2 dir
    if [ -x "$path" ]; then
        echo "$path"
        return 0
    fi
    dir=$(fetch_package "$pkg") || return 1
    echo "$dir$path"
}

# peer_modules BINARY PACKAGE: prints the proftpd module folder that holds
# PACKAGE's modules: the system's beside an installed proftpd, else the
# unpacked PACKAGE. Prints nothing when PACKAGE cannot be had.
peer_modules() {
    local binary=$1 pkg=$2 dir
    if [ "$binary" = /usr/sbin/proftpd ]; then
        dpkg-query -W -f '${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' &&
            echo /usr/lib/proftpd
        return 0
    fi
    dir=$(fetch_package "$pkg") && echo "$dir/usr/lib/proftpd"
    return 0
}

version_of() {
    local pkg=$1
    if [ -e "$PKG/$pkg.version" ]; then
        cat "$PKG/$pkg.version"
    else
        dpkg-query -W -f '${Version}\n' "$pkg" 2>/dev/null || echo '?'
    fi
}

VS_PID=
PURE_PID=
PRO_PID=
made_user=0
made_pam=0

descendants() {
    local c
    for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do
        descendants "$c"
        echo "$c"
    done
}

end_tree() {
    local root=$1 pids
    [ -n "$root" ] || return 0
    pids="$(descendants "$root") $root"
    kill -TERM $pids 2>/dev/null
    for _ in $(seq 1 40); do
        kill -0 $pids 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL $pids 2>/dev/null
    wait "$root" 2>/dev/null
}

cleanup() {
    trap - EXIT TERM INT HUP
    end_tree "$VS_PID"
    end_tree "$PURE_PID"
    end_tree "$PRO_PID"
    rm -f "$WORK"/*.pid "$WORK"/*.version
    chown -R 0:0 "$HOME_DIR" 2>/dev/null
    if [ "$made_user" = 1 ] && getent passwd "$USER_NAME" | grep -q "$USER_MARK"; then
        userdel "$USER_NAME" 2>/dev/null
    fi
    [ "$made_pam" = 1 ] && rm -f "$PAM_FILE"
    rm -rf "$PKG"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

VSFTPD=$(peer_binary vsftpd /usr/sbin/vsftpd) || VSFTPD=
PUREFTPD=$(peer_binary pure-ftpd /usr/sbin/pure-ftpd) || PUREFTPD=
PROFTPD=$(peer_binary proftpd-core /usr/sbin/proftpd) || PROFTPD=
PRO_MODULES=
[ -n "$PROFTPD" ] && PRO_MODULES=$(peer_modules "$PROFTPD" proftpd-mod-crypto)
if [ -z "$VSFTPD$PUREFTPD$PROFTPD" ]; then
    say "no peer can run"
    exit 3
fi

if getent passwd "$USER_NAME" >/dev/null; then
    if ! getent passwd "$USER_NAME" | grep -q "$USER_MARK"; then
        say "a user $USER_NAME exists that this script did not create; no peer"
        exit 3
    fi
    usermod --home "$HOME_DIR" "$USER_NAME"
else
    useradd --system --no-create-home --home-dir "$HOME_DIR" \
        --shell /bin/sh --comment "$USER_MARK" "$USER_NAME" || exit 3
fi
made_user=1
# A cheap hash (SHA-512 crypt at its fewest rounds): the session rate then
# measures the servers, not the cost that the system's default hash adds by
# design to every login.
echo "$USER_NAME:$PASSWORD" | chpasswd -c SHA512 -s 1000 || exit 3
chown -R "$USER_NAME" "$HOME_DIR"

if [ -n "$VSFTPD" ]; then
    printf 'auth required pam_unix.so\naccount required pam_unix.so\n' > "$PAM_FILE"
    made_pam=1
    mkdir -p "$WORK/vsftpd-empty"
    chmod 0555 "$WORK/vsftpd-empty"
    cat > "$WORK/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$VS_PORT
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$HOME_DIR
chroot_local_user=NO
pam_service_name=$PAM_NAME
userlist_enable=NO
tcp_wrappers=NO
secure_chroot_dir=$WORK/vsftpd-empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
syslog_enable=NO
dual_log_enable=NO
vsftpd_log_file=$WORK/vsftpd.log
dirmessage_enable=NO
connect_from_port_20=NO
pasv_enable=YES
port_enable=YES
max_clients=0
max_per_ip=0
idle_session_timeout=900
data_connection_timeout=300
delay_failed_login=0
ftpd_banner=peer ready
EOF
    if [ -n "$TLS_CERT" ]; then
        # TLS offered, never forced. vsftpd's own default cipher list names a
        # cipher OpenSSL 3 no longer has, hence ssl_ciphers; its session-reuse
        # check is off, as the benchmark client resumes where it can anyway.
        cat >> "$WORK/vsftpd.conf" <<EOF
ssl_enable=YES
rsa_cert_file=$TLS_CERT
rsa_private_key_file=$TLS_KEY
allow_anon_ssl=NO
force_local_logins_ssl=NO
force_local_data_ssl=NO
ssl_request_cert=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
EOF
    fi
    "$VSFTPD" "$WORK/vsftpd.conf" 8>&- &
    VS_PID=$!
    version_of vsftpd > "$WORK/vsftpd.version"
    echo "$VS_PID" > "$WORK/vsftpd.pid"
    say "vsftpd $(cat "$WORK/vsftpd.version") pid $VS_PID on 127.0.0.1:$VS_PORT"
fi

if [ -n "$PUREFTPD" ]; then
    # Foreground (no -B), system accounts, no anonymous access, no name
    # look-ups, no syslog, limits far above what the benchmark opens, and a
    # listing limit above the largest directory of the fixture.
    tls=()
    [ -n "$TLS_CERT" ] && tls=(-Y 1 -2 "$TLS_CERT,$TLS_KEY")
    "$PUREFTPD" -S "127.0.0.1,$PURE_PORT" -4 -l unix -E -H -f none -u 1 \
        -c 4000 -C 4000 -L 1000000:8 -I 15 -U 022:022 "${tls[@]}" 8>&- &
    PURE_PID=$!
    version_of pure-ftpd > "$WORK/pure-ftpd.version"
    echo "$PURE_PID" > "$WORK/pure-ftpd.pid"
    say "pure-ftpd $(cat "$WORK/pure-ftpd.version") pid $PURE_PID on 127.0.0.1:$PURE_PORT"
fi

if [ -n "$PROFTPD" ]; then
    # Standalone in the foreground (-n), system accounts through the
    # password file (no PAM), no delays against guessing, no look-ups, no
    # logs, no limits, sendfile for downloads. PRO_MODULES is the folder of
    # the package's loadable modules (mod_tls), for a configuration that
    # loads them.
    {
        cat <<EOF
ServerName "peer"
ServerType standalone
ServerIdent on "peer ready"
UseIPv6 off
DefaultAddress 127.0.0.1
SocketBindTight on
Port $PRO_PORT
User nobody
Group nogroup
PidFile $WORK/proftpd.run.pid
ScoreboardFile $WORK/proftpd.scoreboard
SystemLog NONE
TransferLog NONE
WtmpLog off
UseReverseDNS off
AuthPAM off
AuthOrder mod_auth_unix.c
RequireValidShell off
UseFtpUsers off
DelayEngine off
ControlsEngine off
MaxInstances none
MaxClients none
MaxClientsPerHost none
MaxLoginAttempts 100
Umask 022 022
AllowOverwrite on
TimeoutLogin 300
TimeoutIdle 900
TimeoutNoTransfer 900
TimeoutStalled 300
UseSendfile on
EOF
        [ -n "$PRO_MODULES" ] && echo "ModulePath $PRO_MODULES"
        if [ -n "$TLS_CERT" ] && [ -n "$PRO_MODULES" ]; then
            # mod_tls from proftpd-mod-crypto: TLS offered, never required,
            # and data connections accepted without session reuse, as for
            # vsftpd.
            cat <<EOF
LoadModule mod_tls.c
TLSEngine on
TLSProtocol TLSv1.2 TLSv1.3
TLSRSACertificateFile $TLS_CERT
TLSRSACertificateKeyFile $TLS_KEY
TLSRequired off
TLSVerifyClient off
TLSOptions NoSessionReuseRequired
EOF
        fi
    } > "$WORK/proftpd.conf"
    "$PROFTPD" -n -c "$WORK/proftpd.conf" 8>&- &
    PRO_PID=$!
    version_of proftpd-core > "$WORK/proftpd.version"
    echo "$PRO_PID" > "$WORK/proftpd.pid"
    say "proftpd $(cat "$WORK/proftpd.version") pid $PRO_PID on 127.0.0.1:$PRO_PORT"
fi

# Until told to stop, or until every server has ended.
while [ -n "$VS_PID$PURE_PID$PRO_PID" ]; do
    wait -n
    [ -n "$VS_PID" ] && ! kill -0 "$VS_PID" 2>/dev/null && { say "vsftpd ended"; VS_PID=; }
    [ -n "$PURE_PID" ] && ! kill -0 "$PURE_PID" 2>/dev/null && { say "pure-ftpd ended"; PURE_PID=; }
    [ -n "$PRO_PID" ] && ! kill -0 "$PRO_PID" 2>/dev/null && { say "proftpd ended"; PRO_PID=; }
done
exit 0
