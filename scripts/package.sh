#!/usr/bin/env bash
# Builds the .deb (build/telvar3-agent_<version>_<arch>.deb) with CPack.
#   scripts/package.sh [BUILD_DIR]          build the package
#   scripts/package.sh --check [BUILD_DIR]  build it, then check its file list and conffiles,
#     run the unpacked binary (-v, and -t on the installed configuration), run lintian (any
#     error or warning not overridden in the package fails), install it with dpkg into
#     scratch roots over the old layout, and verify the systemd unit when systemd-analyze is
#     present. The test suite runs this form.
# Only the agent is built for the package (TELVAR3_JOBS compile jobs, default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
build=${1:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"${TELVAR3_JOBS:-2}" --target telvar3-agent >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/telvar3-agent_*.deb | head -n 1)
echo "$deb"
[ "$check" = 1 ] || exit 0

fail() {
  echo "package check: $*" >&2
  exit 1
}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/telvar3-pkg.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Exactly these paths: the agent, its configuration and the link to it from the agent's home,
# directories, unit, copyright, changelog and lintian overrides; no test, tool or benchmark
# program.
want="./etc/
./etc/telvar3-agent/
./etc/telvar3-agent/cfg.json
./lib/
./lib/systemd/
./lib/systemd/system/
./lib/systemd/system/telvar3-agent.service
./opt/
./opt/telvar3-agent/
./opt/telvar3-agent/bin/
./opt/telvar3-agent/bin/telvar3-agent
./opt/telvar3-agent/etc/
./opt/telvar3-agent/etc/cfg.json
./opt/telvar3-agent/plugin/
./usr/
./usr/share/
./usr/share/doc/
./usr/share/doc/telvar3-agent/
./usr/share/doc/telvar3-agent/changelog.gz
./usr/share/doc/telvar3-agent/copyright
./usr/share/lintian/
./usr/share/lintian/overrides/
./usr/share/lintian/overrides/telvar3-agent
./var/
./var/lib/
./var/lib/telvar3-agent/
./var/log/
./var/log/telvar3-agent/"
got=$(dpkg-deb -c "$deb" | awk '{print $6}' | sort)
[ "$got" = "$(sort <<<"$want")" ] || fail "file list differs:
$(diff <(sort <<<"$want") <(echo "$got") || true)"

dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/telvar3-agent/cfg.json ] ||
  fail "conffiles: $(cat "$tmp/control/conffiles")"
info=$(dpkg-deb -I "$deb")
grep -q '^ Package: telvar3-agent$' <<<"$info" || fail "no package name in: $info"
grep -q '^ Version: 2.4.8$' <<<"$info" || fail "version is not 2.4.8: $info"
# The agent opens these at run time; only the declared dependencies bring them to a host.
for dep in libcurl4 libgoogle-perftools4; do
  grep -Eq "^ Depends:.*[ ,]$dep( |,|\$)" <<<"$info" || fail "$dep is not in Depends: $info"
done

dpkg-deb -x "$deb" "$tmp/root"
bin="$tmp/root/opt/telvar3-agent/bin/telvar3-agent"
[ "$("$bin" -v)" = 2.4.8 ] || fail "-v printed: $("$bin" -v)"
cmp -s "$tmp/root/etc/telvar3-agent/cfg.json" packaging/cfg.example.json ||
  fail "installed cfg.json is not packaging/cfg.example.json"
# Without -c the binary reads its home's etc/cfg.json, the link to the conffile; pointed into
# the unpacked tree here, since the link's absolute target is this machine's /etc.
link="$tmp/root/opt/telvar3-agent/etc/cfg.json"
[ "$(readlink "$link")" = /etc/telvar3-agent/cfg.json ] ||
  fail "opt/telvar3-agent/etc/cfg.json links to: $(readlink "$link")"
ln -sfn "$tmp/root/etc/telvar3-agent/cfg.json" "$link"
cfg_out=$("$bin" -t 2>"$tmp/t.err") || fail "-t on the installed configuration: $(cat "$tmp/t.err")"
[[ "$cfg_out" == '{"ip":"","zk":"127.0.0.1:2181",'* ]] || fail "-t printed: $cfg_out"
# A native package's changelog, compressed without name or time.
gzip -t "$tmp/root/usr/share/doc/telvar3-agent/changelog.gz" || fail "changelog.gz is not gzip"
cmp -s <(gzip -dc "$tmp/root/usr/share/doc/telvar3-agent/changelog.gz") packaging/deb/changelog ||
  fail "changelog.gz is not packaging/deb/changelog"

