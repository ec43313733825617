#!/usr/bin/env bash
# CPU of one collection: node_exporter (the Debian package, with the eight
# collectors that match ours) against our collection_bench BM_OneCollection,
# measured one after the other on this host. Budgets: ours at most a tenth of
# node_exporter's CPU per scrape, and at most twice the bare reads of the same
# files (the ratio BM_OneCollection measures side by side in its own run).
#
# Usage: bench/node_exporter_compare.sh [BUILD_DIR] [SCRAPES]
#   BUILD_DIR  a Release or RelWithDebInfo build directory (default: build/,
#              configured and built here when it has no collection_bench)
#   SCRAPES    scrapes of node_exporter to average over (default 200)
#
# node_exporter runs as our own child on a free loopback port and is stopped
# by its pid; it is never started as a service. Installed with apt-get only
# when missing, with service start-up refused while the package installs.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
scrapes="${2:-200}"
exporter=/usr/bin/prometheus-node-exporter
workdir="$(mktemp -d -t telvar3-nodeexp-XXXXXX)"
exporter_pid=""

cleanup() {
  if [[ -n "$exporter_pid" ]] && kill -0 "$exporter_pid" 2>/dev/null; then
    kill "$exporter_pid" 2>/dev/null || true
    wait "$exporter_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT

# ---- node_exporter installed, but not as a running service ----
bash "$(dirname "$0")/install_peer.sh" prometheus-node-exporter

# ---- our benchmark, built for speed ----
bench_bin="$build/bench/collection_bench"
if [[ ! -x "$bench_bin" ]]; then
  echo "building collection_bench in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" collection_bench >/dev/null
fi
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
case "$build_type" in
  Release | RelWithDebInfo) ;;
  *)
    echo "$build is a '${build_type:-unset}' build; give a Release or RelWithDebInfo one" >&2
    exit 2
    ;;
esac

# ---- node_exporter: CPU per scrape ----
clk_tck="$(getconf CLK_TCK)"

# utime + stime of a process in clock ticks (fields 14 and 15 of its stat
# line, counted after the parenthesised name, which may hold blanks).
cpu_ticks() {
  local rest
  rest="$(sed 's/^.*) //' "/proc/$1/stat")"
  awk '{print $12 + $13}' <<<"$rest"
}

port_free() { [[ -z "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]]; }

started=""
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  port_free "$port" || continue
  "$exporter" --web.listen-address="127.0.0.1:$port" \
    --collector.disable-defaults --collector.cpu --collector.stat --collector.meminfo \
    --collector.loadavg --collector.filesystem --collector.diskstats --collector.netdev \
    --collector.filefd >"$workdir/exporter.log" 2>&1 &
  exporter_pid=$!
  for _ in $(seq 50); do
    if curl -fsS --noproxy '*' -o /dev/null "http://127.0.0.1:$port/metrics" 2>/dev/null; then
      started=1
      break
    fi
    kill -0 "$exporter_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n "$started" ]] && break
  kill "$exporter_pid" 2>/dev/null || true
  wait "$exporter_pid" 2>/dev/null || true
  exporter_pid=""
done
if [[ -z "$started" ]]; then
  echo "node_exporter did not start; its log:" >&2
  cat "$workdir/exporter.log" >&2
  exit 1
fi

url="http://127.0.0.1:$port/metrics"
for _ in $(seq 10); do curl -fsS --noproxy '*' -o /dev/null "$url"; done  # warm-up
before="$(cpu_ticks "$exporter_pid")"
for _ in $(seq "$scrapes"); do curl -fsS --noproxy '*' -o /dev/null "$url"; done
after="$(cpu_ticks "$exporter_pid")"
rss_kib="$(awk '/^VmRSS:/ {print $2}' "/proc/$exporter_pid/status")"
series="$(curl -fsS --noproxy '*' "$url" | grep -vc '^#')"
kill "$exporter_pid"
wait "$exporter_pid" 2>/dev/null || true
exporter_pid=""

peer_ms="$(awk -v t=$((after - before)) -v n="$scrapes" -v hz="$clk_tck" \
  'BEGIN {printf "%.3f", t * 1000 / n / hz}')"

# ---- ours: CPU per collection and per bare-read pass ----
# One program run per benchmark: the CSV form needs the same counters in all
# the rows it prints. Prints the median's cpu_time in milliseconds, then the
# median of the counter named by $2 (empty when the row has none).
median() {
  "$bench_bin" --benchmark_filter="^$1/" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="\"$1/process_time_median\"" -v counter="\"$2\"" '
      NR == 1 { for (i = 1; i <= NF; i++) if ($i == counter) col = i }
      $1 == name {
        u = $5
        gsub(/"/, "", u)
        f = (u == "ns" ? 1e-6 : u == "us" ? 1e-3 : u == "ms" ? 1 : 1e3)
        printf "%.4f %s", $4 * f, (col ? $col : "")
      }'
}
read -r ours_ms side_by_side < <(median BM_OneCollection x_bare_reads) || true
read -r bare_ms _ < <(median BM_BareReads none) || true
if [[ -z "${ours_ms:-}" || -z "${bare_ms:-}" || -z "${side_by_side:-}" ]]; then
  echo "$bench_bin gave no figure for BM_OneCollection or BM_BareReads" >&2
  exit 1
fi

awk -v peer="$peer_ms" -v ours="$ours_ms" -v bare="$bare_ms" -v b="$side_by_side" \
  -v n="$scrapes" -v rss="$rss_kib" -v series="$series" 'BEGIN {
  printf "node_exporter (8 collectors): %.3f ms CPU per scrape over %d scrapes, %d series, %.1f MiB resident\n", peer, n, series, rss / 1024
  printf "ours, one collection:         %.3f ms CPU (median of 3 runs)\n", ours
  printf "bare reads of the same files: %.3f ms CPU (a run of its own)\n", bare
  r = ours / peer
  printf "ours / node_exporter: %.3f (budget 0.1: %s)\n", r, (r <= 0.1 ? "met" : "MISSED")
  printf "ours / bare reads:    %.2f measured side by side in the collection run (budget 2: %s)\n", b, (b <= 2 ? "met" : "MISSED")
}'
