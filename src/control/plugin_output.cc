#include "control/plugin_output.h"

#include "core/json.h"
#include "sample/metric_value.h"

namespace control {

namespace {

// Reads the output with the samples' own JSON reader, one element at a time: memory stays the
// samples kept (at most kMaxOutputSamples) and the output itself, however the output is shaped.
template <typename T, typename ReadOne>
DecodedOutput<T> Decode(std::string_view output, ReadOne read_one) {
  DecodedOutput<T> out;
  if (!core::CheckJsonDepth(output, kMaxOutputDepth)) {
    out.error = "output nested deeper than " + std::to_string(kMaxOutputDepth) + " levels";
    return out;
  }
  std::vector<T> samples;
  bool over_cap = false;
  core::JsonReader r(output);
  r.Array("[]MetricValue", [&] {
    auto t = r.Peek();
    if (!t) return false;
    if (*t == core::JsonType::kNull) return r.Skip();  // a null element is no sample
    ++out.entries;
    if (*t != core::JsonType::kObject) return r.TypeMismatch("MetricValue", "object");
    if (samples.size() == kMaxOutputSamples) {
      over_cap = true;
      return r.Skip();  // still counted, as an output that fails later is
    }
    return read_one(r, samples.emplace_back());
  });
  if (auto done = r.Finish(); !done) {
    // Output that is no JSON at all counts no entries.
    if (done.error().kind == core::JsonError::Kind::kSyntax) out.entries = 0;
    out.error = std::move(done.error().text);
    return out;
  }
  if (over_cap) {
    out.error = "output holds more than " + std::to_string(kMaxOutputSamples) + " samples";
    return out;
  }
  out.samples = std::move(samples);
  return out;
}

}  // namespace

DecodedOutput<upload::Sample> DecodeNumericOutput(std::string_view output) {
  return Decode<upload::Sample>(output, sample::ReadMetricValue);
}

DecodedOutput<upload::StringSample> DecodeStringOutput(std::string_view output) {
  return Decode<upload::StringSample>(output, sample::ReadStringMetricValue);
}

}  // namespace control
