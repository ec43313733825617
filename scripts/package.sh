#!/usr/bin/env bash
# Builds the .deb (build/telvar3-agent_<version>_<arch>.deb) with CPack.
#   scripts/package.sh [BUILD_DIR]          build the package
#   scripts/package.sh --check [BUILD_DIR]  build it, then check its file list and conffiles,
#     run the unpacked binary (-v, and -t on the installed configuration) and verify the
#     systemd unit when systemd-analyze is present. The test suite runs this form.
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

# Exactly these paths: the agent, its configuration, directories and unit; no test, tool or
# benchmark program.
want="./lib/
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
./var/
./var/lib/
./var/lib/telvar3-agent/
./var/log/
./var/log/telvar3-agent/"
got=$(dpkg-deb -c "$deb" | awk '{print $6}' | sort)
[ "$got" = "$(sort <<<"$want")" ] || fail "file list differs:
$(diff <(sort <<<"$want") <(echo "$got") || true)"

dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /opt/telvar3-agent/etc/cfg.json ] ||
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
# Without -c the binary finds the installed configuration beside it.
cfg_out=$("$bin" -t 2>"$tmp/t.err") || fail "-t on the installed configuration: $(cat "$tmp/t.err")"
[[ "$cfg_out" == '{"ip":"","zk":"127.0.0.1:2181",'* ]] || fail "-t printed: $cfg_out"
cmp -s "$tmp/root/opt/telvar3-agent/etc/cfg.json" packaging/cfg.example.json ||
  fail "installed cfg.json is not packaging/cfg.example.json"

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
