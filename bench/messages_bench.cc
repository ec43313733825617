// Encode and decode costs of samples: the protobuf batch the transfer client
// sends, and the JSON line form used by the spool and the update route.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sample/metric_value.h"
#include "telvar3.pb.h"

namespace {

// Times the conversions between in-memory samples and their two encoded forms over one fixed
// synthetic batch. Samples builds the batch, Request wraps it in a protobuf message and Lines
// renders it as JSON text; the benchmarks prepare these inputs before the timed loop unless
// building them is part of the cost. A pass handles the whole batch, so item counts are iterations
// times kBatch and rates read as samples per second.
constexpr int kBatch = 1000;

// Deterministic, so runs compare like with like, yet tags and values vary within the batch. Sample
// 130, for example, gets tag cpu=cpu2, value 67.4 and timestamp 1700000130.
std::vector<sample::MetricValue> Samples() {
  std::vector<sample::MetricValue> v;
  for (int i = 0; i < kBatch; ++i) {
    auto mv = sample::NewMetricValue("sys.host.cpu.idle", "gauge",
                                      {"cpu=cpu" + std::to_string(i % 64)}, 37.4 + i % 100);
    mv.endpoint = "10.20.30.40";
    mv.timestamp = 1700000000 + i;
    mv.frequency = 60;
    v.push_back(std::move(mv));
  }
  return v;
}

// The session id, address and token match the literals in BM_TransferRequestEncodeDirect; change
// them together, or the two encoders are timed on different requests.
telvar3::TransferRequest Request(const std::vector<sample::MetricValue>& s) {
  telvar3::TransferRequest req;
  req.set_sessionid("2f1c7a52-9a0e-4b8e-9d43-3f8f2a1b7c11");
  req.set_ip("10.20.30.40");
  req.set_token("0123456789");
  sample::AppendSamples(s, &req);
  return req;
}

// Struct samples -> request message -> wire bytes: what one send costs.
void BM_TransferRequestEncode(benchmark::State& state) {
  auto samples = Samples();
  std::string wire;
  for (auto _ : state) {
    // Built anew in each pass on purpose: filling the message is part of this figure, and
    // BM_TransferRequestSerializeOnly leaves it out.
    auto req = Request(samples);
    wire.clear();
    req.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // wire still holds the last pass, so this average also spreads the session id, address and token
  // over the 1000 samples.
  state.counters["bytes/sample"] = static_cast<double>(wire.size()) / kBatch;
}
BENCHMARK(BM_TransferRequestEncode);

// Struct samples -> wire bytes directly, no message built.
void BM_TransferRequestEncodeDirect(benchmark::State& state) {
  auto samples = Samples();
  std::string wire;
  for (auto _ : state) {
    // Emptying the string keeps its capacity, so after the first pass the cost of growing the
    // buffer drops out of the timing.
    wire.clear();
    sample::EncodeTransferRequest("2f1c7a52-9a0e-4b8e-9d43-3f8f2a1b7c11", "10.20.30.40", samples,
                                   "0123456789", &wire);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TransferRequestEncodeDirect);

// Serialization alone, from a request already built.
void BM_TransferRequestSerializeOnly(benchmark::State& state) {
  auto req = Request(Samples());
  std::string wire;
  for (auto _ : state) {
    wire.clear();
    req.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TransferRequestSerializeOnly);

void BM_TransferRequestDecode(benchmark::State& state) {
  const std::string wire = Request(Samples()).SerializeAsString();
  // One message serves all passes. Parsing clears it first, but protobuf reuses the memory of its
  // submessages, so later passes measure decoding into warm storage.
  telvar3::TransferRequest req;
  for (auto _ : state) {
    req.ParseFromString(wire);
    benchmark::DoNotOptimize(req.metricvalues_size());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TransferRequestDecode);

// Spool write side: one JSON line per sample into a buffer.
void BM_JsonLineEncode(benchmark::State& state) {
  auto samples = Samples();
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    for (const auto& mv : samples) {
      if (!sample::AppendMetricValueJson(buf, mv)) buf.clear();
      buf += '\n';
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The size includes the newline added after each sample.
  state.counters["bytes/line"] = static_cast<double>(buf.size()) / kBatch;
}
BENCHMARK(BM_JsonLineEncode);

// Renders each sample into its own string without a trailing newline, so the decoders get bare
// JSON objects.
std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  for (const auto& mv : Samples()) {
    std::string s;
    (void)sample::AppendMetricValueJson(s, mv);
    lines.push_back(std::move(s));
  }
  return lines;
}

// Spool read side: one line -> one sample.
void BM_JsonLineDecode(benchmark::State& state) {
  auto lines = Lines();
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto mv = sample::ParseMetricValueJson(line);
      benchmark::DoNotOptimize(mv);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_JsonLineDecode);

// The same lines through nlohmann-json with case-insensitive field lookup,
// for comparison with the reader above.
void BM_JsonLineDecodeNlohmann(benchmark::State& state) {
  auto lines = Lines();
  auto ieq = [](std::string_view a, std::string_view b) { return core::KeyIs(a, b); };
  for (auto _ : state) {
    for (const auto& line : lines) {
      sample::MetricValue mv;
      // Builds a complete JSON tree before any field is copied, and that allocation is part of
      // what is compared.
      auto j = nlohmann::json::parse(line);
      for (auto& [k, v] : j.items()) {
        // Keys are tested in this order until one matches: "Metric" needs one comparison,
        // "Frequency" seven. Unknown keys fall through and are ignored.
        if (ieq(k, "Metric"))
          mv.metric = v.get<std::string>();
        else if (ieq(k, "Endpoint"))
          mv.endpoint = v.get<std::string>();
        else if (ieq(k, "Tags"))
          mv.tags = v.get<std::string>();
        else if (ieq(k, "Value"))
          mv.value = v.get<double>();
        else if (ieq(k, "Timestamp"))
          mv.timestamp = v.get<int64_t>();
        else if (ieq(k, "MetricType"))
          mv.metric_type = v.get<std::string>();
        else if (ieq(k, "Frequency"))
          mv.frequency = v.get<int64_t>();
      }
      benchmark::DoNotOptimize(mv);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_JsonLineDecodeNlohmann);

// Update-route body: one array of 1000 samples.
void BM_JsonArrayDecode(benchmark::State& state) {
  std::string body = "[";
  for (const auto& line : Lines()) body += line + ",";
  // Every line was followed by a comma, so the last one is overwritten to close the array: "[a,b,"
  // becomes "[a,b]". This relies on Lines returning at least one line.
  body.back() = ']';
  for (auto _ : state) {
    auto list = sample::ParseMetricValuesJson(body);
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_JsonArrayDecode);

void BM_NewMetricValue(benchmark::State& state) {
  double v = 12.345;
  for (auto _ : state) {
    auto mv =
        sample::NewMetricValue("sys.host.disk.df.used", "gauge", {"device=sda", "mount=/"}, v);
    benchmark::DoNotOptimize(mv);
    // Changes the value a little each pass, so the call does not see the same number every time.
    v += 0.001;
  }
  // One sample per pass here, so there is no kBatch factor.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewMetricValue);

}  // namespace
