// The two ways a batch leaves the agent, as the batcher and the spool see them.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>

#include "sample/metric_value.h"

namespace upload {

using Sample = sample::MetricValue;
using SampleSpan = std::span<const Sample>;

// Update (attempt 0, 1 or 2; an empty batch succeeds without a call) and UpdateGray. Both may
// block for their call deadline. The error is the text that is logged. The agent makes them
// from its transfer client (ClientSenders in transfer.h); tests give their own.
struct Senders {
  std::function<std::expected<void, std::string>(SampleSpan, int attempt)> update;
  std::function<std::expected<void, std::string>(SampleSpan)> update_gray;
};

}  // namespace upload
