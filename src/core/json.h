// The agent's one JSON writer and its reader for record-shaped input.
//
// Writer: the exact output form the agent promises everywhere (API answers,
// spool lines, log records, the configuration view): <, > and & inside texts
// become \u003c, \u003e, \u0026; other valid UTF-8 is kept as it is; invalid
// UTF-8 becomes \ufffd so the output is always valid JSON; 64-bit integers are
// plain numbers; doubles take the shortest digits that read back to the same
// value, in plain decimal between 1e-6 and 1e21 and in exponent form outside.
// The writer appends to a caller-owned string; only Map over an unordered map
// allocates (a temporary list of entries to sort).
//
// Reader: a pull parser over one text, for small records with known fields
// (samples, requests). Keys are compared without regard to ASCII case by the
// caller (KeyIs), unknown keys are skipped, JSON null leaves a field as it was.
// A value of the wrong JSON type (or out of range) is a type error naming the
// field; parsing goes on so that a later syntax error still wins, and the first
// type error is reported at Finish(). Syntax errors end parsing at once.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace core {

// An error when brackets and braces outside strings nest deeper than max_depth. Linear, no
// allocation; a cheap guard before handing outside JSON to a recursive reader.
[[nodiscard]] std::expected<void, std::string> CheckJsonDepth(std::string_view text, int max_depth);

// ---------------------------------------------------------------------------
// Writer

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Low-level forms for hot paths that size one buffer up front: each writes at
// p, which must have room for the stated bound, and returns the end.
constexpr size_t JsonStringBound(size_t n) { return 6 * n + 2; }
constexpr size_t kJsonNumberBound = 40;
char* WriteJsonString(char* p, std::string_view s);
// REQUIRES: v is finite.
char* WriteJsonDouble(char* p, double v);
char* WriteJsonInt(char* p, int64_t v);
// Appends v; returns false and appends nothing when v is NaN or infinite,
// which JSON cannot express.
[[nodiscard]] bool AppendJsonDouble(std::string& out, double v);
void AppendJsonInt(std::string& out, int64_t v);
void AppendJsonUint(std::string& out, uint64_t v);

// Builds one JSON text into *out (appending). Commas are placed by the writer;
// the caller only has to call Key before each member value of an object.
// Example:
//   std::string s;
//   JsonWriter w(s);
//   w.BeginObject().Field("Name", name).FieldOmitEmpty("Count", n).EndObject();
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject() {
    Sep();
    out_ += '{';
    comma_ = false;
    return *this;
  }
  JsonWriter& EndObject() {
    out_ += '}';
    comma_ = true;
    return *this;
  }
  JsonWriter& BeginArray() {
    Sep();
    out_ += '[';
    comma_ = false;
    return *this;
  }
  JsonWriter& EndArray() {
    out_ += ']';
    comma_ = true;
    return *this;
  }
  JsonWriter& Key(std::string_view key) {
    Sep();
    AppendJsonString(out_, key);
    out_ += ':';
    comma_ = false;
    return *this;
  }

  JsonWriter& String(std::string_view s) {
    Sep();
    AppendJsonString(out_, s);
    return *this;
  }
  JsonWriter& Int(int64_t v) {
    Sep();
    AppendJsonInt(out_, v);
    return *this;
  }
  JsonWriter& Uint(uint64_t v) {
    Sep();
    AppendJsonUint(out_, v);
    return *this;
  }
  // NaN and the infinities are written as null and make ok() false.
  JsonWriter& Double(double v) {
    Sep();
    if (!AppendJsonDouble(out_, v)) {
      out_ += "null";
      ok_ = false;
    }
    return *this;
  }
  JsonWriter& Bool(bool v) {
    Sep();
    out_ += v ? "true" : "false";
    return *this;
  }
  JsonWriter& Null() {
    Sep();
    out_ += "null";
    return *this;
  }
  // Inserts an already encoded JSON value as it is.
  JsonWriter& Raw(std::string_view json) {
    Sep();
    out_ += json;
    return *this;
  }

  // Writes any value Value() knows: texts, integers, doubles, bool, nullptr,
  // std::optional (empty = null), std::vector (array), maps with text keys
  // (object, keys in ascending byte order).
  template <typename T>
  JsonWriter& Value(const T& v);

  template <typename T>
  JsonWriter& Field(std::string_view key, const T& v) {
    Key(key);
    return Value(v);
  }
  // Leaves the member out when v is its type's zero value (empty text, 0,
  // false, empty vector, empty optional).
  template <typename T>
  JsonWriter& FieldOmitEmpty(std::string_view key, const T& v) {
    if (IsZero(v)) return *this;
    return Field(key, v);
  }

  // An object from any map-like range of (text key, value) pairs, keys in
  // ascending byte order whatever the map's own order; write_value(w, value)
  // writes each value.
  template <typename M, typename F>
  JsonWriter& Map(const M& m, F&& write_value);

  // False once a non-finite double was written.
  bool ok() const { return ok_; }

 private:
  void Sep() {
    if (comma_) out_ += ',';
    comma_ = true;
  }

  template <typename T>
  static bool IsZero(const T& v);

  std::string& out_;
  bool comma_ = false;
  bool ok_ = true;
};

