#!/bin/sh
# tools/check-unit.sh [UNIT] - scores the systemd unit (contrib/dovrad.service
# by default, with its install paths filled in as `make install` fills them)
# with `systemd-analyze security`, offline, so no running systemd is needed.
# Prints the overall exposure line and exits 1 when the score is not below
# the bound the unit is kept under (MAX, 2.5 unless set).
set -eu
unit=${1:-$(dirname "$0")/../contrib/dovrad.service}
max=${MAX:-2.5}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -e 's|@CONFDIR@|/etc/dovrad|g' -e 's|@SBINDIR@|/usr/sbin|g' -e 's|@BINDIR@|/usr/bin|g' \
    "$unit" > "$dir/dovrad.service"
out=$(systemd-analyze security --offline=yes --no-pager "$dir/dovrad.service" 2>&1) || {
    echo "$out"
    exit 1
}
line=$(echo "$out" | grep 'Overall exposure level')
echo "$line"
score=$(echo "$line" | sed -n 's/.*: \([0-9.]*\) .*/\1/p')
if [ -z "$score" ] || [ "$(awk -v s="$score" -v m="$max" 'BEGIN { print (s < m) }')" != 1 ]; then
    echo "check-unit: the unit scores ${score:-nothing}, not below $max" >&2
    echo "$out" | grep '✗' >&2 || true
    exit 1
fi
