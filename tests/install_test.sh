#!/usr/bin/env bash
# cmake --install into a scratch DESTDIR: the executable and veldrin-top,
# the unit, the example beside the configuration path, and an operator's
# config.ini kept.
set -euo pipefail
build=$1
config=$2  # the configuration path compiled in
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest cmake --install "$build" --prefix /usr/local > /dev/null
conf=$dest$config
test -x "$dest/usr/local/bin/veldrin"
# The metrics console beside it; its usage needs no Python module.
usage=$("$dest/usr/local/bin/veldrin-top" --help)
grep -q '^usage: veldrin-top ' <<< "$usage"
test -f "$dest/usr/local/lib/systemd/system/veldrin.service"
test -f "$(dirname "$conf")/config.ini.example"
cmp "$conf" "$(dirname "$conf")/config.ini.example"
[ "$(stat -c %a "$conf")" = 640 ] || { echo "config.ini is not 0640"; exit 1; }
test -f "$dest/usr/local/lib/sysusers.d/veldrin.conf"

echo "; edited by the operator" >> "$conf"
DESTDIR=$dest cmake --install "$build" --prefix /usr/local > /dev/null
grep -q "edited by the operator" "$conf" || { echo "config.ini was overwritten"; exit 1; }

unit=$dest/usr/local/lib/systemd/system/veldrin.service
grep -q '^ExecStart=/usr/local/bin/veldrin$' "$unit"
grep -q '^Restart=on-failure$' "$unit"
if command -v systemd-analyze > /dev/null; then
  sed -i "s|^ExecStart=|ExecStart=$dest|" "$unit"
  systemd-analyze verify --man=no "$unit"  # no manual page outside the Debian package
fi
