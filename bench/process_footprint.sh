#!/usr/bin/env bash
# Whole-process footprint of the running agent beside node_exporter, side by
# side in one run: the real telvar3-agent shipping to the development transfer
# server found through a real loopback ZooKeeper, and node_exporter with the
# eight collectors that match ours scraped on the same period. After a warm-up,
# one window of CPU (user+system from /proc/PID/stat), then resident memory and
# threads of each; the ratios are printed. Then the agent's threads, one line
# each: CPU (schedstat run time) and switches (voluntary + involuntary) per
# second over the window, which says how often each one wakes.
#
# Usage: bench/process_footprint.sh [fast|example|packaged] [WINDOW_SECONDS] [BUILD_DIR]
#   fast      every group at 1 s, package.size 1000, package.frequency 1,
#             node_exporter scraped every second (default)
#   example   every group at 10 s (transfer.interval too), package.frequency 5,
#             node_exporter scraped every 10 s
#   packaged  the packaged configuration's own intervals (transfer.interval 60, interval.*
#             10, interval.agent 60), package.frequency 5, node_exporter scraped every 10 s
#   WINDOW_SECONDS  the measured window (default 60; warm-up 15 s before it)
#   BUILD_DIR       a RelWithDebInfo or Release build (default build/)
#   FOOTPRINT_FEWER_WAKES=1 (environment) turns on the two settings that trade the designed
#             fixed wake-ups for fewer: interval.sampler_around_ticks (the CPU and disk readings
#             only around their groups' ticks) and zk_session_timeout 20 (the ZooKeeper client
#             pings every 6.7 s instead of every second; 20 s is the most this bench's server,
#             tickTime 1000, grants)
#
# Every process is our own child on loopback and is stopped by its pid.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
mode="${1:-fast}"
fewer_wakes="${FOOTPRINT_FEWER_WAKES:-0}"
window="${2:-60}"
build="${3:-$root/build}"
warmup=15
exporter=/usr/bin/prometheus-node-exporter
work="$(mktemp -d -t telvar3-footprint-XXXXXX)"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  bash "$root/scripts/zookeeper.sh" stop "$work/zk" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

case "$mode" in
  fast) group=1 frequency=1 size=1000 scrape=1 ;;
  example) group=10 frequency=5 size=1000 scrape=10 ;;
  packaged) group=0 frequency=5 size=1000 scrape=10 ;;
  *) echo "usage: $0 [fast|example|packaged] [WINDOW_SECONDS] [BUILD_DIR]" >&2; exit 2 ;;
esac

