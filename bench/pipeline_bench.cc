// Samples per second from the send queue, through the consumer and the
// batcher (package.size 1000), to the in-process loopback transfer server over
// the real transfer client and its pooled connection. A producer thread makes
// and puts the samples the way a collector group does; an iteration ends when
// the server has counted every sample of it. The queue is large enough that
// the producer never waits, so the drop rule never applies.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "support/grpc_servers.h"
#include "upload/batcher.h"
#include "upload/spool.h"

namespace {

namespace fs = std::filesystem;

// CPU time of the whole process (producer, consumer, client and server
// threads); on a shared machine it is steadier than wall time.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr int64_t kPerIteration = 200'000;

void BM_QueueToLoopbackServer(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("pipeline_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "log");
  // INFO: the per-call request line of the transfer client is a DEBUG line.
  core::InitLogger((dir / "log").string(), "bench_", ".log", 64, "INFO");

  support::FakeGrpcServer server;
  std::atomic<int64_t> received{0};
  server.transfer().update.Handle(
      [&received](const telvar3::TransferRequest& req, telvar3::TransferResponse*) {
        received += req.metricvalues_size();
        return grpc::Status::OK;
      });

  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->ip = "10.1.2.3";
  cfg->transfer.addr = server.address();
  cfg->transfer.timeout = 10;
  cfg->transfer.token = "4817203956";
  cfg->package.size = 1000;
  cfg->package.frequency = 1;
  cfg->package.queuelen = 1'000'000;
  cfg->resend.enabled = true;
  cfg->resend.splittime = 60;
  cfg->resend.retentiontime = 3600;
  cfg->resend.datadir = (dir / "spool").string();
  core::SetConfig(cfg);

  upload::BatcherOptions options;
  options.rand = [](int64_t) { return int64_t{0}; };  // no start-up wait
  options.print = [](std::string_view) {};
  upload::ReceiveData rd(cfg->package.queuelen, options);
  rd.StoreMetricValue(cfg->package.queuelen);

  upload::Sample proto{.metric = "sys.host.disk.io.read_bytes",
                       .endpoint = "10.1.2.3",
                       .tags = "",
                       .value = 1234.5,
                       .timestamp = 1'700'000'000,
                       .metric_type = "gauge",
                       .frequency = 10};
  int64_t target = 0;
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    target += kPerIteration;
    for (int64_t i = 0; i < kPerIteration; ++i) {
      upload::Sample s = proto;
      s.tags = "device=sda" + std::to_string(i % 16);
      rd.Put(std::move(s));
    }
    while (received.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.PauseTiming();
    server.transfer().ClearRecord();
    state.ResumeTiming();
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  rd.Stop();
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  state.counters["samples_per_cpu_s"] =
      static_cast<double>(state.iterations() * kPerIteration) / cpu;
  state.counters["spooled_files"] = static_cast<double>(
      fs::exists(dir / "spool") ? std::distance(fs::directory_iterator(dir / "spool"), {}) : 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_QueueToLoopbackServer)->UseRealTime()->Unit(benchmark::kMillisecond);

// The queue and the batcher alone: the same producer, a sender that only
// counts. Shows the share of the pipeline that is not the gRPC call.
void BM_QueueThroughBatcherOnly(benchmark::State& state) {
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->package.size = 1000;
  cfg->package.queuelen = 1'000'000;
  core::SetConfig(cfg);
  std::atomic<int64_t> received{0};
  upload::BatcherOptions options;
  options.senders.update = [&received](upload::SampleSpan b,
                                       int) -> std::expected<void, std::string> {
    received += static_cast<int64_t>(b.size());
    return {};
  };
  options.senders.update_gary = [](upload::SampleSpan) -> std::expected<void, std::string> {
    return {};
  };
  options.store = [](upload::SampleSpan, const std::string&) {};
  options.rand = [](int64_t) { return int64_t{0}; };
  options.print = [](std::string_view) {};
  upload::ReceiveData rd(cfg->package.queuelen, options);
  rd.StoreMetricValue(cfg->package.queuelen);

  upload::Sample proto{.metric = "sys.host.disk.io.read_bytes",
                       .endpoint = "10.1.2.3",
                       .value = 1234.5,
                       .timestamp = 1'700'000'000,
                       .metric_type = "gauge",
                       .frequency = 10};
  int64_t target = 0;
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    target += kPerIteration;
    for (int64_t i = 0; i < kPerIteration; ++i) {
      upload::Sample s = proto;
      s.tags = "device=sda" + std::to_string(i % 16);
      rd.Put(std::move(s));
    }
    while (received.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  rd.Stop();
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  state.counters["samples_per_cpu_s"] =
      static_cast<double>(state.iterations() * kPerIteration) / cpu;
}
BENCHMARK(BM_QueueThroughBatcherOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
