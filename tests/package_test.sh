#!/usr/bin/env bash
# The Debian package judged by Debian's own tools: lintian; systemd-analyze
# on its unit (security exposure at most 2.0, verify); and dpkg installing,
# reinstalling, removing and purging it in a scratch root, its maintainer
# scripts run against that root (DPKG_ROOT), never the machine's own.
set -euo pipefail
# Ownership is part of what is judged: without root, fakeroot keeps it.
[ "$(id -u)" -eq 0 ] || exec fakeroot -- "$0" "$@"
deb=$(realpath "$1")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== lintian (the info tags left are explained in README.md)"
status=0
out=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || status=$?
grep -v '^running with root privileges' <<< "$out" || true
[ $status -eq 0 ] || fail "lintian reports errors or warnings"

mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log" "$root/etc"
touch "$root/var/lib/dpkg/status"
# The scratch root holds none of the dependencies; the scripts use this
# machine's tools with DPKG_ROOT set.
pkg() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" > "$root/dpkg.out" 2>&1 \
          || { cat "$root/dpkg.out"; fail "dpkg $*"; }; }
id_of() { awk -F: -v n=veldrin '$1 == n { print $3 }' "$root/etc/$1"; }
# ini_value FILE SECTION KEY: the key's value where a line sets it, comments
# skipped.
ini_value() {
  awk -v s="[$2]" -v k="$3" '/^\[/ { in_s = ($0 == s); next }
    in_s && $0 ~ "^" k " *=" { sub(/^[^=]*= */, ""); print }' "$1"
}
owner() { stat -c '%a %u:%g' "$1"; }

conf=$root/etc/veldrin/config.ini
logdir=$root/var/log/veldrin
unit=$root/usr/lib/systemd/system/veldrin.service

echo "== install"
pkg -i "$deb"
uid=$(id_of passwd); gid=$(id_of group)
[ -n "$uid" ] && [ -n "$gid" ] || fail "no veldrin user and group"
[ "$uid" != 0 ] || fail "veldrin is root"
grep -q '^veldrin:x:[0-9]*:[0-9]*:[^:]*:[^:]*:/usr/sbin/nologin$' "$root/etc/passwd" || fail "veldrin can log in"
[ "$(owner "$conf")" = "640 0:$gid" ] || fail "config.ini is $(owner "$conf"), not 640 root:veldrin"
cmp -s "$conf" "$conf.example" || fail "config.ini is not the example"
[ "$(owner "$logdir")" = "750 $uid:$gid" ] || fail "log directory is $(owner "$logdir")"
test -x "$root/usr/bin/veldrin" || fail "no executable"

echo "== the example: at least once, no dead-letter topic"
[ "$(ini_value "$conf" delivery mode)" = at-least-once ] || fail "the example's [delivery] mode is not at-least-once"
[ -z "$(ini_value "$conf" delivery dead_letter_topic)" ] || fail "the example sets a dead-letter topic"

echo "== veldrin-top: installed, documented, its Python recommended"
top=$root/usr/bin/veldrin-top
test -x "$top" || fail "no veldrin-top"
usage=$("$top" --help) || fail "veldrin-top --help failed"
grep -q '^usage: veldrin-top ' <<< "$usage" || fail "veldrin-top --help shows no usage"
for page in veldrin veldrin-top; do
  test -f "$root/usr/share/man/man1/$page.1.gz" || fail "no manual page $page(1)"
done
for dep in python3 python3-prometheus-client; do
  dpkg-deb -f "$deb" Recommends | tr -d ' ' | tr , '\n' | grep -qx "$dep" || fail "$dep is not recommended"
done

echo "== the unit: what the example logs into is what it may write"
logpath=$(sed -n 's/^filePath *= *//p' "$conf.example")
grep -qx "ReadWritePaths=$logpath" "$unit" || fail "unit does not allow writing $logpath"
grep -qx "User=veldrin" "$unit" || fail "unit does not run as veldrin"
systemd-analyze security --offline=true --threshold=20 "$unit" | tail -1
cp "$unit" "$root/check.service"
sed -i "s|^ExecStart=|ExecStart=$root|" "$root/check.service"
MANPATH=$root/usr/share/man systemd-analyze verify "$root/check.service" || fail "systemd-analyze verify"

echo "== reinstall keeps an edited configuration"
echo "; edited by the operator" >> "$conf"
echo '{"msg":"a line"}' > "$logdir/veldrin.log"
pkg -i "$deb"
grep -q "edited by the operator" "$conf" || fail "config.ini was overwritten"
[ "$(owner "$conf")" = "640 0:$gid" ] || fail "config.ini is now $(owner "$conf")"
[ "$(id_of passwd)" = "$uid" ] || fail "the user changed"

echo "== remove keeps configuration and logs"
pkg -r veldrin
test ! -e "$root/usr/bin/veldrin" || fail "executable left after remove"
test ! -e "$top" || fail "veldrin-top left after remove"
grep -q "edited by the operator" "$conf" || fail "config.ini gone after remove"
test -f "$logdir/veldrin.log" || fail "logs gone after remove"

echo "== purge takes them"
pkg -P veldrin
for f in "$conf" "$conf.example" "$logdir" "$root/etc/veldrin"; do
  test ! -e "$f" || fail "${f#"$root"} left after purge"
done
echo "package: all judges passed"