[[ -x "$exporter" ]] || { echo "$exporter missing: run bench/node_exporter_compare.sh once to install it" >&2; exit 1; }
if [[ ! -x "$build/telvar3-agent" || ! -x "$build/tools/devserver" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" telvar3-agent devserver >/dev/null
fi

zk=$(bash "$root/scripts/zookeeper.sh" start "$work/zk")
"$build/tools/devserver" --listen 127.0.0.1:0 --zk "$zk" --transfer-ns /fp/transfer \
  --heartbeat-ns /fp/heartbeat --port-file "$work/devserver.port" >/dev/null 2>&1 &
pids+=($!)
wait_registered "$work/devserver.port" "${pids[-1]}"

mkdir -p "$work/log" "$work/plugin" "$work/resend" "$work/resend-gray"
python3 - "$root/packaging/cfg.example.json" "$work" "$zk" "$group" "$frequency" "$size" \
  "$(free_port)" "$fewer_wakes" >"$work/cfg.json" <<'EOF'
import json, sys
src, work, zk, group, freq, size, port, fewer = sys.argv[1:]
c = json.load(open(src))
c["ip"] = "127.0.0.2"
c["zk"] = zk
c["heartbeat"]["ns"] = "/fp/heartbeat"
c["transfer"].update(ns="/fp/transfer")
# Group 0 keeps the packaged intervals as they are.
if int(group) > 0:
    c["transfer"]["interval"] = int(group)
    for k, v in c["interval"].items():
        if type(v) is int:
            c["interval"][k] = int(group)
if fewer == "1":
    c["interval"]["sampler_around_ticks"] = True
    c["zk_session_timeout"] = 20
c["package"].update(size=int(size), frequency=int(freq))
c["http"]["listen_port"] = int(port)
c["log"]["logdir"] = work + "/log"
c["plugin"]["dir"] = work + "/plugin"
c["resend"].update(datadir=work + "/resend", datadirgray=work + "/resend-gray")
json.dump(c, sys.stdout, indent=1)
EOF
"$build/telvar3-agent" -c "$work/cfg.json" >/dev/null 2>"$work/agent.stderr" &
agent=$!
pids+=($agent)

eport=$(free_port)
"$exporter" --web.listen-address="127.0.0.1:$eport" \
  --collector.disable-defaults --collector.cpu --collector.stat --collector.meminfo \
  --collector.loadavg --collector.filesystem --collector.diskstats --collector.netdev \
  --collector.filefd >"$work/exporter.log" 2>&1 &
exp=$!
pids+=($exp)
# One scraper process that starts nothing: a command started every scrape would hand out pids
# all the time, which a quiet host does not, and make every process walk list /proc.
python3 -c '
import sys, time, urllib.request
url, period = sys.argv[1], float(sys.argv[2])
while True:
    time.sleep(period)
    try:
        urllib.request.urlopen(url, timeout=5).read()
    except OSError:
        pass
' "http://127.0.0.1:$eport/metrics" "$scrape" &
pids+=($!)

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# CPU of the commands the agent ran and reaped (top, ss, ps, pgrep, du and their shells).
child_ticks() { awk '{print $16 + $17}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { ls "/proc/$1/task" | wc -l; }
# gRPC's event-engine pool keeps two workers and starts more for a while when its queue backs up.
extra_engine_threads() {
  local n
  n=$(cat /proc/"$1"/task/*/comm 2>/dev/null | grep -c '^event_engine$' || true)
  echo $((n > 2 ? n - 2 : 0))
}

# One line per thread: tid, run nanoseconds, context switches, name.
task_snapshot() {
  local t
  for t in /proc/"$1"/task/*; do
    local ns sw name
    ns=$(awk '{print $1}' "$t/schedstat" 2>/dev/null) || continue
    sw=$(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status" 2>/dev/null) || continue
    name=$(cat "$t/comm" 2>/dev/null) || continue
    echo "${t##*/} $ns $sw $name"
  done
}

sleep "$warmup"
kill -0 "$agent" 2>/dev/null || { echo "agent ended; its stderr:" >&2; tail "$work/agent.stderr" >&2; exit 1; }
task_snapshot "$agent" >"$work/tasks0"
task_snapshot "$exp" >"$work/exp0"
a0=$(ticks "$agent"); e0=$(ticks "$exp"); c0=$(child_ticks "$agent")
sleep "$window"
a1=$(ticks "$agent"); e1=$(ticks "$exp"); c1=$(child_ticks "$agent")
task_snapshot "$agent" >"$work/tasks1"
task_snapshot "$exp" >"$work/exp1"
hz=$(getconf CLK_TCK)

awk -v a=$((a1 - a0)) -v e=$((e1 - e0)) -v c=$((c1 - c0)) -v hz="$hz" -v w="$window" -v mode="$mode" \
  -v fewer="$fewer_wakes" \
  -v ar="$(rss_kib "$agent")" -v er="$(rss_kib "$exp")" \
  -v at="$(threads "$agent")" -v et="$(threads "$exp")" -v xt="$(extra_engine_threads "$agent")" 'BEGIN {
  acpu = a * 1000 / hz / w; ecpu = e * 1000 / hz / w
  printf "mode %s, window %d s%s\n", mode, w, fewer == "1" ? ", fewer wake-ups" : ""
  printf "%-14s %14s %14s %8s\n", "", "CPU ms/s", "RSS MiB", "threads"
  printf "%-14s %14.2f %14.1f %8d\n", "agent", acpu, ar / 1024, at
  printf "%-14s %14.2f %14.1f %8d\n", "node_exporter", ecpu, er / 1024, et
  if (ecpu > 0) printf "CPU ratio agent/node_exporter: %.2f\n", acpu / ecpu
  ccpu = c * 1000 / hz / w
  printf "%-14s %14.2f   (commands the agent ran and reaped, outside the figure above)\n", "agent children", ccpu
  printf "%-14s %14.2f   (the agent CPU and the CPU of its commands)\n", "total", acpu + ccpu
  if (ecpu > 0) printf "CPU ratio total/node_exporter: %.2f (budget 1.0 fast and packaged, 1.5 example)\n", (acpu + ccpu) / ecpu
  printf "RSS ratio agent/node_exporter: %.2f (budget: agent at most 12 MiB)\n", ar / er
  printf "agent threads: %d (budget 24), of them %d event-engine workers beyond gRPC'"'"'s two\n", at, xt
}'

# The clock-tick figures above move in steps of 1000/CLK_TCK/WINDOW ms/s (0.17 at 60 s), too
# coarse for the slow mode; the threads' own run times are exact (threads that ended during
# the window are left out).
sched_sum() {
  awk -v w="$window" 'NR == FNR { ns[$1] = $2; next } ($1 in ns) { t += $2 - ns[$1] }
    END { printf "%.3f", t / 1e6 / w }' "$1" "$2"
}
as=$(sched_sum "$work/tasks0" "$work/tasks1"); es=$(sched_sum "$work/exp0" "$work/exp1")
awk -v a="$as" -v e="$es" 'BEGIN {
  printf "by thread run times: agent %.3f ms/s, node_exporter %.3f ms/s", a, e
  if (e > 0) printf ", ratio %.2f", a / e
  printf "\n" }'
echo "agent threads over the window (CPU ms/s from schedstat, switches/s):"
awk -v w="$window" 'NR == FNR { ns[$1] = $2; sw[$1] = $3; next }
  { n = $4; for (i = 5; i <= NF; i++) n = n " " $i
    b = ($1 in ns) ? ns[$1] : 0; c = ($1 in sw) ? sw[$1] : 0
    cpu = ($2 - b) / 1e6 / w; tot += cpu; sws += ($3 - c) / w
    printf "  %-16s %8.3f %8.2f\n", n, cpu, ($3 - c) / w }
  END { printf "  %-16s %8.3f %8.2f\n", "(all)", tot, sws }' "$work/tasks0" "$work/tasks1" | sort -k1,1

# Where the agent's resident memory lives: anonymous pages, then each mapped file.
echo "agent resident memory by mapping (KiB):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]" }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] >= 64) printf "  %7d %s\n", rss[n], n }' \
  "/proc/$agent/smaps" | sort -rn
