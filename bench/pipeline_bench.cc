// Samples per second from the send queue, through the consumer and the
// batcher (package.size 1000), to an in-process loopback transfer server over
// the real transfer client and its pooled connection. A producer thread makes
// and puts the samples the way a collector group does; an iteration ends when
// the server has counted every sample of it. The queue is large enough that
// the producer never waits, so the drop rule never applies. The server shares
// the process and its CPUs, so samples_per_cpu_s counts its work too.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "bench_util.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/log.h"
#include "support/fake_clock.h"
#include "support/fake_sender.h"
#include "support/grpc_servers.h"
#include "upload/batcher.h"
#include "upload/spool.h"
#include "upload/transfer.h"

namespace {

using bench::ProcessCpuSeconds;

namespace fs = std::filesystem;

constexpr int64_t kPerIteration = 200'000;

// CPU nanoseconds of every thread of the process by thread id, with the
// thread's name, from /proc/self/task/*/schedstat.
struct ThreadCpu {
  std::string name;
  int64_t ns = 0;
};
std::map<int, ThreadCpu> ThreadCpuNow() {
  std::map<int, ThreadCpu> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const int tid = std::atoi(task.path().filename().c_str());
    std::ifstream sched(task.path() / "schedstat");
    std::ifstream comm(task.path() / "comm");
    ThreadCpu t;
    if (!(sched >> t.ns)) continue;
    std::getline(comm, t.name);
    out[tid] = std::move(t);
  }
  return out;
}

// Splits the CPU spent between two snapshots into the producer (this thread),
// the agent's own task (the "batcher" thread, which makes the client calls) and gRPC's threads
// (client and server transport, the server's handlers), as microseconds per 1000 samples. A thread
// that ended between the snapshots is missing (the recording server's pool ends idle threads), so
// the parts may add up to less than the process.
void ReportThreadCpu(benchmark::State& state, const std::map<int, ThreadCpu>& before,
                     int64_t samples) {
  const int self = static_cast<int>(::gettid());
  double producer = 0;
  double agent = 0;
  double grpc = 0;
  for (const auto& [tid, t] : ThreadCpuNow()) {
    auto b = before.find(tid);
    const double ns = static_cast<double>(t.ns - (b == before.end() ? 0 : b->second.ns));
    if (tid == self) {
      producer += ns;
    } else if (t.name == "batcher") {
      agent += ns;
    } else {
      grpc += ns;
    }
  }
  // Nanoseconds per sample are microseconds per 1000 samples.
  const double n = static_cast<double>(samples);
  state.counters["producer_us_per_1k"] = producer / n;
  state.counters["consumer_us_per_1k"] = agent / n;
  state.counters["grpc_threads_us_per_1k"] = grpc / n;
}

// The configuration of a pipeline run against a server at `address`.
std::shared_ptr<core::GlobalConfig> PipelineConfig(const std::string& address,
                                                   const fs::path& dir) {
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->ip = "10.1.2.3";
  cfg->transfer.addr = address;
  cfg->transfer.timeout = 10;
  cfg->transfer.token = "4817203956";
  cfg->package.size = 1000;
  cfg->package.frequency = 1;
  cfg->package.queuelen = 1'000'000;
  cfg->resend.enabled = true;
  cfg->resend.splittime = 60;
  cfg->resend.retentiontime = 3600;
  cfg->resend.datadir = (dir / "spool").string();
  return cfg;
}

