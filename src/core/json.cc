/*
 * Converts between C++ values and JSON text in both directions. Writer functions fill a
 * caller-supplied buffer and return the new end, and the Append forms size a std::string around
 * them. The reader walks one cursor over the input: reads peek at the next byte, parse or skip a
 * value, and leave the cursor just past it. Syntax errors stick and stop the walk, while type
 * mismatches are noted and parsing goes on, so Finish must be called last to learn about either.
 * CheckJsonDepth is a separate pass over the raw text that needs no reader.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace core {

// Counts open brackets in one pass and ignores those inside strings. It doesn't check that
// brackets pair up, so malformed text can pass here and is left for the reader to reject. With
// max_depth 2, "[[[" fails at offset 2.
std::expected<void, std::string> CheckJsonDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return std::unexpected(
            fmt::format("invalid JSON: nesting deeper than {} at offset {}", max_depth, i));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

namespace {

// Byte classes for the writer: 0 copy as is, 1 escape, 2 start of a
// multi-byte UTF-8 sequence (or an invalid byte) that needs checking.
constexpr std::array<uint8_t, 256> MakeWriteClass() {
  // Every byte given 1 or 2 here must also be flagged by WriteStopBytes. Otherwise WriteEscaped's
  // eight-byte step would copy it unescaped, and only the byte-by-byte tail would treat it
  // properly.
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kWriteClass = MakeWriteClass();

// Byte classes for the reader's string scan: 0 plain, 1 stop (quote,
// backslash, control byte), 2 multi-byte check.
constexpr std::array<uint8_t, 256> MakeReadClass() {
  // Must agree with the stop mask in ParseString, for the same reason as the writer's table.
  // Unlike there, <, > and & are plain when reading.
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kReadClass = MakeReadClass();

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (whose first byte is >= 0x80), or 0
// when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// code points above U+10FFFF included).
int Utf8SeqLen(const char* p, const char* end) {
  // Requires p < end, since b(0) is read unconditionally. Each branch tests the remaining length
  // before it looks at continuation bytes, so a sequence cut off by the end yields 0 without
  // reading past it.
  auto b = [&](int i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&](int i) { return (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  const ptrdiff_t left = end - p;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  // Reached by stray continuation bytes 0x80-0xBF, by 0xC0 and 0xC1, which could only start
  // overlong forms, and by 0xF5 and above.
  return 0;
}

// Encodes without validating: the caller has to replace surrogates first and keep cp at or below
// 0x10FFFF. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller), or -1.
int32_t Hex4(const char* p) {
  // Four digits reach at most 0xFFFF, so a valid result is never negative and -1 is unambiguous.
  // "00e9" gives 233.
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Quotes printable ASCII for error messages and shows anything else in hex, so a newline appears
// as byte 0x0a. The unsigned cast keeps both kHex indexes within 0-15 for bytes above 0x7F.
std::string Printable(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  std::string s = "byte 0x";
  s += kHex[u >> 4];
  s += kHex[u & 0xF];
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer

namespace {

// Nonzero when some byte of w is one the writer must look at: a control byte,
// a quote, a backslash, <, >, & or a non-ASCII byte. May also flag bytes above
// a true hit (borrows run upwards), never misses one, so the lowest flagged
// byte is always a true hit.
inline uint64_t WriteStopBytes(uint64_t w) {
  // The xor in eq turns each byte equal to c into zero, and subtracting 1 from a zero byte sets
  // its high bit. The borrow can spill over: for the bytes "# the quote is a true hit, but # (0x23
  // ^ 0x22 = 1) is flagged as well.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto eq = [&](char c) {
    const uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x;
  };
  // Subtracting 0x20 sets the high bit of control bytes. Masking with ~w drops bytes that already
  // had it set, and the plain w term flags those as non-ASCII.
  return (w | ((w - kOnes * 0x20) & ~w) | eq('"') | eq('\\') | eq('<') | eq('>') | eq('&')) & kHigh;
}

// The escape-or-copy loop over s, writing at p. Room: JsonStringBound.
char* WriteEscaped(char* p, std::string_view s) {
  // run marks the first input byte not yet copied. Plain bytes and valid UTF-8 only advance in,
  // and the whole stretch is copied by one memcpy when an escape or the end comes. There are no
  // bounds checks on p, and one input byte can grow to six.
  const char* in = s.data();
  const char* const end = in + s.size();
  const char* run = in;
  auto flush = [&](const char* upto) {
    // Doesn't move run, so each caller that continues must reset it past the byte it replaced, or
    // that stretch would be written twice.
    std::memcpy(p, run, upto - run);
    p += upto - run;
  };
  while (in < end) {
    if (end - in >= 8) {
      uint64_t w;
      std::memcpy(&w, in, 8);
      // A hit in byte k sets bit 8k+7, so the trailing zero count shifted right by 3 gives k: bit
      // 23 means byte 2. This takes the lowest bits to be the earliest byte, as on little-endian
      // machines.
      const uint64_t stop = WriteStopBytes(w);
      if (stop == 0) {
        in += 8;
        continue;
      }
      in += std::countr_zero(stop) >> 3;  // the lowest flagged byte is a true hit
    }
    // Also reached with fewer than eight bytes left, where loading a whole word would read past
    // the end.
    const auto c = static_cast<unsigned char>(*in);
    const uint8_t cls = kWriteClass[c];
    if (cls == 0) {
      ++in;
      continue;
    }
    if (cls == 2) {
      if (int n = Utf8SeqLen(in, end); n > 0) {
        in += n;
        continue;
      }
      flush(in);
      // Only one input byte is consumed, so a truncated sequence such as E2 82 produces two
      // replacement escapes.
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      run = ++in;
      continue;
    }
    flush(in);
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\f':
        *p++ = 'f';
        break;
      default:  // other control bytes and <, >, &
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
    run = ++in;
  }
  flush(in);
  return p;
}

}  // namespace

// Adds the quotes but no terminating NUL; the returned pointer is the only record of the length. p
// needs JsonStringBound(s.size()) bytes of room.
char* WriteJsonString(char* p, std::string_view s) {
  *p++ = '"';
  p = WriteEscaped(p, s);
  *p++ = '"';
  return p;
}

// s must not view out's own buffer, because growing out may move it while s is still being read.
void AppendJsonString(std::string& out, std::string_view s) {
  const size_t old = out.size();
  if (s.size() <= (size_t{1} << 20)) {
    // Reserves for the worst case and then cuts the string to the length the lambda returns. The
    // first old bytes are preserved, so writing starts at buf + old.
    out.resize_and_overwrite(old + JsonStringBound(s.size()), [&](char* buf, size_t) {
      return static_cast<size_t>(WriteJsonString(buf + old, s) - buf);
    });
    return;
  }
  // Very long texts go through in pieces so that the worst-case bound never
  // has to be reserved for the whole text. Pieces end on a UTF-8 boundary.
  out += '"';
  while (!s.empty()) {
    // Backs up while the next piece would begin with a continuation byte. A three-byte character
    // starting at offset 65535 thus gives n = 65535 and moves whole into the next piece; split,
    // both parts would be escaped as invalid.
    size_t n = std::min<size_t>(s.size(), 1 << 16);
    while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    // A run of continuation bytes can push n down to 0, which would loop forever. Such a run isn't
    // valid UTF-8 anyway, so cutting it anywhere does no harm.
    if (n == 0) n = std::min<size_t>(s.size(), 1 << 16);
    const size_t at = out.size();
    // Six bytes per input byte is enough here, as the quotes are added outside the loop.
    out.resize_and_overwrite(at + 6 * n, [&](char* buf, size_t) {
      return static_cast<size_t>(WriteEscaped(buf + at, s.substr(0, n)) - buf);
    });
    s.remove_prefix(n);
  }
  out += '"';
}

// v must be finite, since JSON has no form for NaN or infinity; AppendJsonDouble checks this
// before calling.
char* WriteJsonDouble(char* p, double v) {
  const double a = std::fabs(v);
  // Fast paths for what samples mostly hold, whole numbers and one decimal
  // (NewMetricValue's rounding); they give the same text as the general
  // shortest form below.
  if (a < 1e15) {
    if (v == std::trunc(v)) {
      // The integer cast loses the sign of negative zero, so it is written by hand and the result
      // is -0.
      if (v == 0 && std::signbit(v)) *p++ = '-';
      return std::to_chars(p, p + kJsonNumberBound, static_cast<int64_t>(v)).ptr;
    }
    // Below 1e15 the scaled value still fits int64_t. Dividing back proves that one decimal is
    // exact enough: 12.3 gives 123 and 123 / 10 == 12.3, so "12.3" is written, while 12.34 fails
    // the test and goes on to the general form.
    const double tenths = std::nearbyint(v * 10);
    if (tenths / 10 == v) {
      auto n = static_cast<int64_t>(tenths);
      // The sign goes out first because integer division would lose it: -0.5 gives n = -5, and -5
      // / 10 is 0.
      if (n < 0) {
        *p++ = '-';
        n = -n;
      }
      p = std::to_chars(p, p + kJsonNumberBound, n / 10).ptr;
      *p++ = '.';
      *p++ = static_cast<char>('0' + n % 10);
      return p;
    }
  }
  // Very small and very large magnitudes use an exponent and everything between is written in
  // full, so 1e20 comes out as 1 followed by twenty zeros. Zero never gets here, having returned
  // above.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(p, p + kJsonNumberBound, v, std::chars_format::scientific);
    char* e = r.ptr;
    // "1e-07" -> "1e-7": the exponent keeps no leading zero.
    if (e - p >= 4 && e[-4] == 'e' && e[-2] == '0') {
      // Moves the last digit over the zero and shortens the result by one. Exponents such as e-10
      // or e+21 don't match, as their tens digit isn't zero.
      e[-2] = e[-1];
      --e;
    }
    return e;
  }
  return std::to_chars(p, p + kJsonNumberBound, v, std::chars_format::fixed).ptr;
}

char* WriteJsonInt(char* p, int64_t v) { return std::to_chars(p, p + kJsonNumberBound, v).ptr; }

// Returns false and leaves out untouched for NaN and infinity, so the caller must decide what to
// write instead.
bool AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[kJsonNumberBound];
  out.append(buf, WriteJsonDouble(buf, v));
  return true;
}

void AppendJsonInt(std::string& out, int64_t v) {
  // The longest int64_t, its minimum, takes 20 characters with the sign, so to_chars can't run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJsonUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---------------------------------------------------------------------------
// Reader

std::string_view JsonTypeName(JsonType t) {
  switch (t) {
    case JsonType::kNull:
      return "null";
    case JsonType::kBool:
      return "bool";
    case JsonType::kNumber:
      return "number";
    case JsonType::kString:
      return "string";
    case JsonType::kArray:
      return "array";
    case JsonType::kObject:
      return "object";
  }
  return "?";
}

// Keeps only the first message, since later failures while callers unwind are consequences of it.
// Returning false lets a parse function report and leave in one statement.
bool JsonReader::Fail(std::string_view what) {
  if (!failed_) {
    failed_ = true;
    syntax_error_ = "json: ";
    syntax_error_ += what;
  }
  return false;
}

// On a mismatch the cursor stays on the offending byte; it moves past c only on success.
bool JsonReader::Expect(char c) {
  SkipSpace();
  if (p_ >= end_) return Fail("unexpected end of JSON input");
  if (*p_ != c) return Fail("invalid character " + Printable(*p_) + ", expected '" + c + "'");
  ++p_;
  return true;
}

namespace json_detail {
namespace {
// -1 marks bytes that can't begin a value. For t, f and n the first letter alone picks the type,
// so the full spelling still has to be checked, which Skip does.
constexpr std::array<int8_t, 256> MakeStartType() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  t['{'] = static_cast<int8_t>(JsonType::kObject);
  t['['] = static_cast<int8_t>(JsonType::kArray);
  t['"'] = static_cast<int8_t>(JsonType::kString);
  t['t'] = static_cast<int8_t>(JsonType::kBool);
  t['f'] = static_cast<int8_t>(JsonType::kBool);
  t['n'] = static_cast<int8_t>(JsonType::kNull);
  t['-'] = static_cast<int8_t>(JsonType::kNumber);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(JsonType::kNumber);
  return t;
}
}  // namespace
const std::array<int8_t, 256> kStartType = MakeStartType();
}  // namespace json_detail

// Records why no value starts here, telling end of input from a wrong byte, and returns the empty
// optional for the caller to pass on.
std::optional<JsonType> JsonReader::PeekFailed() {
  if (p_ >= end_) {
    Fail("unexpected end of JSON input");
  } else {
    Fail("invalid character " + Printable(*p_) + " looking for beginning of value");
  }
  return std::nullopt;
}

bool JsonReader::ParseString(std::string_view* out, std::string* scratch) {
  // The cursor must be on the opening quote, which isn't checked. Without escapes or bad bytes,
  // out views the input itself and nothing is copied; otherwise it views scratch and lasts only
  // until scratch is next changed.
  const char* start = ++p_;  // past the opening quote
  const char* p = start;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  for (;;) {
    // Eight bytes at a time ("has zero byte" trick): the lowest flagged byte
    // is always a true quote, backslash, control or non-ASCII byte, so we jump
    // straight to it. The word may reach past the string, never past the input.
    if (end_ - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t slash = w ^ (kOnes * '\\');
      const uint64_t stop = (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                             ((slash - kOnes) & ~slash)) &
                            kHigh;
      if (stop == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(stop) >> 3;
    } else if (p >= end_) {
      break;
    }
    const uint8_t cls = kReadClass[static_cast<unsigned char>(*p)];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      if (int n = Utf8SeqLen(p, end_); n > 0) {
        p += n;
        continue;
      }
      break;  // invalid UTF-8: the slow path replaces it
    }
    if (*p == '"') {
      *out = std::string_view(start, p - start);
      p_ = p + 1;
      return true;
    }
    // Control bytes leave here too, so that ParseStringSlow is the one place that reports string
    // errors. Input that ends before the closing quote takes the same route.
    break;  // backslash or control byte
  }
  // Everything from start up to p is already checked and needs no decoding. ParseStringSlow relies
  // on p_ being set here to copy that prefix as it stands.
  p_ = p;
  return ParseStringSlow(start, out, scratch);
}

bool JsonReader::ParseStringSlow(const char* start, std::string_view* out, std::string* scratch) {
  scratch->assign(start, p_);
  const char* p = p_;
  while (p < end_) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p_ = p + 1;
      *out = *scratch;
      return true;
    }
    if (c < 0x20) {
      p_ = p;
      return Fail("invalid control character in string literal");
    }
    if (c >= 0x80) {
      if (int n = Utf8SeqLen(p, end_); n > 0) {
        scratch->append(p, n);
        p += n;
      } else {
        *scratch += kReplacement;
        ++p;
      }
      continue;
    }
    if (c != '\\') {
      *scratch += static_cast<char>(c);
      ++p;
      continue;
    }
    // A backslash as the last byte of the input falls through to the end-of-input error below.
    if (++p >= end_) break;
    switch (*p) {
      case '"':
      case '\\':
      case '/':
        *scratch += *p;
        break;
      case 'b':
        *scratch += '\b';
        break;
      case 'f':
        *scratch += '\f';
        break;
      case 'n':
        *scratch += '\n';
        break;
      case 'r':
        *scratch += '\r';
        break;
      case 't':
        *scratch += '\t';
        break;
      case 'u': {
        // p is on the u, so the letter and four digits need five bytes.
        if (end_ - p < 5) {
          p_ = p;
          return Fail("invalid \\u escape in string literal");
        }
        int32_t cp = Hex4(p + 1);
        if (cp < 0) {
          p_ = p;
          return Fail("invalid \\u escape in string literal");
        }
        // Leaves p on the last hex digit; the ++p after the switch steps past it, as for
        // one-letter escapes.
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate must be followed by an escaped low surrogate;
          // a lone one reads as U+FFFD.
          int32_t lo = -1;
          // The second escape occupies p[1] to p[6], hence seven bytes counted from p.
          if (end_ - p >= 7 && p[1] == '\\' && p[2] == 'u') lo = Hex4(p + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUtf8(*scratch, static_cast<uint32_t>(cp));
        break;
      }
      default:
        p_ = p;
        return Fail("invalid escape " + Printable(*p) + " in string literal");
    }
    ++p;
  }
  p_ = end_;
  return Fail("unexpected end of JSON input");
}

// Checks only the JSON number grammar and converts nothing. integer is about spelling, not value:
// 1.0 and 1e3 both report false. It may be null when the caller doesn't care.
bool JsonReader::ScanNumber(std::string_view* text, bool* integer) {
  const char* s = p_;
  bool is_int = true;
  const char* p = p_;
  auto digit = [&] { return p < end_ && *p >= '0' && *p <= '9'; };
  if (p < end_ && *p == '-') ++p;
  if (!digit()) {
    p_ = p;
    return Fail("invalid number literal");
  }
  // A leading zero ends the integer part, so 01 scans as 0 and the 1 is left for the next step to
  // reject.
  if (*p == '0') {
    ++p;
  } else {
    while (digit()) ++p;
  }
  if (p < end_ && *p == '.') {
    is_int = false;
    ++p;
    if (!digit()) {
      p_ = p;
      return Fail("invalid number literal");
    }
    while (digit()) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    is_int = false;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (!digit()) {
      p_ = p;
      return Fail("invalid number literal");
    }
    while (digit()) ++p;
  }
  *text = std::string_view(s, p - s);
  if (integer) *integer = is_int;
  p_ = p;
  return true;
}

// Reads up to the colon of the next member. A key with a null data() means the closing brace was
// consumed and the object is over. An escaped key lives in key_scratch_, so it is overwritten once
// a nested or later key needs decoding.
bool JsonReader::BeginMember(bool first, std::string_view* key) {
  SkipSpace();
  if (p_ >= end_) return Fail("unexpected end of JSON input");
  if (*p_ == '}') {
    ++p_;
    *key = std::string_view();
    return true;
  }
  // After the comma only a quote is accepted, so a trailing comma as in {"a":1,} fails on the
  // brace.
  if (!first) {
    if (*p_ != ',') {
      return Fail("invalid character " + Printable(*p_) + " after object key:value pair");
    }
    ++p_;
    SkipSpace();
    if (p_ >= end_) return Fail("unexpected end of JSON input");
  }
  if (*p_ != '"') {
    return Fail("invalid character " + Printable(*p_) + " looking for beginning of object key");
  }
  if (!ParseString(key, &key_scratch_)) return false;
  // Keeps the valid member name "" distinct from the null key that marks the end.
  if (key->data() == nullptr) *key = std::string_view("", 0);
  return Expect(':');
}

// Unlike Fail, this doesn't stop parsing. A literal adds the offending number, as in "json: cannot
// unmarshal number 1.5 into field n of type int32".
void JsonReader::TypeError(std::string_view field, JsonType got, std::string_view want,
                           std::string_view literal) {
  if (type_error_) return;  // the first one is reported
  JsonError e;
  e.kind = JsonError::Kind::kType;
  e.field = field;
  e.got = got;
  e.text = "json: cannot unmarshal ";
  e.text += JsonTypeName(got);
  if (!literal.empty()) {
    e.text += ' ';
    e.text += literal;
  }
  e.text += " into field ";
  e.text += field;
  e.text += " of type ";
  e.text += want;
  type_error_ = std::move(e);
}

// Notes the mismatch and then consumes the value, so the caller can go on with the next member.
// True therefore means the cursor is in a good place, not that the field was set.
bool JsonReader::TypeMismatch(std::string_view field, std::string_view want) {
  auto t = Peek();
  if (!t) return false;
  TypeError(field, *t, want);
  return Skip();
}

// Recurses once per nesting level, so stack use follows the depth of the input; CheckJsonDepth can
// bound that beforehand.
bool JsonReader::Skip() {
  auto t = Peek();
  if (!t) return false;
  switch (*t) {
    case JsonType::kObject:
      return Object("", [this](std::string_view) { return Skip(); });
    case JsonType::kArray:
      return Array("", [this] { return Skip(); });
    case JsonType::kString: {
      std::string_view s;
      // Even a skipped string is fully parsed, so a bad escape in an ignored field still fails the
      // document.
      return ParseString(&s, &str_scratch_);
    }
    case JsonType::kNumber: {
      std::string_view s;
      return ScanNumber(&s);
    }
    case JsonType::kBool:
      if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
        p_ += 4;
        return true;
      }
      if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
        p_ += 5;
        return true;
      }
      return Fail("invalid literal");
    case JsonType::kNull:
      if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
        p_ += 4;
        return true;
      }
      return Fail("invalid literal");
  }
  return false;
}

// null is accepted and leaves out as it was, as in the other Read overloads.
bool JsonReader::Read(std::string_view field, std::string& out) {
  SkipSpace();
  // The failed_ test matters because a failed parse can leave the cursor on a quote, and reading
  // on from there would look like success.
  if (p_ < end_ && *p_ == '"' && !failed_) {  // the common case, without Peek
    std::string_view s;
    if (!ParseString(&s, &str_scratch_)) return false;
    // Copies, because s may view str_scratch_, which the next string read can overwrite.
    out.assign(s.data(), s.size());
    return true;
  }
  auto t = Peek();
  if (!t) return false;
  if (*t == JsonType::kString) {
    std::string_view s;
    if (!ParseString(&s, &str_scratch_)) return false;
    out.assign(s.data(), s.size());
    return true;
  }
  if (*t == JsonType::kNull) return Skip();
  return TypeMismatch(field, "string");
}

bool JsonReader::Read(std::string_view field, double& out) {
  auto t = Peek();
  if (!t) return false;
  if (*t == JsonType::kNumber) {
    std::string_view lit;
    if (!ScanNumber(&lit)) return false;
    double v = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    // This code covers both overflow and underflow, so strtod is used to tell them apart: 1e400
    // gives infinity and becomes a type error, 1e-400 gives 0. The copy supplies the terminating
    // NUL that strtod needs.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as (signed) zero; only overflow is an error.
      std::string tmp(lit);
      v = std::strtod(tmp.c_str(), nullptr);
      if (std::isinf(v)) {
        TypeError(field, JsonType::kNumber, "float64", lit);
        // The literal has been consumed, so parsing can continue; out keeps its old value.
        return true;
      }
    } else if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
      return Fail("invalid number literal");
    }
    out = v;
    return true;
  }
  if (*t == JsonType::kNull) return Skip();
  return TypeMismatch(field, "float64");
}

namespace {
template <typename T>
bool ParseIntegerLiteral(std::string_view lit, T* out) {
  // The whole literal must be used and must fit T. For unsigned T a minus sign isn't accepted at
  // all, so -1 is refused rather than wrapped.
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}
}  // namespace

template <typename T>
bool JsonReader::ReadInt(std::string_view field, T& out, std::string_view type) {
  auto t = Peek();
  if (!t) return false;
  if (*t == JsonType::kNumber) {
    std::string_view lit;
    bool integer = false;
    if (!ScanNumber(&lit, &integer)) return false;
    // Parsing into a local leaves out unchanged on failure. 3000000000 read as int32 is a type
    // error that quotes the literal, and so is 1.0, whatever its value.
    T v{};
    if (integer && ParseIntegerLiteral(lit, &v)) {
      out = v;
    } else {
      TypeError(field, JsonType::kNumber, type, lit);
    }
    return true;
  }
  if (*t == JsonType::kNull) return Skip();
  return TypeMismatch(field, type);
}

bool JsonReader::Read(std::string_view field, int64_t& out) { return ReadInt(field, out, "int64"); }
bool JsonReader::Read(std::string_view field, int32_t& out) { return ReadInt(field, out, "int32"); }
bool JsonReader::Read(std::string_view field, uint32_t& out) {
  return ReadInt(field, out, "uint32");
}
bool JsonReader::Read(std::string_view field, uint64_t& out) {
  return ReadInt(field, out, "uint64");
}

bool JsonReader::Read(std::string_view field, bool& out) {
  auto t = Peek();
  if (!t) return false;
  if (*t == JsonType::kBool) {
    // Taken before Skip moves the cursor. Skip then checks the full spelling, and out is set only
    // if that succeeds.
    bool v = *p_ == 't';
    if (!Skip()) return false;
    out = v;
    return true;
  }
  if (*t == JsonType::kNull) return Skip();
  return TypeMismatch(field, "bool");
}

// Call once the top-level value has been read. A syntax error outranks a type error, even one
// found earlier, because the document as a whole can't be trusted to be JSON.
std::expected<void, JsonError> JsonReader::Finish() {
  if (!failed_) {
    SkipSpace();
    // Only whitespace may follow the top-level value, so "1 2" is rejected here.
    if (p_ != end_) Fail("invalid character " + Printable(*p_) + " after top-level value");
  }
  if (failed_) {
    JsonError e;
    e.kind = JsonError::Kind::kSyntax;
    e.text = syntax_error_;
    return std::unexpected(std::move(e));
  }
  if (type_error_) return std::unexpected(*type_error_);
  return {};
}

}  // namespace core
