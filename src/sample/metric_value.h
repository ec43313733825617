// The sample record every measurement travels in, its constructor for
// collectors, and its wire (protobuf) and JSON forms.
//
// JSON form of a sample: keys "Metric", "Endpoint", "Tags", "Value",
// "Timestamp", "MetricType", "Frequency" in this order, each left out when it
// holds its zero value; the same text is a spool line, an element of the
// update route's body and of plugin output. On input keys match without regard
// to case and unknown keys are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "telvar3.pb.h"

namespace sample {

// One numeric sample. A producer fills it in and hands it on whole; nobody
// changes it after it is queued.
struct MetricValue {
  std::string metric;       // dotted name, "sys.host.cpu.idle"
  std::string endpoint;     // host address the sample is about
  std::string tags;         // "k=v,k=v" in the producer's order, no blanks, no escaping
  double value = 0;         // one decimal when made by NewMetricValue
  int64_t timestamp = 0;    // Unix seconds of the collection tick
  std::string metric_type;  // "gauge" for built-in samples
  int64_t frequency = 0;    // producing group's interval, seconds

  bool operator==(const MetricValue&) const = default;
};

// One sample whose value is text (plugins with report type 1, the update
// route). Travels only through StringUpdate.
struct StringMetricValue {
  std::string metric;
  std::string endpoint;
  std::string tags;
  std::string value;
  int64_t timestamp = 0;

  bool operator==(const StringMetricValue&) const = default;
};

// Tag texts for NewMetricValue: a braced list of "key=value" texts, a vector,
// or nothing ({}).
class TagList {
 public:
  TagList() = default;
  TagList(std::initializer_list<std::string_view> tags) : tags_(tags.begin(), tags.end()) {}
  TagList(const std::vector<std::string>& tags) : tags_(tags.begin(), tags.end()) {}
  TagList(const std::vector<std::string_view>& tags) : tags_(tags.begin(), tags.end()) {}

  // The texts joined with ",": {"device=sda", "mount=/"} -> "device=sda,mount=/";
  // no texts -> "".
  std::string Join() const;

 private:
  std::vector<std::string_view> tags_;
};

// Rounds to one decimal exactly as printf "%.1f" followed by reading the text
// back: nearest, exact binary ties to the even digit (0.25 -> 0.2, while 0.05,
// stored as slightly more than 0.05, -> 0.1). NaN and infinities pass through.
double RoundOneDecimal(double v);

// A sample with metric, type, joined tags and the rounded value; endpoint,
// timestamp and frequency are left zero for the scheduler to stamp.
// Example: NewMetricValue("sys.host.disk.df.used", "gauge", {"device=sda", "mount=/"}, v)
MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                           const TagList& tags, double value);

// ---- wire form ----

void ToProto(const MetricValue& in, telvar3::TransferRequest::MetricValue* out);
MetricValue FromProto(const telvar3::TransferRequest::MetricValue& in);
void ToProto(const StringMetricValue& in, telvar3::TransferStringRequest::MetricValue* out);
StringMetricValue FromProto(const telvar3::TransferStringRequest::MetricValue& in);

// Appends the samples to req's MetricValues (the other fields are the
// caller's: session id, address, token).
void AppendSamples(std::span<const MetricValue> samples, telvar3::TransferRequest* req);
void AppendSamples(std::span<const StringMetricValue> samples, telvar3::TransferStringRequest* req);

// Appends the wire bytes of the TransferRequest made of these parts, byte for
// byte what building the message and serializing it gives, without building
// it (about five times cheaper for a batch). For a transfer client that sends
// pre-encoded bytes.
void EncodeTransferRequest(std::string_view session_id, std::string_view ip,
                           std::span<const MetricValue> samples, std::string_view token,
                           std::string* out);
// The same encoding in two steps, for a caller that owns the buffer (a
// transport slice): its exact size, then the bytes written to out, which holds
// at least that many. Returns the end of what was written.
size_t TransferRequestSize(std::string_view session_id, std::string_view ip,
                           std::span<const MetricValue> samples, std::string_view token);
char* EncodeTransferRequestTo(char* out, std::string_view session_id, std::string_view ip,
                              std::span<const MetricValue> samples, std::string_view token);

// ---- JSON form ----

// Appends the sample's JSON object (no line feed). A value that is NaN or
// infinite has no JSON form: appends nothing and returns false.
[[nodiscard]] bool AppendMetricValueJson(std::string& out, const MetricValue& mv);
// The same inside a larger document; a non-finite value is written as null
// and makes w.ok() false.
void WriteMetricValueJson(core::JsonWriter& w, const MetricValue& mv);
// Text sample: "Metric", "Endpoint", "Tags", "Value", "Timestamp", zero values left out.
void WriteStringMetricValueJson(core::JsonWriter& w, const StringMetricValue& mv);

// Reads one sample object from r (null reads as nothing, leaving mv alone).
// Type errors name the field as "MetricValue.<Key>". Returns false on a
// syntax error; the caller's Finish() reports the outcome.
bool ReadMetricValue(core::JsonReader& r, MetricValue& mv);
bool ReadStringMetricValue(core::JsonReader& r, StringMetricValue& mv);

// One spool line (or any single sample object). Anything but an object, null
// included, fails.
[[nodiscard]] std::expected<MetricValue, core::JsonError> ParseMetricValueJson(
    std::string_view text);

// A JSON array of samples (update route body, plugin output). Null reads as an
// empty list; a null element is a type error (it is not a sample).
[[nodiscard]] std::expected<std::vector<MetricValue>, core::JsonError> ParseMetricValuesJson(
    std::string_view text);
[[nodiscard]] std::expected<std::vector<StringMetricValue>, core::JsonError>
ParseStringMetricValuesJson(std::string_view text);

// True when decoding failed because some sample's "Value" was a JSON string:
// the update route then retries the body as text samples.
bool IsStringValueError(const core::JsonError& e);

// A whole TransferRequest object ("SessionId", "Ip", "MetricValues", "Token"),
// as the upload routes take it.
[[nodiscard]] std::expected<telvar3::TransferRequest, core::JsonError> ParseTransferRequestJson(
    std::string_view text);

// JSON form of a request ("SessionId", "Ip", "MetricValues", "Token", zero
// values left out); with_token false leaves the token out whatever it holds.
void WriteTransferRequestJson(core::JsonWriter& w, const telvar3::TransferRequest& req,
                              bool with_token);

}  // namespace sample
