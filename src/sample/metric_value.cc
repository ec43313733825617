/*
 * Converts samples between the in-memory structs, protobuf messages, raw protobuf bytes and JSON
 * text. The byte encoder works in two passes: the size functions add up the exact length, then the
 * Put functions write through a bare pointer without bounds checks, so both passes must agree on
 * which fields are present. The JSON parsers fill their result through callbacks on a reader and
 * take success or failure from its Finish(), not from the callbacks' results.
 */
#include "sample/metric_value.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace sample {

std::string TagList::Join() const {
  std::string out;
  // Counts the commas first; without the empty check, 0 - 1 would wrap to a huge reserve. For
  // "device=sda" and "mount=/" the sum is 1 + 10 + 7 = 18.
  size_t n = tags_.empty() ? 0 : tags_.size() - 1;
  for (auto t : tags_) n += t.size();
  out.reserve(n);
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (i > 0) out += ',';
    out += tags_[i];
  }
  return out;
}

double RoundOneDecimal(double v) {
  if (!std::isfinite(v)) return v;
  // From 2^52 on every double is a whole number: "%.1f" prints it with ".0"
  // and reads back unchanged.
  if (std::fabs(v) >= 0x1p52) return v;
  // to_chars with a precision rounds the exact binary value to nearest, ties
  // to even, the same digits glibc's printf gives.
  char buf[32];
  // The buffer cannot run out, so r.ec is not looked at: below 2^52 there are at most 16 integer
  // digits, which with sign, point and one decimal makes 19 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double out = 0;
  // The sign survives the round trip: -0.04 becomes "-0.0" and reads back as -0.0, not +0.0.
  std::from_chars(buf, r.ptr, out);
  return out;
}

MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type,
                           const TagList& tags, double value) {
  MetricValue mv;
  mv.metric = metric;
  mv.metric_type = metric_type;
  mv.tags = tags.Join();
  mv.value = RoundOneDecimal(value);
  return mv;
}

// ---- wire form ----

void ToProto(const MetricValue& in, telvar3::TransferRequest::MetricValue* out) {
  // Each field of the struct is assigned, zero ones included, so an out that held another sample
  // keeps none of its values.
  out->set_metric(in.metric);
  out->set_endpoint(in.endpoint);
  out->set_tags(in.tags);
  out->set_value(in.value);
  out->set_timestamp(in.timestamp);
  out->set_metrictype(in.metric_type);
  out->set_frequency(in.frequency);
}

MetricValue FromProto(const telvar3::TransferRequest::MetricValue& in) {
  MetricValue mv;
  mv.metric = in.metric();
  mv.endpoint = in.endpoint();
  mv.tags = in.tags();
  mv.value = in.value();
  mv.timestamp = in.timestamp();
  mv.metric_type = in.metrictype();
  mv.frequency = in.frequency();
  return mv;
}

void ToProto(const StringMetricValue& in, telvar3::TransferStringRequest::MetricValue* out) {
  out->set_metric(in.metric);
  out->set_endpoint(in.endpoint);
  out->set_tags(in.tags);
  out->set_value(in.value);
  out->set_timestamp(in.timestamp);
}

StringMetricValue FromProto(const telvar3::TransferStringRequest::MetricValue& in) {
  StringMetricValue mv;
  mv.metric = in.metric();
  mv.endpoint = in.endpoint();
  mv.tags = in.tags();
  mv.value = in.value();
  mv.timestamp = in.timestamp();
  return mv;
}

void AppendSamples(std::span<const MetricValue> samples, telvar3::TransferRequest* req) {
  auto* list = req->mutable_metricvalues();
  // Reserve takes the total capacity, not the number to add, hence the current size in the sum.
  list->Reserve(list->size() + static_cast<int>(samples.size()));
  for (const auto& mv : samples) ToProto(mv, list->Add());
}

void AppendSamples(std::span<const StringMetricValue> samples,
                   telvar3::TransferStringRequest* req) {
  auto* list = req->mutable_metricvalues();
  list->Reserve(list->size() + static_cast<int>(samples.size()));
  for (const auto& mv : samples) ToProto(mv, list->Add());
}

