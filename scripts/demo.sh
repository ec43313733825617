#!/usr/bin/env bash
# The end-to-end demo on one machine: a local ZooKeeper, the development server
# registered in it as the transfer and heartbeat services, and the agent,
# configured to find them there. Within a few seconds the development server
# prints the samples the agent sends (CPU first; memory, load, interfaces,
# disks, file systems and open files as their groups tick). The development
# server also serves the example plugin of packaging/plugins over HTTP on
# loopback and announces it with its MD5 sum, and a live page on loopback
# (address printed at start) with the latest value and a chart of every series.
#
#   bash scripts/demo.sh
#
# Installs what is missing and builds into build/ (or $TELVAR3_BUILD_DIR) when
# needed. Everything runs
# on loopback; the agent's log, spool and plugin directories go under a
# temporary directory (kept when TELVAR3_DEMO_KEEP=1). The agent's standard
# error, which gets a line per collection, goes to agent.stderr in that
# directory. Ctrl-C (or SIGTERM) stops everything the demo started, by pid.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

build="${TELVAR3_BUILD_DIR:-build}"

bash scripts/deps.sh
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build" --target telvar3-agent devserver -j"$(nproc)" >&2

demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvar3-demo.XXXXXX")
zk_dir="$demo_dir/zk"
on_exit_end_run demo "$demo_dir" "${TELVAR3_DEMO_KEEP:-0}"

zk=$(bash scripts/zookeeper.sh start "$zk_dir")
echo "demo: ZooKeeper at $zk" >&2

transfer_ns=/telvar3/transfer
heartbeat_ns=/telvar3/heartbeat
"$build/tools/devserver" --listen 127.0.0.1:0 --zk "$zk" \
  --transfer-ns "$transfer_ns" --heartbeat-ns "$heartbeat_ns" \
  --config packaging/devserver.example.json --plugin-dir packaging/plugins \
  --port-file "$demo_dir/devserver.port" > >(tee "$demo_dir/devserver.out") &
devserver_pid=$!
wait_registered "$demo_dir/devserver.port" "$devserver_pid" || exit 1
# Printed before the port file is written; tee may pass it on a moment later.
page_url=""
for _ in $(seq 1 20); do
  page_url=$(sed -n 's/^live page: //p' "$demo_dir/devserver.out" | head -n 1)
  [ -n "$page_url" ] && break
  sleep 0.1
done
echo "demo: live page at ${page_url:-(see the devserver output)}" >&2

# A loopback port nothing listens on, for the agent's local API.
http_port=$(free_port) || { echo "demo: no free port for the local API" >&2; exit 1; }

# The example configuration, pointed at the demo's ZooKeeper and directories.
# The address 127.0.0.2 is loopback, so nothing leaves the machine; the CPU
# group ticks every 2 seconds, the process, port, file-system, agent and
# kernel-log groups every 10, batches leave every second and the plugin list is
# fetched every 5 seconds, so samples show quickly.
mkdir -p "$demo_dir/log" "$demo_dir/plugin" "$demo_dir/resend" "$demo_dir/resend-gray"
cfg="$demo_dir/cfg.json"
sed -e "s#\"ip\": *\"[^\"]*\"#\"ip\": \"127.0.0.2\"#" \
    -e "s#\"zk\": *\"[^\"]*\"#\"zk\": \"$zk\"#" \
    -e "/\"heartbeat\": {/,/}/ s#\"ns\": *\"[^\"]*\"#\"ns\": \"$heartbeat_ns\"#" \
    -e "/\"heartbeat\": {/,/}/ s#\"interval\": *[0-9]*#\"interval\": 5#" \
    -e "/\"transfer\": {/,/}/ s#\"ns\": *\"[^\"]*\"#\"ns\": \"$transfer_ns\"#" \
    -e "/\"transfer\": {/,/}/ s#\"interval\": *[0-9]*#\"interval\": 10#" \
    -e "/\"interval\": {/,/}/ s#\"agent\": *[0-9]*#\"agent\": 10#" \
    -e "/\"interval\": {/,/}/ s#\"cpu\": *[0-9]*#\"cpu\": 2#" \
    -e "/\"package\": {/,/}/ s#\"frequency\": *[0-9]*#\"frequency\": 1#" \
    -e "/\"http\": {/,/}/ s#\"listen_port\": *[0-9]*#\"listen_port\": $http_port#" \
    -e "s#\"logdir\": *\"[^\"]*\"#\"logdir\": \"$demo_dir/log\"#" \
    -e "s#\"dir\": *\"[^\"]*\"#\"dir\": \"$demo_dir/plugin\"#" \
    -e "s#\"datadir\": *\"[^\"]*\"#\"datadir\": \"$demo_dir/resend\"#" \
    -e "s#\"datadirgray\": *\"[^\"]*\"#\"datadirgray\": \"$demo_dir/resend-gray\"#" \
    packaging/cfg.example.json >"$cfg"
for want in "\"zk\": \"$zk\"" "\"cpu\": 2" "\"frequency\": 1" "\"listen_port\": $http_port" \
  "\"logdir\": \"$demo_dir/log\"" "\"ns\": \"$transfer_ns\"" "\"ns\": \"$heartbeat_ns\""; do
  grep -qF "$want" "$cfg" || { echo "demo: could not derive $cfg ($want)" >&2; exit 1; }
done

echo "demo: agent configuration $cfg, log in $demo_dir/log; Ctrl-C stops the demo" >&2
echo "demo: the agent's local API: curl -s http://127.0.0.1:$http_port/api/stats;" \
  "curl -s http://127.0.0.1:$http_port/api/metrics" >&2
"$build/telvar3-agent" -c "$cfg" 2>"$demo_dir/agent.stderr" &
agent_pid=$!
# Returns when the agent ends or a signal arrives (the traps then clean up).
status=0
wait "$agent_pid" || status=$?
agent_pid=""
echo "demo: the agent ended with status $status; its standard error:" >&2
tail -n 20 "$demo_dir/agent.stderr" >&2 || true
exit "$status"