// Puts kPerIteration samples per iteration the way a collector group does and
// waits until wait_for(total so far) says the server has counted them all.
template <typename WaitFor, typename BetweenIterations>
void RunPipeline(benchmark::State& state, const std::string& address, WaitFor wait_for,
                 BetweenIterations between) {
  const fs::path dir = fs::temp_directory_path() / ("pipeline_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "log");
  // INFO: the per-call request line of the transfer client is a DEBUG line.
  (void)core::InitLogger((dir / "log").string(), "bench_", ".log", 64, "INFO");
  auto cfg = PipelineConfig(address, dir);
  core::ConfigStore config;
  config.Set(cfg);
  upload::TransferStats stats;
  core::RealClock real_clock;
  // Draws of 0: no start-up wait and no retry pause. Its time stands still, so the batcher's
  // flush never comes: batches leave full.
  support::FakeClock clock;
  rpc::GrpcCache pool(real_clock, config, [](std::string_view) { return std::set<std::string>(); });
  upload::TransferClient client(config, stats, pool, [](std::string_view) { return std::nullopt; });
  upload::Spool spool(config, clock, stats, client);

  upload::BatcherOptions options;
  options.store = [&spool](upload::SampleSpan batch, const std::string& d) {
    spool.StartToStore(batch, d);
  };
  options.print = [](std::string_view) {};
  upload::ReceiveData rd(config, clock, stats, client, cfg->package.queuelen, options);
  rd.StartStoreMetricValue(cfg->package.queuelen, std::chrono::seconds(cfg->package.frequency));

  upload::Sample proto{.metric = "sys.host.disk.io.read_bytes",
                       .endpoint = "10.1.2.3",
                       .tags = "",
                       .value = 1234.5,
                       .timestamp = 1'700'000'000,
                       .metric_type = "gauge",
                       .frequency = 10};
  int64_t target = 0;
  const auto threads0 = ThreadCpuNow();
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    target += kPerIteration;
    for (int64_t i = 0; i < kPerIteration; ++i) {
      upload::Sample s = proto;
      s.tags = "device=sda" + std::to_string(i % 16);
      rd.Put(std::move(s));
    }
    if (!wait_for(target)) {
      state.SkipWithError("the server did not count every sample in time");
      break;
    }
    state.PauseTiming();
    between();
    state.ResumeTiming();
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  ReportThreadCpu(state, threads0, state.iterations() * kPerIteration);
  rd.Stop();
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  state.counters["samples_per_cpu_s"] =
      static_cast<double>(state.iterations() * kPerIteration) / cpu;
  state.counters["spooled_files"] = static_cast<double>(
      fs::exists(dir / "spool") ? std::distance(fs::directory_iterator(dir / "spool"), {}) : 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Against a lean transfer server that parses each request with protobuf and
// counts its samples, as a real service would before its own work.
void BM_QueueToLoopbackServer(benchmark::State& state) {
  support::CountingTransferServer server;
  RunPipeline(
      state, server.address(),
      [&server](int64_t n) { return server.WaitForSamples(n, std::chrono::seconds(60)); }, [] {});
}
BENCHMARK(BM_QueueToLoopbackServer)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same against a server that only walks the request's top-level fields:
// the agent's side plus what the transport costs.
void BM_QueueToLoopbackScanServer(benchmark::State& state) {
  support::CountingTransferServer server({.mode = support::CountingMode::kScan});
  RunPipeline(
      state, server.address(),
      [&server](int64_t n) { return server.WaitForSamples(n, std::chrono::seconds(60)); }, [] {});
}
BENCHMARK(BM_QueueToLoopbackScanServer)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same against the tests' recording server, which copies every request
// into its record (cleared between iterations): most of this figure is that
// server, not the agent.
void BM_QueueToRecordingTestServer(benchmark::State& state) {
  support::FakeGrpcServer server;
  std::atomic<int64_t> received{0};
  server.transfer().update.Handle(
      [&received](const telvar3::TransferRequest& req, telvar3::TransferResponse*) {
        received += req.metricvalues_size();
        received.notify_all();
        return grpc::Status::OK;
      });
  RunPipeline(
      state, server.address(),
      [&received](int64_t n) {
        for (int64_t v = received.load(); v < n; v = received.load()) received.wait(v);
        return true;
      },
      [&server] { server.transfer().ClearRecord(); });
}
BENCHMARK(BM_QueueToRecordingTestServer)->UseRealTime()->Unit(benchmark::kMillisecond);

// The queue and the batcher alone: the same producer, a sender that only
// counts. Shows the share of the pipeline that is not the gRPC call.
void BM_QueueThroughBatcherOnly(benchmark::State& state) {
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->package.size = 1000;
  cfg->package.queuelen = 1'000'000;
  core::ConfigStore config;
  config.Set(cfg);
  upload::TransferStats stats;
  support::FakeClock clock;  // draws of 0: no start-up wait; still time: no flush
  std::atomic<int64_t> received{0};
  support::FakeSender sender;
  sender.record = false;
  sender.update_answer = [&received](upload::SampleSpan b, int) -> support::FakeSender::Status {
    received += static_cast<int64_t>(b.size());
    received.notify_all();
    return {};
  };
  upload::BatcherOptions options;
  options.store = [](upload::SampleSpan, const std::string&) {};
  options.print = [](std::string_view) {};
  upload::ReceiveData rd(config, clock, stats, sender, cfg->package.queuelen, options);
  rd.StartStoreMetricValue(cfg->package.queuelen, std::chrono::seconds(cfg->package.frequency));

  upload::Sample proto{.metric = "sys.host.disk.io.read_bytes",
                       .endpoint = "10.1.2.3",
                       .value = 1234.5,
                       .timestamp = 1'700'000'000,
                       .metric_type = "gauge",
                       .frequency = 10};
  int64_t target = 0;
  const auto threads0 = ThreadCpuNow();
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    target += kPerIteration;
    for (int64_t i = 0; i < kPerIteration; ++i) {
      upload::Sample s = proto;
      s.tags = "device=sda" + std::to_string(i % 16);
      rd.Put(std::move(s));
    }
    for (int64_t v = received.load(); v < target; v = received.load()) received.wait(v);
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  ReportThreadCpu(state, threads0, state.iterations() * kPerIteration);
  rd.Stop();
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  state.counters["samples_per_cpu_s"] =
      static_cast<double>(state.iterations() * kPerIteration) / cpu;
}
BENCHMARK(BM_QueueThroughBatcherOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