# Every error and warning is fixed or overridden, with its reason, in the package.
command -v lintian >/dev/null || fail "lintian not found (scripts/deps.sh installs it)"
lintian --fail-on error,warning "$deb" >"$tmp/lintian.out" 2>&1 ||
  fail "lintian: $(grep -v 'running with root privileges' "$tmp/lintian.out")"

# Installs into scratch roots with dpkg (maintainer scripts run outside a chroot, with
# DPKG_ROOT): fresh, and over the old layout in which the configuration was the conffile
# /opt/telvar3-agent/etc/cfg.json, edited by the operator or not, installed or removed.
mkdir -p "$tmp/old/DEBIAN" "$tmp/old/opt/telvar3-agent/etc"
cp packaging/cfg.example.json "$tmp/old/opt/telvar3-agent/etc/cfg.json"
printf '%s\n' "Package: telvar3-agent" "Version: 2.4.7" "Architecture: $(dpkg --print-architecture)" \
  "Maintainer: telvar3 agent maintainers <telvar3-agent@localhost>" \
  "Description: old layout" >"$tmp/old/DEBIAN/control"
echo /opt/telvar3-agent/etc/cfg.json >"$tmp/old/DEBIAN/conffiles"
dpkg-deb --root-owner-group -b "$tmp/old" "$tmp/old.deb" >/dev/null
edited='{"ip":"10.9.9.9","zk":"10.0.0.1:2181"}'
# dpkg on the scratch root $r of the current $case.
in_root() {
  dpkg --root="$r" --force-script-chrootless --force-depends --force-not-root "$@" \
    >>"$tmp/dpkg.log" 2>&1 || fail "$case: dpkg $*: $(cat "$tmp/dpkg.log")"
}
for case in fresh unchanged edited removed-edited; do
  r="$tmp/dpkg-$case"
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates"
  touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
  if [ "$case" != fresh ]; then
    in_root -i "$tmp/old.deb"
    [ "$case" = unchanged ] || echo "$edited" >"$r/opt/telvar3-agent/etc/cfg.json"
    [ "$case" != removed-edited ] || in_root -r telvar3-agent
  fi
  in_root -i "$deb"
  want_cfg=packaging/cfg.example.json
  if [ "$case" = edited ] || [ "$case" = removed-edited ]; then
    want_cfg=$tmp/edited.json
    echo "$edited" >"$want_cfg"
    cmp -s "$r/etc/telvar3-agent/cfg.json.dpkg-new" packaging/cfg.example.json ||
      fail "$case: the package's configuration is not kept as cfg.json.dpkg-new"
  elif [ -e "$r/etc/telvar3-agent/cfg.json.dpkg-new" ]; then
    fail "$case: cfg.json.dpkg-new left"
  fi
  cmp -s "$r/etc/telvar3-agent/cfg.json" "$want_cfg" ||
    fail "$case: /etc/telvar3-agent/cfg.json is: $(cat "$r/etc/telvar3-agent/cfg.json")"
  [ "$(readlink "$r/opt/telvar3-agent/etc/cfg.json")" = /etc/telvar3-agent/cfg.json ] ||
    fail "$case: opt/telvar3-agent/etc/cfg.json is not the link"
  left=$(find "$r/opt" "$r/etc" -name '*.dpkg-moving' -o -name '*.dpkg-remove')
  [ -z "$left" ] || fail "$case: left over: $left"
  in_root --purge telvar3-agent
  [ ! -e "$r/etc/telvar3-agent" ] || fail "$case: purge left $(ls -A "$r/etc/telvar3-agent")"
done

# The unit, with its paths pointing into the unpacked tree so that the binary it names
# exists; any remark counts as a failure.
if command -v systemd-analyze >/dev/null; then
  mkdir "$tmp/unit"
  sed "s#/opt/telvar3-agent/#$tmp/root/opt/telvar3-agent/#g" \
    "$tmp/root/lib/systemd/system/telvar3-agent.service" >"$tmp/unit/telvar3-agent.service"
  remarks=$(systemd-analyze verify "$tmp/unit/telvar3-agent.service" 2>&1) ||
    fail "systemd-analyze verify: $remarks"
  [ -z "$remarks" ] || fail "systemd-analyze verify: $remarks"
else
  echo "package check: systemd-analyze not found, unit not verified" >&2
fi
echo "package check: ok"
