#!/usr/bin/env bash
# A soak run (not part of CI): a local ZooKeeper, the development server registered in it as
# the transfer and heartbeat services, and the agent with every interval at 1 second, for
# MINUTES minutes (default 10). Once a minute it prints the agent's resident memory, open
# descriptors and threads, so a leak of any of them shows as a rising column.
#
#   bash scripts/soak.sh [MINUTES]
#
# Builds the agent and the development server into build/ (or $TELVAR3_BUILD_DIR) when they are
# missing. Everything runs on loopback under a temporary directory (kept with
# TELVAR3_SOAK_KEEP=1). Ends everything it started, by pid, on exit or Ctrl-C. Exit status 1
# when the agent died during the run.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

minutes=${1:-10}
if ! [[ $minutes =~ ^[0-9]+$ ]] || ((minutes == 0)); then
  echo "usage: $0 [MINUTES]" >&2
  exit 2
fi
build="${TELVAR3_BUILD_DIR:-build}"

if [ ! -x "$build/telvar3-agent" ] || [ ! -x "$build/tools/devserver" ]; then
  bash scripts/deps.sh
  [ -f "$build/build.ninja" ] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build "$build" --target telvar3-agent devserver -j"$(nproc)" >&2
fi

soak_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvar3-soak.XXXXXX")
zk_dir="$soak_dir/zk"
on_exit_end_run soak "$soak_dir" "${TELVAR3_SOAK_KEEP:-0}"

zk=$(bash scripts/zookeeper.sh start "$zk_dir")
transfer_ns=/telvar3-soak/transfer
heartbeat_ns=/telvar3-soak/heartbeat
"$build/tools/devserver" --listen 127.0.0.1:0 --zk "$zk" \
  --transfer-ns "$transfer_ns" --heartbeat-ns "$heartbeat_ns" \
  --config packaging/devserver.example.json --plugin-dir packaging/plugins \
  --port-file "$soak_dir/devserver.port" >"$soak_dir/devserver.out" 2>"$soak_dir/devserver.err" &
devserver_pid=$!
wait_registered "$soak_dir/devserver.port" "$devserver_pid" || exit 1

# A loopback port nothing listens on, for the agent's local API.
http_port=$(free_port) || { echo "soak: no free port for the local API" >&2; exit 1; }

# Every period at 1 s: the collector groups, the batch flush, the alive signal, the plugin
# sync. The limits are off, so the figures are the agent's own.
mkdir -p "$soak_dir/log" "$soak_dir/plugin"
cfg="$soak_dir/cfg.json"
cat >"$cfg" <<EOF
{
  "ip": "127.0.0.2",
  "zk": "$zk",
  "plugin": {"dir": "$soak_dir/plugin", "wget": ""},
  "heartbeat": {"addr": "", "ns": "$heartbeat_ns", "enabled": true, "interval": 1, "timeout": 10,
                "alive_interval": 1},
  "transfer": {"addr": "", "ns": "$transfer_ns", "gray": "", "enabled": true, "interval": 1,
               "timeout": 10, "token": ""},
  "interval": {"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1},
  "log": {"logdir": "$soak_dir/log", "logprefix": "agent_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 200, "loglevel": "INFO", "logretention": 604800},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 20, "memory": 200},
  "collector": {
    "ifaceprefix": ["eth", "en", "bond", "team", "lo"],
    "diskstats": {"deviceName": {"whitelist": ["^(sd|vd|xvd|hd)[a-z]+\$", "^nvme[0-9]+n[0-9]+\$",
                                               "^dm-[0-9]+\$"], "blacklist": []}},
    "filesys": {"fileSystem": {"whitelist": ["^(ext[234]|xfs|btrfs|tmpfs)\$"], "blacklist": []},
                "mountDevice": {"whitelist": [], "blacklist": []},
                "mountPoint": {"whitelist": [], "blacklist": ["^/(proc|sys)(/|\$)"]}}
  },
  "http": {"enabled": true, "listen_port": $http_port},
  "package": {"size": 1000, "frequency": 1, "queuelen": 100000},
  "resend": {"enabled": true, "splittime": 600, "retentiontime": 86400,
             "datadir": "$soak_dir/resend", "datadirgray": "$soak_dir/resend-gray"}
}
EOF

"$build/telvar3-agent" -c "$cfg" >"$soak_dir/agent.out" 2>"$soak_dir/agent.err" &
agent_pid=$!

# "RSS_KiB FDS THREADS" of the agent, or nothing when it is gone.
figures() {
  local status="/proc/$agent_pid/status" rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "$status" 2>/dev/null) || return 1
  threads=$(awk '/^Threads:/ {print $2}' "$status" 2>/dev/null) || return 1
  fds=$(find "/proc/$agent_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  [ -n "$rss" ] && [ -n "$threads" ] || return 1
  echo "$rss $fds $threads"
}

# Samples the development server printed so far (one indented line each).
received() { grep -c '^  ' "$soak_dir/devserver.out" 2>/dev/null || true; }

echo "soak: ZooKeeper $zk, agent pid $agent_pid, $minutes minute(s); directory $soak_dir" >&2
printf '%-7s %10s %6s %8s %10s\n' minute rss_kib fds threads samples
start=$(date +%s)
for ((m = 0; m <= minutes; m++)); do
  # Minute m is due at start + 60 m; the first line comes after the start has settled.
  due=$((start + 60 * m + (m == 0 ? 5 : 0)))
  while (($(date +%s) < due)); do
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 1
  done
  if ! f=$(figures); then
    echo "soak: the agent ended during minute $m; its standard error:" >&2
    tail -n 20 "$soak_dir/agent.err" >&2 || true
    exit 1
  fi
  read -r rss fds threads <<<"$f"
  printf '%-7s %10s %6s %8s %10s\n' "$m" "$rss" "$fds" "$threads" "$(received)"
done

kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
echo "soak: the agent stopped with status $status" >&2
exit "$status"
