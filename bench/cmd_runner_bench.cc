// Cost of one short shell command through the runner, against system(3) for
// the same command measured side by side.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "host/cmd_runner.h"

namespace {

void BM_GetCmdOutBytesTrue(benchmark::State& state) {
  core::RealClock clock;
  for (auto _ : state) {
    auto out = host::GetCmdOutBytes("true", clock);
    if (!out) state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_GetCmdOutBytesTrue)->UseRealTime();

void BM_GetCmdOutBytesLargeOutput(benchmark::State& state) {
  core::RealClock clock;
  for (auto _ : state) {
    auto out = host::GetCmdOutBytes("head -c 1048576 /dev/zero", clock);
    if (!out || out->size() != 1048576) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(state.iterations() * 1048576);
}
BENCHMARK(BM_GetCmdOutBytesLargeOutput)->UseRealTime();

void BM_SystemTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::system("true"));
}
BENCHMARK(BM_SystemTrue)->UseRealTime();

}  // namespace
