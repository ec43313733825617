// Lookups in a list of samples, as the collectors return them.
#pragma once

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "sample/metric_value.h"

namespace support {

// Value of the sample with this metric and tags; NaN when absent.
inline double ValueOf(const std::vector<sample::MetricValue>& samples, std::string_view metric,
                      std::string_view tags = "") {
  for (const sample::MetricValue& mv : samples) {
    if (mv.metric == metric && mv.tags == tags) return mv.value;
  }
  return std::nan("");
}

// The metric names, in order.
inline std::vector<std::string> Names(const std::vector<sample::MetricValue>& samples) {
  std::vector<std::string> out;
  for (const sample::MetricValue& mv : samples) out.push_back(mv.metric);
  return out;
}

}  // namespace support
