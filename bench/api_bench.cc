// The local API over loopback with one kept-alive connection: samples pushed through the update
// route (to an uploader that only counts) and the gauge exposition.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "api/api_server.h"
#include "api/http_client.h"
#include "core/config_store.h"
#include "metrics/exposition.h"
#include "support/fake_sender.h"

namespace {

// Counts the samples of the numeric route and keeps none.
struct CountingUploader : support::FakeSender {
  // The answer set here captures this, so the object must stay at one address while it is
  // installed; Api keeps it as a plain member.
  CountingUploader() {
    record = false;
    update_answer = [this](upload::SampleSpan s, int) {
      samples += static_cast<int64_t>(s.size());
      return Status();
    };
  }
  std::atomic<int64_t> samples{0};
};

// Members are built in declaration order and destroyed in reverse. The server is declared last, so
// everything named in its ApiDeps exists before it starts and is torn down only after it is gone.
struct Api {
  Api() : exposition(registry), stats(api::StatsSources{}) {
    registry.Register(process);
    auto cfg = std::make_shared<core::GlobalConfig>();
    cfg->ip = "127.0.0.1";
    cfg->http.enabled = true;
    config.Set(cfg);
    // Port 0 lets the kernel pick a free port; the benchmarks then ask server->port() for it.
    server = std::make_unique<api::ApiServer>(
        api::ApiDeps{
            .config = config, .sender = uploader, .stats = stats, .exposition = exposition},
        api::ApiOptions{.port = 0});
    if (!server->StartHttp()) std::abort();
  }
  core::ConfigStore config;
  CountingUploader uploader;
  metrics::Registry registry;
  metrics::ProcessCollector process{host::SelfProc::Real()};
  metrics::ExpositionHandler exposition;
  api::AgentStats stats;
  std::unique_ptr<api::ApiServer> server;
};

// Builds a JSON array whose objects differ only in the i tag: Body(2) holds i=0 and i=1 with one
// comma between them, and Body(0) gives [].
std::string Body(int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += R"({"Metric":"app.req.count","Endpoint":"10.0.0.1","Tags":"i=)" + std::to_string(i) +
            R"(","Value":12.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":10})";
  }
  return body + "]";
}

void BM_UpdateRoute(benchmark::State& state) {
  Api a;
  apitest::Client client(a.server->port());
  const std::string body = Body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = client.Post("/api/update", body);
    if (!r || r->status != 200) state.SkipWithError("update failed");
  }
  // Items are what reached the uploader, not iterations times the batch size, so the reported rate
  // covers delivered samples only.
  state.SetItemsProcessed(a.uploader.samples.load());
}
BENCHMARK(BM_UpdateRoute)->Arg(100)->Arg(1000)->UseRealTime();

void BM_MetricsRoute(benchmark::State& state) {
  Api a;
  apitest::Client client(a.server->port());
  for (auto _ : state) {
    auto r = client.Get("/api/metrics");
    if (!r || r->status != 200) state.SkipWithError("metrics failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsRoute)->UseRealTime();

}  // namespace
