// What other parts send samples through: the batcher, the spool, the plugin runner and the
// local API. The transfer client implements it; tests give a fake (support::FakeSender).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <variant>

#include "sample/metric_value.h"
#include "telvar3.pb.h"

namespace upload {

using Sample = sample::MetricValue;
using StringSample = sample::StringMetricValue;
using SampleSpan = std::span<const Sample>;

// The outcome table of a client upload: key -> integer or text.
using ResultValue = std::variant<int64_t, std::string>;
using ResultTable = std::map<std::string, ResultValue>;

struct ThirdPartResult {
  std::expected<void, std::string> status;
  ResultTable table;
};

// One call each, no retries: retrying and spooling belong to the callers. Each may block for
// its call deadline; the error is the text that is logged. Implementations are safe for
// concurrent use.
class Sender {
 public:
  virtual ~Sender() = default;

  // The regular route. An empty list succeeds without a call; attempt > 0 only leaves out the
  // request log line.
  [[nodiscard]] virtual std::expected<void, std::string> Update(SampleSpan samples,
                                                                int attempt) = 0;
  // The same batch to the gray transfer service.
  [[nodiscard]] virtual std::expected<void, std::string> UpdateGray(SampleSpan samples) = 0;
  // Samples with text values.
  [[nodiscard]] virtual std::expected<void, std::string> StringUpdate(
      std::span<const StringSample> samples) = 0;
  // A client's whole request, with its own token. An empty Ip or SessionId of req is filled in
  // place, so a following gray upload of the same request sends the same session id.
  virtual ThirdPartResult ThirdPartUpload(telvar3::TransferRequest& req, int attempt) = 0;
  virtual ThirdPartResult ThirdPartGrayUpload(telvar3::TransferRequest& req, int attempt) = 0;
};

}  // namespace upload
