// How many lines per second the agent log accepts from its callers, and what
// one call costs the caller (p99). Callers only format and queue; the writer
// thread does the file writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace {

std::string BenchDir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/telvar3_log_bench_" +
         std::to_string(::getpid());
}

void OpenLogOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)core::InitLogger(BenchDir(), "bench_", ".log", 50, "INFO");
    std::atexit([] {
      core::FlushLog(2000);
      std::error_code ec;
      std::filesystem::remove_all(BenchDir(), ec);
    });
  });
}

// Runs `line` once per iteration, timing each call; reports the p99 of this
// thread's calls (averaged over threads) and lines/s over all threads.
template <typename Fn>
void Measure(benchmark::State& state, Fn line) {
  OpenLogOnce();
  std::vector<uint32_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    line();
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  state.SetItemsProcessed(state.iterations());
  if (!ns.empty()) {
    auto p99 = ns.begin() + static_cast<ptrdiff_t>(ns.size() * 99 / 100);
    std::nth_element(ns.begin(), p99, ns.end());
    state.counters["p99_ns"] = benchmark::Counter(*p99, benchmark::Counter::kAvgThreads);
  }
}

void BM_LogInfoLine(benchmark::State& state) {
  Measure(state, [] { core::INFOF("[bench][log] line %d value %s", 42, "x"); });
}
BENCHMARK(BM_LogInfoLine)->Threads(1)->Threads(4)->UseRealTime();

// A line below the level: the cost every DEBUG call pays in production.
void BM_LogDroppedLine(benchmark::State& state) {
  Measure(state, [] { core::DEBUGF("[bench][log] dropped %d", 42); });
}
BENCHMARK(BM_LogDroppedLine)->Threads(4)->UseRealTime();

}  // namespace