namespace json_detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;
template <typename T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};
}  // namespace json_detail

template <typename T>
JsonWriter& JsonWriter::Value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Null();
  } else if constexpr (json_detail::TextLike<T>) {
    return String(std::string_view(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Double(static_cast<double>(v));
  } else if constexpr (json_detail::IsOptional<T>::value) {
    if (!v) return Null();
    return Value(*v);
  } else if constexpr (json_detail::IsVector<T>::value) {
    BeginArray();
    for (const auto& e : v) Value(e);
    return EndArray();
  } else if constexpr (json_detail::MapLike<T>) {
    return Map(v, [](JsonWriter& w, const auto& x) { w.Value(x); });
  } else {
    static_assert(sizeof(T) == 0, "JsonWriter::Value: unsupported type");
  }
}

template <typename T>
bool JsonWriter::IsZero(const T& v) {
  if constexpr (json_detail::TextLike<T>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (json_detail::IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <typename M, typename F>
JsonWriter& JsonWriter::Map(const M& m, F&& write_value) {
  BeginObject();
  // std::map<std::string, V> with the default order already iterates in
  // ascending byte order (std::string compares bytes as unsigned char).
  constexpr bool kSorted =
      std::is_same_v<M, std::map<std::string, typename M::mapped_type>> ||
      std::is_same_v<M, std::map<std::string, typename M::mapped_type, std::less<>>>;
  if constexpr (kSorted) {
    for (const auto& [k, val] : m) {
      Key(k);
      write_value(*this, val);
    }
  } else {
    std::vector<const typename M::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    for (const auto* e : entries) {
      Key(e->first);
      write_value(*this, e->second);
    }
  }
  return EndObject();
}

// ---------------------------------------------------------------------------
// Reader

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object".
std::string_view JsonTypeName(JsonType t);

namespace json_detail {
// JsonType of a value by its first byte, -1 where no value can start.
extern const std::array<int8_t, 256> kStartType;
}  // namespace json_detail

struct JsonError {
  enum class Kind {
    kSyntax,  // not JSON (also: empty input, trailing garbage)
    kType,    // valid JSON, but a value has the wrong JSON type or is out of range
  };
  Kind kind = Kind::kSyntax;
  // For kType: the field as the reader was told ("MetricValue.Value"), and
  // the JSON type that was found there.
  std::string field;
  JsonType got = JsonType::kNull;
  // The full text, for logs and answers.
  std::string text;
};

// ASCII case-insensitive comparison, how keys are matched to field names.
inline bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a == b) continue;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
    if (a != b) return false;
  }
  return true;
}

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The type of the next value, or nullopt at the end of input or after a
  // syntax error (which is then recorded).
  std::optional<JsonType> Peek() {
    if (failed_) return std::nullopt;
    SkipSpace();
    if (p_ < end_) {
      const int8_t t = json_detail::kStartType[static_cast<unsigned char>(*p_)];
      if (t >= 0) return static_cast<JsonType>(t);
    }
    return PeekFailed();
  }

  // Reads one object. For each member, on_member(key) is called with the key
  // (valid until the member's value is read) and must consume the member's value with one
  // of the reads below (Skip for unknown keys) and return false only to stop
  // on a syntax error. A null in place of the object is accepted and reads
  // nothing; any other type is a type error for `what`. Returns false on a
  // syntax error.
  template <typename F>
  bool Object(std::string_view what, F&& on_member);

  // Reads one array; on_element() must consume one element per call. Null
  // reads as an empty array; another type is a type error for `what`.
  template <typename F>
  bool Array(std::string_view what, F&& on_element);

  // Typed reads of one value into a field. Null leaves *out unchanged. A value
  // of another type (or a number out of range) records a type error for
  // `field`, is skipped, and the read still returns true. False means a
  // syntax error.
  bool Read(std::string_view field, std::string& out);
  bool Read(std::string_view field, double& out);
  bool Read(std::string_view field, int64_t& out);
  bool Read(std::string_view field, int32_t& out);
  bool Read(std::string_view field, uint32_t& out);
  bool Read(std::string_view field, uint64_t& out);
  bool Read(std::string_view field, bool& out);

  // Consumes one value of any type.
  bool Skip();

  // Records a type error for the value ahead and skips it.
  bool TypeMismatch(std::string_view field, std::string_view want);

  // Call after the top-level value: checks that only white space follows and
  // returns the syntax error, else the first type error, else success.
  [[nodiscard]] std::expected<void, JsonError> Finish();

  bool failed() const { return failed_; }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Fail(std::string_view what);
  std::optional<JsonType> PeekFailed();
  bool Expect(char c);
  // Reads a string token at p_ (which is '"'). The result points into the
  // input when no unescaping was needed, else into scratch.
  bool ParseString(std::string_view* out, std::string* scratch);
  bool ParseStringSlow(const char* start, std::string_view* out, std::string* scratch);
  // Scans a number token; *text is its literal, *integer whether it has
  // neither fraction nor exponent.
  bool ScanNumber(std::string_view* text, bool* integer = nullptr);
  bool BeginMember(bool first, std::string_view* key);
  template <typename T>
  bool ReadInt(std::string_view field, T& out, std::string_view type);
  void TypeError(std::string_view field, JsonType got, std::string_view want,
                 std::string_view literal = {});

  const char* p_;
  const char* end_;
  bool failed_ = false;
  std::string syntax_error_;
  std::optional<JsonError> type_error_;
  std::string key_scratch_;
  std::string str_scratch_;
  int depth_ = 0;
};

