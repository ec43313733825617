// CPU cost of the one-second disk sampler step and of the disk and interface
// collectors. The sampler runs every second for the life of the process, so
// UpdateDiskStats should cost little more than the bare read of
// /proc/diskstats it cannot avoid; compare the two in one run (the machine is
// shared).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "collect/netio.h"
#include "core/log.h"
#include "host_bench.h"
#include "metrics/gauges.h"

namespace {

using bench::BareRead;

void Setup() {
  static const bool once = [] {
    auto dir = std::filesystem::temp_directory_path() / "telvar3-netio-bench-log";
    std::filesystem::create_directories(dir);
    (void)core::InitLogger(dir.string(), "bench_", ".log", 0, "ERROR");
    return true;
  }();
  (void)once;
}

void BM_BareReadDiskstats(benchmark::State& state) {
  const std::string path = bench::TheHostBench().fs.Proc("diskstats");
  std::string buf;
  for (auto _ : state) benchmark::DoNotOptimize(BareRead(path, buf));
}
BENCHMARK(BM_BareReadDiskstats);

void BM_UpdateDiskStats(benchmark::State& state) {
  Setup();
  collect::HostCollectors& collectors = bench::TheHostBench().collectors;
  for (auto _ : state) {
    if (!collectors.UpdateDiskStats()) {
      state.SkipWithError("UpdateDiskStats failed");
      return;
    }
  }
}
BENCHMARK(BM_UpdateDiskStats);

// Readings of n devices, one second apart, as the sampler would store them.
std::vector<host::DiskStats> DiskReading(int n, int64_t second) {
  std::vector<host::DiskStats> out;
  for (int i = 0; i < n; ++i) {
    host::DiskStats d;
    d.device = "sd" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
    const auto s = static_cast<uint64_t>(second);
    d.read_requests = 1000 * s;
    d.read_sectors = 8000 * s;
    d.msec_read = 500 * s;
    d.write_requests = 700 * s;
    d.write_sectors = 9000 * s;
    d.msec_write = 300 * s;
    d.msec_total = 400 * s;
    d.ts = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000 + second));
    d.steady_ts = std::chrono::steady_clock::time_point(std::chrono::seconds(1'000 + second));
    out.push_back(std::move(d));
  }
  return out;
}

// One history update of 16 devices (the table already built).
void BM_DiskHistoryUpdate(benchmark::State& state) {
  collect::DiskHistory history;
  history.Update(DiskReading(16, 0));
  int64_t second = 1;
  for (auto _ : state) history.Update(DiskReading(16, second++));
}
BENCHMARK(BM_DiskHistoryUpdate);

// One disk collection of 16 whitelisted devices, gauges included.
void BM_DiskMetrics(benchmark::State& state) {
  Setup();
  metrics::Registry registry;
  collect::DiskIoGauges gauges(registry);
  collect::DiskHistory history;
  history.Update(DiskReading(16, 0));
  history.Update(DiskReading(16, 1));
  const std::vector<std::string> whitelist{"^sd"};
  const std::vector<std::string> blacklist{"^loop"};
  for (auto _ : state) benchmark::DoNotOptimize(history.Metrics(gauges, whitelist, blacklist));
}
BENCHMARK(BM_DiskMetrics);

// One interface collection of 8 interfaces, gauges included.
void BM_NetMetrics(benchmark::State& state) {
  Setup();
  metrics::Registry registry;
  collect::NetGauges gauges(registry);
  collect::NetHistory history;
  for (int64_t step = 0; step < 2; ++step) {
    std::vector<host::NetIf> reading;
    for (int i = 0; i < 8; ++i) {
      host::NetIf n;
      n.iface = "eth" + std::to_string(i);
      n.in_bytes = 1'000'000 * (step + 1);
      n.in_packets = 1000 * (step + 1);
      n.out_bytes = 500'000 * (step + 1);
      n.out_packets = 700 * (step + 1);
      n.speed_bits = 1'000'000'000;
      n.ts = std::chrono::steady_clock::time_point(std::chrono::seconds(1'000 + 60 * step));
      reading.push_back(std::move(n));
    }
    history.Update(std::move(reading));
  }
  for (auto _ : state) benchmark::DoNotOptimize(history.Metrics(gauges));
}
BENCHMARK(BM_NetMetrics);

}  // namespace
