// What one Update of a 1000-sample batch costs against an in-process loopback
// transfer server that parses each request and counts its samples: samples/s
// and the p99 of one call, once over a pooled connection and once with a
// connection dialled for the call (the path the client uploads take). The
// server runs in this process and shares the CPUs; proc_cpu_us_per_call
// counts both sides.
#include <benchmark/benchmark.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/config.h"
#include "core/config_store.h"
#include "rpc/conn_pool.h"
#include "support/grpc_servers.h"
#include "telvar3.grpc.pb.h"
#include "upload/transfer.h"

namespace {

constexpr int kBatch = 1000;

std::vector<upload::Sample> Batch() { return bench::SampleBatch(kBatch); }

// The configuration every client of this program reads.
core::ConfigStore& BenchConfig() {
  static auto* store = new core::ConfigStore();
  return *store;
}

// A transfer client over a pool of its own, without a name service.
struct BenchClient {
  core::RealClock clock;
  upload::TransferStats stats;
  rpc::GrpcCache pool{clock, BenchConfig(),
                      [](std::string_view) { return std::set<std::string>(); }};
  upload::TransferClient client{BenchConfig(), stats, pool,
                                [](std::string_view) { return std::nullopt; }};
};

// Points the configuration at the server.
void UseServer(const std::string& address) {
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->ip = "10.1.2.3";
  cfg->transfer.addr = address;
  cfg->transfer.timeout = 10;
  cfg->transfer.token = "4817203956";
  BenchConfig().Set(cfg);
}

// A lean server that parses each request and counts its samples.
struct CountingPeer {
  support::CountingTransferServer server;
  void Tidy() {}
};
// The tests' recording server, its record cleared now and then (outside the
// timing) so that memory stays flat over long runs. It copies every request.
struct RecordingPeer {
  support::FakeGrpcServer server;
  void Tidy() { server.transfer().ClearRecord(); }
};

// CPU time of the whole process (client and server threads), which the
// machine's load does not inflate the way it does wall time.
double ProcessCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <typename Peer = CountingPeer, typename Fn>
void Measure(benchmark::State& state, Fn call) {
  Peer peer;
  UseServer(peer.server.address());
  const double cpu0 = ProcessCpuUs();
  std::vector<double> us;
  us.reserve(4096);
  int64_t failures = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) ++failures;
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (us.size() % 256 == 0) {
      state.PauseTiming();
      peer.Tidy();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["p50_us"] = us[us.size() / 2];
  }
  state.counters["failures"] = static_cast<double>(failures);
  if (state.iterations() > 0) {
    state.counters["proc_cpu_us_per_call"] =
        (ProcessCpuUs() - cpu0) / static_cast<double>(state.iterations());
  }
}

void BM_UpdatePooled(benchmark::State& state) {
  BenchClient bench;
  upload::TransferClient& client = bench.client;
  const auto batch = Batch();
  Measure(state, [&] { return client.Update(batch, 1).has_value(); });
}
BENCHMARK(BM_UpdatePooled)->UseRealTime()->Unit(benchmark::kMicrosecond);

// BM_UpdatePooled against the recording test server: most of its CPU is that
// server's copying, not the client.
void BM_UpdatePooledToRecordingTestServer(benchmark::State& state) {
  BenchClient bench;
  upload::TransferClient& client = bench.client;
  const auto batch = Batch();
  Measure<RecordingPeer>(state, [&] { return client.Update(batch, 1).has_value(); });
}
BENCHMARK(BM_UpdatePooledToRecordingTestServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UpdatePerCallDial(benchmark::State& state) {
  BenchClient bench;
  upload::TransferClient& client = bench.client;
  telvar3::TransferRequest req;
  sample::AppendSamples(Batch(), &req);
  req.set_token("4817203956");
  Measure(state, [&] { return client.ThirdPartUpload(req, 1).status.has_value(); });
}
BENCHMARK(BM_UpdatePerCallDial)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Reference for the pooled path: the same call with the request built as a
// message and serialized by the generated stub, instead of encoded directly.
void BM_PooledCallBuiltMessage(benchmark::State& state) {
  BenchClient bench;
  rpc::GrpcCache& pool = bench.pool;
  const auto batch = Batch();
  Measure(state, [&] {
    auto taken = pool.GetOneConn(BenchConfig().Get()->transfer.addr);
    if (!taken) return false;
    rpc::ConnReturner give_back(taken->conn);
    telvar3::TransferRequest req;
    req.set_sessionid("0f8fad5b-d9cb-469f-a165-70867728950e");
    req.set_ip(BenchConfig().Get()->ip);
    sample::AppendSamples(batch, &req);
    req.set_token(BenchConfig().Get()->transfer.token);
    auto stub = telvar3::Transfer::NewStub(taken->conn.channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    telvar3::TransferResponse resp;
    return stub->Update(&ctx, req, &resp).ok();
  });
}
BENCHMARK(BM_PooledCallBuiltMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor under every variant above: the same 1000-sample request, encoded
// once, sent as raw bytes in a blocking unary call over one channel, to a lean
// server that parses it (or, with the argument 0, only walks its top-level
// fields). No pool, session id, encoding or statistics on the client side.
void BM_RawUnaryToCountingServer(benchmark::State& state) {
  const bool parse = state.range(0) != 0;
  support::CountingTransferServer server(
      {.mode = parse ? support::CountingMode::kParse : support::CountingMode::kScan});
  auto channel = support::LoopbackChannel(server.address());
  std::string encoded;
  sample::EncodeTransferRequest("0f8fad5b-d9cb-469f-a165-70867728950e", "10.1.2.3", Batch(),
                                "4817203956", &encoded);
  state.counters["request_bytes"] = static_cast<double>(encoded.size());
  static const grpc::internal::RpcMethod kMethod("/telvar3.Transfer/Update",
                                                 grpc::internal::RpcMethod::NORMAL_RPC);
  const double cpu0 = ProcessCpuUs();
  int64_t failures = 0;
  for (auto _ : state) {
    grpc::Slice slice(encoded);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    telvar3::TransferResponse resp;
    const grpc::Status status =
        grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, telvar3::TransferResponse,
                                          grpc::ByteBuffer, grpc::protobuf::MessageLite>(
            channel.get(), kMethod, &ctx, request, &resp);
    if (!status.ok() || resp.total() != kBatch) ++failures;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["failures"] = static_cast<double>(failures);
  if (state.iterations() > 0) {
    state.counters["proc_cpu_us_per_call"] =
        (ProcessCpuUs() - cpu0) / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_RawUnaryToCountingServer)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("parse")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