template <typename F>
bool JsonReader::Object(std::string_view what, F&& on_member) {
  auto t = Peek();
  if (!t) return false;
  if (*t == JsonType::kNull) return Skip();
  if (*t != JsonType::kObject) return TypeMismatch(what, "object");
  if (++depth_ > 1000) return Fail("nesting too deep");
  ++p_;  // '{'
  std::string_view key;
  for (bool first = true;; first = false) {
    if (!BeginMember(first, &key)) return false;
    if (key.data() == nullptr) break;  // '}'
    if (!on_member(key) || failed_) return false;
  }
  --depth_;
  return true;
}

template <typename F>
bool JsonReader::Array(std::string_view what, F&& on_element) {
  auto t = Peek();
  if (!t) return false;
  if (*t == JsonType::kNull) return Skip();
  if (*t != JsonType::kArray) return TypeMismatch(what, "array");
  if (++depth_ > 1000) return Fail("nesting too deep");
  ++p_;  // '['
  SkipSpace();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    --depth_;
    return true;
  }
  for (;;) {
    if (!on_element() || failed_) return false;
    SkipSpace();
    if (p_ >= end_) return Fail("unexpected end of JSON input");
    if (*p_ == ',') {
      ++p_;
      continue;
    }
    if (*p_ == ']') {
      ++p_;
      break;
    }
    return Fail("expected ',' or ']' after array element");
  }
  --depth_;
  return true;
}

}  // namespace core
