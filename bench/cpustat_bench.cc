// CPU cost of the CPU sampler step and the CPU collector against the bare
// read of /proc/stat they cannot avoid. Budget: UpdateCpuStat plus
// CpuMetrics at most twice the bare read. Compare the CPU column of the
// benchmarks of one run (the machine is shared); SamplerAndCollector reports
// the ratio itself as "x_bare_read".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_util.h"
#include "collect/scheduler.h"
#include "core/file.h"
#include "core/log.h"
#include "host_bench.h"
#include "metrics/gauges.h"

namespace {

using bench::BareRead;

double BareReadCpuSeconds(int rounds) {
  const std::string path = bench::TheHostBench().fs.Proc("stat");
  std::string buf;
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(BareRead(path, buf));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  return (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
}

void QuietLog() {
  static const bool once = [] {
    auto dir = std::filesystem::temp_directory_path() / "telvar3-cpustat-bench-log";
    std::filesystem::create_directories(dir);
    (void)core::InitLogger(dir.string(), "bench_", ".log", 0, "ERROR");
    return true;
  }();
  (void)once;
}

// Two readings that differ, so the collector reports every CPU.
void PrimeHistory() {
  (void)bench::TheHostBench().collectors.UpdateCpuStat();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (void)bench::TheHostBench().collectors.UpdateCpuStat();
}

void BM_BareReadProcStat(benchmark::State& state) {
  const std::string path = bench::TheHostBench().fs.Proc("stat");
  std::string buf;
  for (auto _ : state) benchmark::DoNotOptimize(BareRead(path, buf));
}
BENCHMARK(BM_BareReadProcStat);

void BM_ParseProcStat(benchmark::State& state) {
  auto text = core::ToString(bench::TheHostBench().fs.Proc("stat"));
  if (!text) {
    state.SkipWithError("cannot read /proc/stat");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(host::ParseProcStat(*text));
}
BENCHMARK(BM_ParseProcStat);

void BM_UpdateCpuStat(benchmark::State& state) {
  QuietLog();
  collect::HostCollectors& collectors = bench::TheHostBench().collectors;
  for (auto _ : state) benchmark::DoNotOptimize(collectors.UpdateCpuStat());
}
BENCHMARK(BM_UpdateCpuStat);

void BM_CpuMetrics(benchmark::State& state) {
  QuietLog();
  PrimeHistory();
  collect::HostCollectors& collectors = bench::TheHostBench().collectors;
  size_t samples = 0;
  for (auto _ : state) {
    auto m = collectors.CpuMetrics();
    samples = m.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_CpuMetrics);

// One sampler step and one collector run, as one second of the agent costs
// when the CPU group ticks; with the ratio to a bare read measured alongside.
void BM_SamplerAndCollector(benchmark::State& state) {
  QuietLog();
  PrimeHistory();
  collect::HostCollectors& collectors = bench::TheHostBench().collectors;
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  int64_t rounds = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(collectors.UpdateCpuStat());
    benchmark::DoNotOptimize(collectors.CpuMetrics());
    ++rounds;
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  const double ours = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  const double bare = BareReadCpuSeconds(static_cast<int>(rounds));
  state.counters["x_bare_read"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_SamplerAndCollector);

// One tick of the CPU group as the scheduler runs it: the collector, the
// "采集指标打印" line on standard error (sent to /dev/null here), the
// counters and the stamping, into a sink that keeps nothing.
void BM_CpuGroupTick(benchmark::State& state) {
  QuietLog();
  PrimeHistory();
  bench::HostBench& b = bench::TheHostBench();
  collect::SchedulerCounters counters;
  collect::Scheduler scheduler(
      b.clock, counters, [&b] { return b.cfg; },
      [](std::vector<sample::MetricValue>& tick, std::stop_token) {
        benchmark::DoNotOptimize(tick);
        tick.clear();
        return true;
      });
  const collect::FuncsAndInterval group =
      collect::BuildMappers(core::GlobalConfig{}, b.collectors)[5];
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  for (auto _ : state) benchmark::DoNotOptimize(scheduler.Tick({}, group));
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
}
BENCHMARK(BM_CpuGroupTick);

}  // namespace
