/*
 * Turns a plugin's JSON text into typed samples, numeric or string, through one shared template.
 * The text passes a depth check, is parsed whole, and its object elements go to the ReadElement
 * overload for the sample type, which hands known keys to typed readers. A reader returns a text
 * on a mismatch and nothing on success. The first such text travels up and refuses the entire
 * output, so callers get all samples or none.
 */
#include "control/plugin_output.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/json.h"

namespace control {

namespace {

using Json = nlohmann::json;

std::string TypeError(const Json& v, std::string_view want, std::string_view field) {
  return "cannot unmarshal " + std::string(v.type_name()) + " into field MetricValue." +
         std::string(field) + " of type " + std::string(want);
}

// Each reader leaves *out alone for a JSON null, as the sample's zero value stands.
std::optional<std::string> ReadString(const Json& v, std::string_view field, std::string* out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return TypeError(v, "string", field);
  *out = v.get_ref<const std::string&>();
  return std::nullopt;
}

// Accepts only numbers written as integers: 60 passes, while 60.0 is a float to the parser and is
// refused. The parser keeps non-negative integers as unsigned, so 9223372036854775808, one past
// the int64 maximum, is caught here instead of wrapping to a negative value.
std::optional<std::string> ReadInt(const Json& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(v, "int64", field);
    }
    *out = v.get<int64_t>();
    return std::nullopt;
  }
  return TypeError(v, "int64", field);
}

std::optional<std::string> ReadDouble(const Json& v, std::string_view field, double* out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) return TypeError(v, "float64", field);
  *out = v.get<double>();
  return std::nullopt;
}

// Unknown keys are ignored, leaving `err` empty. Keys that differ only in case hit the same field;
// the parsed object iterates in byte order, so with "Value": 1 and "value": 2 the lower-case one
// is read last and 2 stays.
std::optional<std::string> ReadElement(const Json& obj, upload::Sample* s) {
  for (const auto& [key, v] : obj.items()) {
    const std::string k = core::AsciiLower(key);
    std::optional<std::string> err;
    if (k == "tags") {
      err = ReadString(v, "Tags", &s->tags);
    } else if (k == "value") {
      err = ReadDouble(v, "Value", &s->value);
    } else if (k == "metrictype") {
      err = ReadString(v, "MetricType", &s->metric_type);
    } else if (k == "metric") {
      err = ReadString(v, "Metric", &s->metric);
    } else if (k == "endpoint") {
      err = ReadString(v, "Endpoint", &s->endpoint);
    } else if (k == "timestamp") {
      err = ReadInt(v, "Timestamp", &s->timestamp);
    } else if (k == "frequency") {
      err = ReadInt(v, "Frequency", &s->frequency);
    }
    if (err) return err;
  }
  return std::nullopt;
}

// Here a bare number as value is a type error, and keys such as "Frequency" fall through unread.
std::optional<std::string> ReadElement(const Json& obj, upload::StringSample* s) {
  for (const auto& [key, v] : obj.items()) {
    const std::string k = core::AsciiLower(key);
    std::optional<std::string> err;
    if (k == "tags") {
      err = ReadString(v, "Tags", &s->tags);
    } else if (k == "value") {
      err = ReadString(v, "Value", &s->value);
    } else if (k == "metric") {
      err = ReadString(v, "Metric", &s->metric);
    } else if (k == "endpoint") {
      err = ReadString(v, "Endpoint", &s->endpoint);
    } else if (k == "timestamp") {
      err = ReadInt(v, "Timestamp", &s->timestamp);
    }
    if (err) return err;
  }
  return std::nullopt;
}

template <typename T>
DecodedOutput<T> Decode(std::string_view output) {
  DecodedOutput<T> out;
  // Checked on the raw text, before the parser builds a nested document from it.
  if (!core::CheckJsonDepth(output, kMaxOutputDepth)) {
    out.error = "output nested deeper than " + std::to_string(kMaxOutputDepth) + " levels";
    return out;
  }
  try {
    const Json doc = Json::parse(output);
    if (doc.is_null()) return out;
    if (!doc.is_array()) {
      out.error = "cannot unmarshal " + std::string(doc.type_name()) + " into a list of samples";
      return out;
    }
    std::vector<T> samples;
    samples.reserve(doc.size());
    // Counted in a pass of its own, since the next loop may return early: [{}, null, 5] gives 2
    // entries, an error and no samples.
    for (const Json& element : doc) {
      if (!element.is_null()) ++out.entries;
    }
    for (const Json& element : doc) {
      if (element.is_null()) continue;
      if (!element.is_object()) {
        out.error = "cannot unmarshal " + std::string(element.type_name()) + " into a sample";
        return out;
      }
      T s;
      if (auto err = ReadElement(element, &s)) {
        out.error = std::move(err);
        return out;
      }
      samples.push_back(std::move(s));
    }
    // Handed over only after the last element was read, so an early return leaves `samples` empty.
    out.samples = std::move(samples);
  } catch (const std::exception& e) {
    // Parse errors, and anything unforeseen from the library, refuse the output as a whole.
    out.samples.clear();
    out.error = e.what();
  }
  return out;
}

}  // namespace

DecodedOutput<upload::Sample> DecodeNumericOutput(std::string_view output) {
  return Decode<upload::Sample>(output);
}

DecodedOutput<upload::StringSample> DecodeStringOutput(std::string_view output) {
  return Decode<upload::StringSample>(output);
}

}  // namespace control
