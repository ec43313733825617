// Decoding of what a plugin prints: a JSON array of sample objects whose keys match in any
// letter case, read by the samples' JSON reader. The output comes from scripts the agent does
// not control, so nothing here throws, and nesting and the number of samples are bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upload/sender.h"

namespace control {

// Output nested deeper than this (arrays and objects together) is refused as undecodable.
inline constexpr int kMaxOutputDepth = 64;
// Samples one output may hold; more refuse it. 4 MiB of output holds about 75,000 samples of
// 56 bytes; a sample takes 150 bytes decoded however short its JSON ("{}" is three bytes with
// its comma), so this keeps the decoded list below four times the 4 MiB output.
inline constexpr size_t kMaxOutputSamples = 100'000;

template <typename T>
struct DecodedOutput {
  std::vector<T> samples;
  // Elements of the array, null ones left out; counted even when a later element fails.
  size_t entries = 0;
  // Set when the output as a whole is refused; samples is then empty.
  std::optional<std::string> error;
};

// Report type 0: "Tags" (string), "Value" (number), "MetricType" (string); "Metric",
// "Endpoint" (strings), "Timestamp", "Frequency" (integers) are checked and kept, for the
// caller to overwrite. Output "null" is an empty list; a null element is skipped.
DecodedOutput<upload::Sample> DecodeNumericOutput(std::string_view output);
// Report type 1: the same with a string "Value" and no "MetricType" or "Frequency".
DecodedOutput<upload::StringSample> DecodeStringOutput(std::string_view output);

}  // namespace control
