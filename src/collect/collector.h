// What every collector shares: its result and where it reads the configuration.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/config.h"
#include "sample/metric_value.h"

namespace collect {

// What a collector returns: a list of samples, an empty list, or no list at
// all (a failure, which the collector has logged). Samples leave Endpoint,
// Timestamp and Frequency unset.
using CollectorResult = std::optional<std::vector<sample::MetricValue>>;

// The current configuration; called whenever a component needs it, so that a
// reload reaches the next call. The agent passes its configuration store.
using ConfigSource = std::function<std::shared_ptr<const core::GlobalConfig>()>;

}  // namespace collect
