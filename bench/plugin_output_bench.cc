// Decoding of a plugin's output at the runner's 4 MiB limit: time per decode and the peak
// resident memory the first decode adds, for a realistic list of samples and for hostile lists
// of empty objects and of numbers. Run one benchmark per process (--benchmark_filter) for the
// memory figure: a benchmark that runs after another finds its heap already grown.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "control/plugin_output.h"
#include "control/plugin_runner.h"
#include "support/process.h"

namespace {

// A JSON list of `element` repeated up to the output limit.
std::string Output(const std::string& element) {
  std::string out = "[";
  while (out.size() + element.size() + 2 < control::kMaxPluginOutputBytes) {
    if (out.size() > 1) out += ',';
    out += element;
  }
  return out + "]";
}

void Run(benchmark::State& state, const std::string& output) {
  size_t entries = 0;
  int64_t peak_kib = 0;
  bool first = true;
  for (auto _ : state) {
    // Only the first decode is measured: later ones reuse the heap the first one grew.
    const int64_t before = support::SelfResidentKiB().kib;
    if (first) support::RestartSelfPeakResident();
    auto decoded = control::DecodeNumericOutput(output);
    if (first) peak_kib = support::SelfResidentKiB().peak_kib - before;
    first = false;
    entries = decoded.entries;
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["output_kib"] = static_cast<double>(output.size() / 1024);
  state.counters["peak_added_kib"] = static_cast<double>(peak_kib);
}

void BM_DecodeRealistic(benchmark::State& state) {
  Run(state, Output(R"({"Tags":"service=web,zone=a,host=node-17","Value":12.5})"));
}
BENCHMARK(BM_DecodeRealistic)->Unit(benchmark::kMillisecond);

void BM_DecodeEmptyObjects(benchmark::State& state) { Run(state, Output("{}")); }
BENCHMARK(BM_DecodeEmptyObjects)->Unit(benchmark::kMillisecond);

void BM_DecodeNumbers(benchmark::State& state) { Run(state, Output("0")); }
BENCHMARK(BM_DecodeNumbers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
