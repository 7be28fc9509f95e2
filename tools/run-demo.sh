#!/usr/bin/env bash
# tools/run-demo.sh [BUILD [PORT]] - what `make run` does: builds the
# release binary quietly, copies demo/ to BUILD/run, makes a self-signed
# certificate there with openssl so that the demo offers TLS too, and
# serves it on 127.0.0.1:PORT (2121) until Ctrl-C.
#
# It refuses, changing nothing, while another demo of the same BUILD runs
# (a lock held for the server's lifetime) or while something listens on the
# port. The server runs in a process group of its own that owns the
# terminal, so Ctrl-C stops the server alone and make sees a clean exit.
set -u
cd "$(dirname "$0")/.."
B=${1:-build}
port=${2:-2121}
run=$B/run
url="ftp://127.0.0.1:$port/"

say() { echo "make run: $*" >&2; }

# The inodes of the sockets that listen on the port, on any local address.
listeners() {
    grep -hE "^ *[0-9]+: [0-9A-F]+:$(printf '%04X' "$1") [0-9A-F]+:[0-9A-F]+ 0A " \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk '{print $10}'
}

# True when a socket listens on the port, on any local address.
listening() {
    [ -n "$(listeners "$1")" ]
}

# True when process $1 itself listens on port $2: when the server lost the
# port, whoever took it does not count.
listening_by() {
    local inode
    for inode in $(listeners "$2"); do
        ls -l "/proc/$1/fd" 2>/dev/null | grep -qF "socket:[$inode]" && return 0
    done
    return 1
}

tools/deps.sh run || exit 1
mkdir -p "$B"
exec 9>"$B/run.lock"
if ! flock -n 9; then
    say "another make run is serving $run; stop it first. Nothing was changed."
    exit 1
fi
if listening "$port"; then
    say "port $port is already in use on this machine (another make run, or some other"
    say "server); stop it or choose another port: make run RUN_PORT=N. Nothing was changed."
    exit 1
fi

log=$B/release-build.log
if ! { cmake -S . -B "$B/release" -DCMAKE_BUILD_TYPE=Release -DDOVRA_TESTS=OFF &&
       cmake --build "$B/release" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}"; } >"$log" 2>&1; then
    cat "$log"
    say "the build failed; its output is above and in $log"
    exit 1
fi

# A scratch copy, so uploads never touch the source tree.
rm -rf "$run" && mkdir -p "$run" && cp -R demo/. "$run/" || exit 1
if [ "$port" != 2121 ]; then
    sed -i "s|<server_port>[0-9]*</server_port>|<server_port>$port</server_port>|" "$run/config.xml"
fi

# TLS for the demo: a certificate of its own, made for this copy only, so
# that no key is ever shipped. Clients need -k (or their equivalent) to
# accept it; the server sends it as the certificate of 127.0.0.1.
mkdir -p "$run/tls" &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1 -keyout "$run/tls/demo-key.pem" \
        -out "$run/tls/demo-cert.pem" >"$B/run-cert.log" 2>&1 ||
    { cat "$B/run-cert.log"; say "openssl could not make the demo's certificate"; exit 1; }
sed -i 's|</config>|  <tls_cert_file>tls/demo-cert.pem</tls_cert_file>\n  <tls_key_file>tls/demo-key.pem</tls_key_file>\n</config>|' \
    "$run/config.xml" || exit 1

# The banner waits until the server listens; a server that does not
# (its bind failed) is stopped.
pidfile=$B/run.pid
failed=$B/run.failed
rm -f "$pidfile" "$failed"
(
    exec 9>&-
    deadline=$((SECONDS + 10))
    while [ "$SECONDS" -lt "$deadline" ]; do
        if [ -s "$pidfile" ] && listening_by "$(cat "$pidfile")" "$port"; then
            sleep 0.2
            cat <<EOF

  dovrad serves the demo at $url
  users:   anonymous (no password, read-only), demo (password demo)
  files:   $run/root/<user>/ (uploads land there; demo/ stays as it is)
  logs:    $run/logs/<date>.txt and this terminal
  try:     curl -u demo:demo ${url}README.txt
  TLS:     curl --ssl-reqd -k -u demo:demo ${url}README.txt
           (-k: the demo's certificate is self-signed; AUTH TLS is offered, not required)
  Ctrl-C to stop.

EOF
            exit 0
        fi
        sleep 0.1
    done
    : > "$failed"
    say "dovrad did not start listening on 127.0.0.1:$port (see its output above)"
    [ -s "$pidfile" ] && kill "$(cat "$pidfile")"
) &
watcher=$!

# With job control on, the server's process group gets the terminal.
set -m
trap : INT
bash -c 'echo $$ > "$0" && exec "$@"' "$pidfile" "$B/release/dovrad" -C "$run"
rc=$?
kill "$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null
rm -f "$pidfile"
if [ -e "$failed" ]; then
    rm -f "$failed"
    exit 1
fi
# 130 and 143: ended by Ctrl-C or a plain kill, the normal way to stop it.
case $rc in
    0|130|143) echo; echo "make run: stopped; the demo tree stays in $run" ;;
    *) say "dovrad ended with status $rc"; exit "$rc" ;;
esac
exit 0