namespace {

// Wire types of the protobuf encoding.
constexpr uint32_t kVarint = 0;
// Eight bytes follow the tag, with no length.
constexpr uint32_t kFixed64 = 1;
// A varint byte count follows the tag, then that many bytes.
constexpr uint32_t kLen = 2;

// Bytes PutVarint will write for v, at seven bits per byte: 127 needs 1, 128 needs 2, a value with
// the top bit set needs 10. Zero still takes one byte.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the low seven bits first and sets the high bit on each byte that has a successor. 300
// becomes 0xAC 0x02: the low bits 0x2C with 0x80 added, then 300 >> 7 = 2. Returns the position
// after the last byte.
char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Field numbers are below 16, so every tag is one byte.
char Tag(uint32_t field, uint32_t wire_type) { return static_cast<char>(field << 3 | wire_type); }

// Must mirror PutText: one tag byte, the length varint and the text, or nothing for an empty text.
// "abc" takes 1 + 1 + 3 = 5.
size_t TextFieldSize(std::string_view s) {
  return s.empty() ? 0 : 1 + VarintSize(s.size()) + s.size();
}

char* PutText(char* p, uint32_t field, std::string_view s) {
  if (s.empty()) return p;  // proto3: zero values stay off the wire
  *p++ = Tag(field, kLen);
  p = PutVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* PutInt64(char* p, uint32_t field, int64_t v) {
  if (v == 0) return p;
  *p++ = Tag(field, kVarint);
  return PutVarint(p, static_cast<uint64_t>(v));  // negative: ten bytes, as int64 prescribes
}

// The bit pattern tells the two zeros apart, which comparing doubles cannot: -0.0 has its sign bit
// set and so is not 0 here. memcpy reads the bits without breaking the aliasing rules.
uint64_t DoubleBits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Length of one sample's payload, without its own tag and length prefix. The conditions must match
// those in EncodeTransferRequestTo, because this number is written ahead of the payload and a
// reader relies on it to find the next field. Metric "a", value 1.5 and timestamp 300 give 3 + 9 +
// 3 = 15.
size_t SampleSize(const MetricValue& mv) {
  size_t n = TextFieldSize(mv.metric) + TextFieldSize(mv.endpoint) + TextFieldSize(mv.tags) +
             TextFieldSize(mv.metric_type);
  // Like the generated code, only +0.0 counts as absent; -0.0 is written.
  if (DoubleBits(mv.value) != 0) n += 9;
  if (mv.timestamp != 0) n += 1 + VarintSize(static_cast<uint64_t>(mv.timestamp));
  if (mv.frequency != 0) n += 1 + VarintSize(static_cast<uint64_t>(mv.frequency));
  return n;
}

}  // namespace

size_t TransferRequestSize(std::string_view session_id, std::string_view ip,
                           std::span<const MetricValue> samples, std::string_view token) {
  size_t total = TextFieldSize(session_id) + TextFieldSize(ip) + TextFieldSize(token);
  for (const auto& mv : samples) {
    const size_t n = SampleSize(mv);
    // Tag, length varint and payload: a 15-byte sample adds 17, an entirely zero one still adds 2.
    total += 1 + VarintSize(n) + n;
  }
  return total;
}

// Writes the fields in ascending number order, with the token after the samples. p must have room
// for TransferRequestSize bytes computed from the same arguments.
char* EncodeTransferRequestTo(char* p, std::string_view session_id, std::string_view ip,
                              std::span<const MetricValue> samples, std::string_view token) {
  p = PutText(p, 1, session_id);
  p = PutText(p, 2, ip);
  for (const auto& mv : samples) {
    *p++ = Tag(3, kLen);
    p = PutVarint(p, SampleSize(mv));  // a repeated element is written even when empty
    p = PutText(p, 4, mv.metric);
    p = PutText(p, 5, mv.endpoint);
    p = PutText(p, 6, mv.tags);
    if (uint64_t bits = DoubleBits(mv.value); bits != 0) {
      *p++ = Tag(7, kFixed64);
      // Shifting puts the lowest byte first whatever the byte order of the host, as the format
      // requires.
      for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
    }
    p = PutInt64(p, 8, mv.timestamp);
    p = PutText(p, 9, mv.metric_type);
    p = PutInt64(p, 10, mv.frequency);
  }
  // Field numbers are scoped to their message: this 4 is the request's token, while the 4 inside
  // the loop is the sample's metric.
  return PutText(p, 4, token);
}

void EncodeTransferRequest(std::string_view session_id, std::string_view ip,
                           std::span<const MetricValue> samples, std::string_view token,
                           std::string* out) {
  // None of the views may point into *out, since growing it can move its storage before the
  // encoder reads them.
  const size_t total = TransferRequestSize(session_id, ip, samples, token);
  const size_t old = out->size();
  // Grows the string without zero-filling the new part and keeps the first old bytes. The callback
  // returns the final length counted from buf, so it includes what was there before.
  out->resize_and_overwrite(old + total, [&](char* buf, size_t) {
    char* end = EncodeTransferRequestTo(buf + old, session_id, ip, samples, token);
    return static_cast<size_t>(end - buf);
  });
}

// ---- JSON form ----

bool AppendMetricValueJson(std::string& out, const MetricValue& mv) {
  if (!std::isfinite(mv.value)) return false;
  // Spool lines are a hot path: one buffer sized for the worst case, keys
  // written as literals, no writer state.
  const size_t bound = 96 + 3 * core::kJsonNumberBound + core::JsonStringBound(mv.metric.size()) +
                       core::JsonStringBound(mv.endpoint.size()) +
                       core::JsonStringBound(mv.tags.size()) +
                       core::JsonStringBound(mv.metric_type.size());
  // The 96 in the bound covers the literals: seven keys with quotes and colons take 72 bytes, six
  // commas and two braces 8 more. The three number bounds are for Value, Timestamp and Frequency.
  // A new key has to be added to that sum, as the writes below do not check for room.
  const size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* buf, size_t) {
    char* p = buf + old;
    *p++ = '{';
    bool comma = false;
    // Any field may be absent, so the comma goes before a key once another has been written. With
    // just Tags and Timestamp set the result looks like {"Tags":"a=b","Timestamp":5}.
    auto key = [&](std::string_view k) {
      if (comma) *p++ = ',';
      comma = true;
      std::memcpy(p, k.data(), k.size());
      p += k.size();
    };
    if (!mv.metric.empty()) {
      key("\"Metric\":");
      p = core::WriteJsonString(p, mv.metric);
    }
    if (!mv.endpoint.empty()) {
      key("\"Endpoint\":");
      p = core::WriteJsonString(p, mv.endpoint);
    }
    if (!mv.tags.empty()) {
      key("\"Tags\":");
      p = core::WriteJsonString(p, mv.tags);
    }
    // -0.0 compares equal to 0 and is left out here, whereas the wire encoder tests the bits and
    // writes it.
    if (mv.value != 0) {
      key("\"Value\":");
      p = core::WriteJsonDouble(p, mv.value);
    }
    if (mv.timestamp != 0) {
      key("\"Timestamp\":");
      p = core::WriteJsonInt(p, mv.timestamp);
    }
    if (!mv.metric_type.empty()) {
      key("\"MetricType\":");
      p = core::WriteJsonString(p, mv.metric_type);
    }
    if (mv.frequency != 0) {
      key("\"Frequency\":");
      p = core::WriteJsonInt(p, mv.frequency);
    }
    *p++ = '}';
    // Cuts the string back from the worst-case bound to what was written.
    return static_cast<size_t>(p - buf);
  });
  return true;
}

