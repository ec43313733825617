#include <benchmark/benchmark.h>

#include "core/log.h"

static void BM_LogInfoLine(benchmark::State& state) {
  for (auto _ : state) core::INFOF("[bench][log] line %d value %s\n", 42, "x");
}
BENCHMARK(BM_LogInfoLine)->Threads(4);
