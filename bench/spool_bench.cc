// The spool's two hot paths on a real file in a temp directory: appending
// batches of 1000 samples as JSON lines, and reading a file back (parse and
// hand to the sender in chunks of 1000, then delete). The sender here does
// nothing, so the figures are the spool's own cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/log.h"
#include "support/fake_sender.h"
#include "support/scripted_clock.h"
#include "upload/spool.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBatch = 1000;

std::vector<upload::Sample> Batch(int n) { return bench::SampleBatch(n); }

struct Dir {
  Dir() {
    path = fs::temp_directory_path() / ("spool_bench_" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path / "log");
    (void)core::InitLogger((path / "log").string(), "bench_", ".log", 64, "INFO");
    auto cfg = std::make_shared<core::GlobalConfig>();
    cfg->resend.splittime = 60;
    cfg->resend.retentiontime = 3600;
    cfg->resend.datadir = (path / "spool").string();
    config.Set(cfg);
    fs::create_directories(path / "spool");
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
  core::ConfigStore config;
};

// Makes sender count the samples it is given into sent and keep none.
void Quiet(support::FakeSender& sender, int64_t* sent) {
  sender.record = false;
  auto count = [sent](upload::SampleSpan b) {
    *sent += static_cast<int64_t>(b.size());
    return support::FakeSender::Status();
  };
  sender.update_answer = [count](upload::SampleSpan b, int) { return count(b); };
  sender.update_gray_answer = count;
}

// Time stands at 1700000000 and every pause returns at once.
struct QuietClock {
  // Must stay declared before clock, which is constructed from it; members are initialised in
  // declaration order.
  std::atomic<int64_t> now{1'700'000'000};
  support::ScriptedClock clock{now};
};

// Size of the batch as JSON lines, one newline per sample, used for the bytes per second figure.
int64_t LineBytes(const std::vector<upload::Sample>& batch) {
  std::string s;
  for (const auto& mv : batch) {
    (void)sample::AppendMetricValueJson(s, mv);
    s += '\n';
  }
  return static_cast<int64_t>(s.size());
}

void BM_SpoolWrite(benchmark::State& state) {
  Dir dir;
  int64_t sent = 0;
  QuietClock quiet;
  upload::TransferStats stats;
  support::FakeSender sender;
  Quiet(sender, &sent);
  upload::Spool spool(dir.config, quiet.clock, stats, sender);
  const auto batch = Batch(kBatch);
  const int64_t bytes = LineBytes(batch);
  const std::string path = (dir.path / "spool" / "1700000000").string();
  int64_t n = 0;
  for (auto _ : state) {
    spool.StoreThroughBuff(path, batch);
    if (++n % 1000 == 0) {
      state.PauseTiming();
      fs::remove(path);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SpoolWrite)->UseRealTime();

void BM_SpoolReadBack(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  Dir dir;
  int64_t sent = 0;
  QuietClock quiet;
  upload::TransferStats stats;
  support::FakeSender sender;
  Quiet(sender, &sent);
  upload::Spool spool(dir.config, quiet.clock, stats, sender);
  const auto batch = Batch(samples);
  const std::string path = (dir.path / "spool" / "1699999000").string();
  // The file's bytes, made once by the spool's own writer.
  spool.StoreThroughBuff(path, batch);
  const auto size = static_cast<int64_t>(fs::file_size(path));
  const std::string copy = path + ".orig";
  fs::copy_file(path, copy);
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(copy, path, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (!spool.ReadThroughBuff(path)) state.SkipWithError("read back failed");
  }
  if (sent != state.iterations() * samples) state.SkipWithError("samples missing");
  state.SetItemsProcessed(state.iterations() * samples);
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SpoolReadBack)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