// Keys, their order and the rules for leaving them out must stay in step with
// AppendMetricValueJson, which spells the same object by hand.
void WriteMetricValueJson(core::JsonWriter& w, const MetricValue& mv) {
  w.BeginObject()
      .FieldOmitEmpty("Metric", mv.metric)
      .FieldOmitEmpty("Endpoint", mv.endpoint)
      .FieldOmitEmpty("Tags", mv.tags);
  // NaN compares unequal to 0, so it is written (as null) and flagged.
  if (mv.value != 0) w.Field("Value", mv.value);
  w.FieldOmitEmpty("Timestamp", mv.timestamp)
      .FieldOmitEmpty("MetricType", mv.metric_type)
      .FieldOmitEmpty("Frequency", mv.frequency)
      .EndObject();
}

void WriteStringMetricValueJson(core::JsonWriter& w, const StringMetricValue& mv) {
  w.BeginObject()
      .FieldOmitEmpty("Metric", mv.metric)
      .FieldOmitEmpty("Endpoint", mv.endpoint)
      .FieldOmitEmpty("Tags", mv.tags)
      .FieldOmitEmpty("Value", mv.value)
      .FieldOmitEmpty("Timestamp", mv.timestamp)
      .EndObject();
}

// Keys missing from the object leave their fields as they were, so a caller that reuses mv has to
// reset it first.
bool ReadMetricValue(core::JsonReader& r, MetricValue& mv) {
  return r.Object("MetricValue", [&](std::string_view key) {
    using core::KeyIs;
    // Dispatch on the length first: at most two comparisons per key.
    switch (key.size()) {
      // Each case label is the length of the keys tested under it. A new key must go under its own
      // length, or it falls through to Skip() and is ignored.
      case 6:
        if (KeyIs(key, "Metric")) return r.Read("MetricValue.Metric", mv.metric);
        break;
      case 8:
        if (KeyIs(key, "Endpoint")) return r.Read("MetricValue.Endpoint", mv.endpoint);
        break;
      case 4:
        if (KeyIs(key, "Tags")) return r.Read("MetricValue.Tags", mv.tags);
        break;
      case 5:
        if (KeyIs(key, "Value")) return r.Read("MetricValue.Value", mv.value);
        break;
      case 9:
        if (KeyIs(key, "Timestamp")) return r.Read("MetricValue.Timestamp", mv.timestamp);
        if (KeyIs(key, "Frequency")) return r.Read("MetricValue.Frequency", mv.frequency);
        break;
      case 10:
        if (KeyIs(key, "MetricType")) return r.Read("MetricValue.MetricType", mv.metric_type);
        break;
    }
    // Consumes the unknown key's value, so that the reader stands at the next key.
    return r.Skip();
  });
}

