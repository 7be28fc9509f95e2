#!/usr/bin/env bash
# peer-vsftpd.sh - runs vsftpd as the benchmark's peer server.
#
#   peer-vsftpd.sh WORK PORT HOME PASSWORD
#
# Installs vsftpd with apt-get when it is missing (without letting the
# package start its system service, and stopping the service should it start
# anyway), creates the local user "dovrabench" with PASSWORD and HOME as its
# home, writes WORK/vsftpd.conf (127.0.0.1:PORT, the user's home as its FTP
# root, uploads allowed, logging off) and runs vsftpd in the foreground, its
# PID in WORK/vsftpd.pid. On SIGTERM or SIGINT it ends vsftpd and the session
# processes it forked, each by its PID, deletes the user and the PAM service
# file it created, and gives HOME back to root.
#
# Exit status 3: vsftpd cannot be had here (not root, or no package).
set -u

WORK=${1:?usage: peer-vsftpd.sh WORK PORT HOME PASSWORD}
PORT=${2:?port}
HOME_DIR=${3:?home}
PASSWORD=${4:?password}

USER_NAME=dovrabench
USER_MARK="dovrad benchmark peer"
PAM_NAME=dovrabench-vsftpd
PAM_FILE=/etc/pam.d/$PAM_NAME
VSFTPD=/usr/sbin/vsftpd

say() { echo "peer-vsftpd: $*" >&2; }

if [ "$(id -u)" != 0 ]; then
    say "needs root (apt-get, a local user); no peer"
    exit 3
fi

install_vsftpd() {
    [ -x "$VSFTPD" ] && return 0
    say "installing vsftpd with apt-get"
    local made_policy=0
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        # Debian's way to keep a package's postinst from starting services.
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod 0755 /usr/sbin/policy-rc.d
        made_policy=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    timeout 300 apt-get install -y -q -o DPkg::Lock::Timeout=120 vsftpd >"$WORK/apt.log" 2>&1 ||
        { timeout 300 apt-get update -q -o DPkg::Lock::Timeout=120 >>"$WORK/apt.log" 2>&1 &&
          timeout 300 apt-get install -y -q -o DPkg::Lock::Timeout=120 vsftpd >>"$WORK/apt.log" 2>&1; }
    local rc=$?
    [ "$made_policy" = 1 ] && rm -f /usr/sbin/policy-rc.d
    if [ $rc != 0 ] || [ ! -x "$VSFTPD" ]; then
        say "apt-get install vsftpd failed (see $WORK/apt.log); no peer"
        return 1
    fi
    # Should the package have started its service all the same, stop it
    # through the service manager: it would hold port 21 and our CPU.
    if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet vsftpd 2>/dev/null; then
        systemctl stop vsftpd
    elif [ -x /etc/init.d/vsftpd ] && /etc/init.d/vsftpd status >/dev/null 2>&1; then
        /etc/init.d/vsftpd stop >/dev/null 2>&1
    fi
    return 0
}

mkdir -p "$WORK"
install_vsftpd || exit 3

VS_PID=
made_user=0
made_pam=0

descendants() {
    local p c
    for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do
        descendants "$c"
        echo "$c"
    done
}

cleanup() {
    trap - EXIT TERM INT HUP
    if [ -n "$VS_PID" ]; then
        local pids
        pids="$(descendants "$VS_PID") $VS_PID"
        kill -TERM $pids 2>/dev/null
        for _ in $(seq 1 40); do
            kill -0 $pids 2>/dev/null || break
            sleep 0.05
        done
        kill -KILL $pids 2>/dev/null
        wait "$VS_PID" 2>/dev/null
    fi
    rm -f "$WORK/vsftpd.pid" "$WORK/vsftpd.version"
    chown -R 0:0 "$HOME_DIR" 2>/dev/null
    if [ "$made_user" = 1 ] && getent passwd "$USER_NAME" | grep -q "$USER_MARK"; then
        userdel "$USER_NAME" 2>/dev/null
    fi
    [ "$made_pam" = 1 ] && rm -f "$PAM_FILE"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# The account. One left behind by an interrupted run carries our mark and
# is taken over; any other account of that name is left alone.
if getent passwd "$USER_NAME" >/dev/null; then
    if ! getent passwd "$USER_NAME" | grep -q "$USER_MARK"; then
        say "a user $USER_NAME exists that this script did not create; no peer"
        exit 3
    fi
    usermod --home "$HOME_DIR" "$USER_NAME"
else
    useradd --system --no-create-home --home-dir "$HOME_DIR" \
        --shell /usr/sbin/nologin --comment "$USER_MARK" "$USER_NAME" || exit 3
fi
made_user=1
echo "$USER_NAME:$PASSWORD" | chpasswd || exit 3
chown -R "$USER_NAME" "$HOME_DIR"

# A PAM service of our own: the packaged one also demands a login shell.
printf 'auth required pam_unix.so\naccount required pam_unix.so\n' > "$PAM_FILE"
made_pam=1

mkdir -p "$WORK/vsftpd-empty"
chmod 0555 "$WORK/vsftpd-empty"
cat > "$WORK/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PORT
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

dpkg-query -W -f '${Version}\n' vsftpd > "$WORK/vsftpd.version" 2>/dev/null
"$VSFTPD" "$WORK/vsftpd.conf" &
VS_PID=$!
echo "$VS_PID" > "$WORK/vsftpd.pid"
say "vsftpd $(cat "$WORK/vsftpd.version") pid $VS_PID on 127.0.0.1:$PORT"
wait "$VS_PID"
rc=$?
VS_PID=
say "vsftpd ended with status $rc"
exit $rc
