#!/usr/bin/env bash
# The local API beside its peers, side by side in one run: the real agent's
# /api/update (100-sample JSON bodies, each sent on to the development transfer
# server over gRPC before the answer) against the push gateway's 100-sample
# pushes, and the agent's /api/metrics against node_exporter's /metrics (the
# eight collectors that match ours). Each pair is driven by the same
# closed-loop generator (bench/http_load.cc) with the same connections and
# window, one after the other; the ratios are printed. Budgets: the agent at
# least a tenth of each peer's rate.
#
# Usage: bench/api_compare.sh [SECONDS] [CONNECTIONS] [BUILD_DIR]
#   SECONDS      each measured window (default 10)
#   CONNECTIONS  concurrent kept-alive connections (default 4)
#   BUILD_DIR    a RelWithDebInfo or Release build (default build/)
#
# Every process is our own child on loopback and is stopped by its pid. The
# peers are Debian packages, installed when missing without starting their
# services.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
window="${1:-10}"
conns="${2:-4}"
build="${3:-$root/build}"
work="$(mktemp -d -t telvar3-apicmp-XXXXXX)"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$root/scripts/zookeeper.sh" stop "$work/zk" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$root/bench/install_peer.sh" prometheus-pushgateway prometheus-node-exporter
if [[ ! -x "$build/telvar3-agent" || ! -x "$build/tools/devserver" || ! -x "$build/bench/http_load" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" telvar3-agent devserver http_load >/dev/null
fi

wait_http() {
  for _ in $(seq 1 100); do
    curl -s --noproxy '*' -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  return 1
}

zk=$(bash "$root/scripts/zookeeper.sh" start "$work/zk")
"$build/tools/devserver" --listen 127.0.0.1:0 --zk "$zk" --transfer-ns /apicmp/transfer \
  --heartbeat-ns /apicmp/heartbeat --port-file "$work/devserver.port" >/dev/null 2>&1 &
pids+=($!)
wait_registered "$work/devserver.port" "${pids[-1]}"

aport=$(free_port)
mkdir -p "$work/log" "$work/plugin" "$work/resend" "$work/resend-gray"
python3 - "$root/packaging/cfg.example.json" "$work" "$zk" "$aport" >"$work/cfg.json" <<'EOF'
import json, sys
src, work, zk, port = sys.argv[1:]
c = json.load(open(src))
c["ip"] = "127.0.0.2"
c["zk"] = zk
c["heartbeat"]["ns"] = "/apicmp/heartbeat"
c["transfer"]["ns"] = "/apicmp/transfer"
c["http"].update(enabled=True, listen_port=int(port))
c["log"]["logdir"] = work + "/log"
c["plugin"]["dir"] = work + "/plugin"
c["resend"].update(datadir=work + "/resend", datadirgray=work + "/resend-gray")
json.dump(c, sys.stdout, indent=1)
EOF
"$build/telvar3-agent" -c "$work/cfg.json" >/dev/null 2>"$work/agent.stderr" &
pids+=($!)

gport=$(free_port)
/usr/bin/prometheus-pushgateway --web.listen-address="127.0.0.1:$gport" >"$work/pushgw.log" 2>&1 &
pids+=($!)
eport=$(free_port)
/usr/bin/prometheus-node-exporter --web.listen-address="127.0.0.1:$eport" \
  --collector.disable-defaults --collector.cpu --collector.stat --collector.meminfo \
  --collector.loadavg --collector.filesystem --collector.diskstats --collector.netdev \
  --collector.filefd >"$work/exporter.log" 2>&1 &
pids+=($!)

wait_http "http://127.0.0.1:$aport/api/version"
wait_http "http://127.0.0.1:$gport/metrics"
wait_http "http://127.0.0.1:$eport/metrics"

# The same 100 series in both bodies: the agent's JSON samples and the push
# gateway's text exposition.
python3 - "$work" <<'EOF'
import json, sys, time
work = sys.argv[1]
now = int(time.time())
samples = [{"Metric": "app.req.count", "Endpoint": "127.0.0.2", "Tags": f"i={i}",
            "Value": 12.5, "Timestamp": now, "MetricType": "gauge", "Frequency": 10}
           for i in range(100)]
open(work + "/update.json", "w").write(json.dumps(samples))
lines = ["# TYPE app_req_count gauge"] + [f'app_req_count{{i="{i}"}} 12.5' for i in range(100)]
open(work + "/push.txt", "w").write("\n".join(lines) + "\n")
EOF

# The send path needs the name directory to have found the transfer service.
for _ in $(seq 1 100); do
  code=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -X POST \
    -H 'Content-Type: application/json' --data-binary @"$work/update.json" \
    "http://127.0.0.1:$aport/api/update") || true
  [[ "$code" = 200 ]] && break
  sleep 0.2
done
[[ "$code" = 200 ]] || { echo "the agent's update route never succeeded" >&2; tail "$work/agent.stderr" >&2; exit 1; }

load="$build/bench/http_load"
run() { "$load" "$@" -c "$conns" -d "$window"; }
read -r u_n u_rps u_p50 u_p99 u_fail < <(run "http://127.0.0.1:$aport/api/update" -m POST \
  -b "$work/update.json" -H 'Content-Type: application/json')
read -r g_n g_rps g_p50 g_p99 g_fail < <(run "http://127.0.0.1:$gport/metrics/job/bench" -m PUT \
  -b "$work/push.txt" -H 'Content-Type: text/plain; version=0.0.4')
read -r m_n m_rps m_p50 m_p99 m_fail < <(run "http://127.0.0.1:$aport/api/metrics" -g)
read -r e_n e_rps e_p50 e_p99 e_fail < <(run "http://127.0.0.1:$eport/metrics" -g)

printf '%-30s %12s %10s %10s %8s\n' "route" "requests/s" "p50 us" "p99 us" "failed"
printf '%-30s %12s %10s %10s %8s\n' "agent /api/update (100)" "$u_rps" "$u_p50" "$u_p99" "$u_fail"
printf '%-30s %12s %10s %10s %8s\n' "pushgateway PUT (100)" "$g_rps" "$g_p50" "$g_p99" "$g_fail"
printf '%-30s %12s %10s %10s %8s\n' "agent /api/metrics (gzip)" "$m_rps" "$m_p50" "$m_p99" "$m_fail"
printf '%-30s %12s %10s %10s %8s\n' "node_exporter /metrics (gzip)" "$e_rps" "$e_p50" "$e_p99" "$e_fail"
awk -v u="$u_rps" -v g="$g_rps" -v up="$u_p99" -v gp="$g_p99" -v m="$m_rps" -v e="$e_rps" 'BEGIN {
  printf "update: %.0f samples/s against %.0f samples/s: %.2fx the push gateway'"'"'s rate, p99 %.2fx (budget: rate at least 0.1x)\n",
    u * 100, g * 100, (g > 0 ? u / g : 0), (gp > 0 ? up / gp : 0)
  printf "metrics: %.2fx node_exporter'"'"'s requests/s (budget: at least 0.1x)\n", (e > 0 ? m / e : 0)
}'