// Reports errors under the same "MetricValue." names as the numeric reader, so the field name
// alone does not tell which of the two failed.
bool ReadStringMetricValue(core::JsonReader& r, StringMetricValue& mv) {
  return r.Object("MetricValue", [&](std::string_view key) {
    using core::KeyIs;
    if (KeyIs(key, "Metric")) return r.Read("MetricValue.Metric", mv.metric);
    if (KeyIs(key, "Endpoint")) return r.Read("MetricValue.Endpoint", mv.endpoint);
    if (KeyIs(key, "Tags")) return r.Read("MetricValue.Tags", mv.tags);
    if (KeyIs(key, "Value")) return r.Read("MetricValue.Value", mv.value);
    if (KeyIs(key, "Timestamp")) return r.Read("MetricValue.Timestamp", mv.timestamp);
    return r.Skip();
  });
}

namespace {

// Reads one element of a sample array. A null element is refused rather than
// read as an empty sample, which would otherwise travel on as a blank sample.
template <typename T, typename ReadOne>
bool ReadElement(core::JsonReader& r, std::vector<T>& out, ReadOne read_one) {
  auto t = r.Peek();
  if (!t) return false;
  if (*t != core::JsonType::kObject) return r.TypeMismatch("MetricValue", "object");
  // The element is added before it is read, so a failed read can leave a partial one in out;
  // ParseList discards the whole vector in that case.
  return read_one(r, out.emplace_back());
}

template <typename T, typename ReadOne>
std::expected<std::vector<T>, core::JsonError> ParseList(std::string_view text, ReadOne read_one) {
  std::vector<T> out;
  // A sample takes well over 64 bytes of JSON, so this never over-reserves
  // more than the text's own size and saves the regrowth copies.
  out.reserve(text.size() / 64);
  core::JsonReader r(text);
  // The result can be ignored because the reader holds the error until Finish().
  r.Array("[]MetricValue", [&] { return ReadElement(r, out, read_one); });
  if (auto done = r.Finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

std::expected<MetricValue, core::JsonError> ParseMetricValueJson(std::string_view text) {
  MetricValue mv;
  core::JsonReader r(text);
  // The type is checked here because ReadMetricValue takes null as nothing to read and would leave
  // a blank sample looking like a success. When Peek yields no type, nothing is read and Finish()
  // gives the outcome.
  if (auto t = r.Peek(); t && *t != core::JsonType::kObject) {
    r.TypeMismatch("MetricValue", "object");
  } else if (t) {
    ReadMetricValue(r, mv);
  }
  if (auto done = r.Finish(); !done) return std::unexpected(std::move(done.error()));
  return mv;
}

std::expected<std::vector<MetricValue>, core::JsonError> ParseMetricValuesJson(
    std::string_view text) {
  return ParseList<MetricValue>(text, ReadMetricValue);
}

std::expected<std::vector<StringMetricValue>, core::JsonError> ParseStringMetricValuesJson(
    std::string_view text) {
  return ParseList<StringMetricValue>(text, ReadStringMetricValue);
}

// Depends on the exact field name that ReadMetricValue passes for "Value"; changing it there alone
// would make this return false for string values.
bool IsStringValueError(const core::JsonError& e) {
  return e.kind == core::JsonError::Kind::kType && e.got == core::JsonType::kString &&
         e.field == "MetricValue.Value";
}

std::expected<telvar3::TransferRequest, core::JsonError> ParseTransferRequestJson(
    std::string_view text) {
  telvar3::TransferRequest req;
  core::JsonReader r(text);
  // One scratch sample serves the whole list, which lets each element go through ReadMetricValue
  // before it is converted.
  MetricValue mv;
  r.Object("TransferRequest", [&](std::string_view key) {
    using core::KeyIs;
    if (KeyIs(key, "SessionId"))
      return r.Read("TransferRequest.SessionId", *req.mutable_sessionid());
    if (KeyIs(key, "Ip")) return r.Read("TransferRequest.Ip", *req.mutable_ip());
    if (KeyIs(key, "Token")) return r.Read("TransferRequest.Token", *req.mutable_token());
    if (KeyIs(key, "MetricValues")) {
      // A repeated key replaces the list, as a second assignment would.
      req.clear_metricvalues();
      return r.Array("TransferRequest.MetricValues", [&] {
        auto t = r.Peek();
        if (!t) return false;
        if (*t != core::JsonType::kObject) return r.TypeMismatch("MetricValue", "object");
        // Without the reset, a key missing from this element would keep the previous one's value:
        // after a sample with Tags "a=b", one without Tags would inherit them.
        mv = MetricValue{};
        if (!ReadMetricValue(r, mv)) return false;
        // Reached after a successful read, so an element whose read returned false adds no message
        // to the request.
        ToProto(mv, req.add_metricvalues());
        return true;
      });
    }
    return r.Skip();
  });
  if (auto done = r.Finish(); !done) return std::unexpected(std::move(done.error()));
  return req;
}

void WriteTransferRequestJson(core::JsonWriter& w, const telvar3::TransferRequest& req,
                              bool with_token) {
  w.BeginObject().FieldOmitEmpty("SessionId", req.sessionid()).FieldOmitEmpty("Ip", req.ip());
  // An empty list leaves the key out altogether instead of writing [].
  if (req.metricvalues_size() > 0) {
    w.Key("MetricValues").BeginArray();
    // Going through FromProto copies each sample, but keeps the JSON rules for samples in
    // WriteMetricValueJson.
    for (const auto& p : req.metricvalues()) WriteMetricValueJson(w, FromProto(p));
    w.EndArray();
  }
  if (with_token) w.FieldOmitEmpty("Token", req.token());
  w.EndObject();
}

}  // namespace sample
