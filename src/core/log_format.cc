// printf-style formatting for the agent's log messages on top of fmt's
// run-time formatting, so that %v works and no verb can throw.
#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>

#include "core/log.h"

namespace core {
namespace {

using Arg = fmt::format_args::format_arg;

// Sorts operands by the spec parts fmt accepts for them: a sign or zero fill needs a number, a
// precision needs a float or text. Texts, pointers and user types fall under kOther.
enum class Kind { kInt, kFloat, kBool, kChar, kOther };

Kind Classify(const Arg& arg) {
  return fmt::visit_format_arg(
      [](auto v) {
        using T = decltype(v);
        // bool and char come before the integral test, which is true of both; otherwise %d of true
        // would take the integer path and print 1 instead of "true".
        if constexpr (std::is_same_v<T, bool>) {
          return Kind::kBool;
        } else if constexpr (std::is_same_v<T, char>) {
          return Kind::kChar;
        } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, __int128> ||
                             std::is_same_v<T, unsigned __int128>) {
          // The 128-bit types are named because std::is_integral_v is false for them in strict
          // standard mode.
          return Kind::kInt;
        } else if constexpr (std::is_floating_point_v<T>) {
          return Kind::kFloat;
        } else {
          return Kind::kOther;
        }
      },
      arg);
}

// Appends one operand under an fmt spec such as "{:>8}". A throw may leave half-written output
// behind, so each catch cuts out back to mark before the next attempt.
void FormatOne(std::string& out, std::string_view spec, const Arg& arg) {
  const size_t mark = out.size();
  try {
    // The one-element list makes the operand index 0, whatever its position in the caller's
    // arguments.
    fmt::vformat_to(std::back_inserter(out), spec, fmt::format_args(&arg, 1));
    return;
  } catch (...) {
    out.resize(mark);
  }
  try {  // the verb does not fit this operand: its default text form
    fmt::vformat_to(std::back_inserter(out), "{}", fmt::format_args(&arg, 1));
  } catch (...) {
    out.resize(mark);
    out += "%!(BADARG)";
  }
}

// The common case (%s, %v, %d without flags) without a run-time format
// string: integers and texts are appended directly.
void AppendPlain(std::string& out, const Arg& arg) {
  const bool done = fmt::visit_format_arg(
      [&out](auto v) {
        using T = decltype(v);
        // fmt has already widened short and long operands to one of these four types, so only
        // 128-bit integers miss this branch.
        if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned> ||
                      std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long>) {
          fmt::format_int digits(v);
          out.append(digits.data(), digits.size());
          return true;
        } else if constexpr (std::is_same_v<T, fmt::string_view>) {
          out.append(v.data(), v.size());
          return true;
        } else if constexpr (std::is_same_v<T, const char*>) {
          // Appending a null pointer would be undefined; returning false leaves it to FormatOne,
          // which catches what fmt throws.
          if (v == nullptr) return false;
          out.append(v);
          return true;
        } else {
          return false;
        }
      },
      arg);
  if (!done) FormatOne(out, "{}", arg);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Copies literal text up to each '%', parses flags, width, precision and verb by hand, and
// rebuilds them as an fmt spec: "%-8s" becomes "{:<8}", "%02d" of an integer "{:02d}", "%.2f" of a
// double "{:.2f}".
std::string VSprintf(std::string_view f, fmt::format_args args) {
  std::string out;
  out.reserve(f.size() + 32);
  int next = 0;
  size_t i = 0;
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    bool minus = false, plus = false, space = false, zero = false, alt = false;
    // Flags may come in any order. A '0' is a flag only before the width: in "%10d" the '1' ends
    // this loop and the width is read as "10".
    for (; i < f.size(); ++i) {
      const char c = f[i];
      if (c == '-') {
        minus = true;
      } else if (c == '+') {
        plus = true;
      } else if (c == ' ') {
        space = true;
      } else if (c == '0') {
        zero = true;
      } else if (c == '#') {
        alt = true;
      } else {
        break;
      }
    }
    const size_t width_at = i;
    while (i < f.size() && IsDigit(f[i])) ++i;
    const std::string_view width = f.substr(width_at, i - width_at);
    bool has_prec = false;
    std::string_view prec;
    if (i < f.size() && f[i] == '.') {
      has_prec = true;
      const size_t prec_at = ++i;
      while (i < f.size() && IsDigit(f[i])) ++i;
      prec = f.substr(prec_at, i - prec_at);
    }
    // The text ended before a verb: "100%" gives "100%!(NOVERB)".
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = f[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    const Arg arg = args.get(next);
    // get() past the last operand yields an empty one. next stays put, so the closing loop finds
    // no extras either.
    if (!arg) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    ++next;
    const Kind kind = Classify(arg);
    const bool plain = !minus && !plus && !space && !zero && !alt && width.empty() && !has_prec;
    if (plain && (verb == 'v' || verb == 's' || (verb == 'd' && kind == Kind::kInt))) {
      AppendPlain(out, arg);
      continue;
    }
    const bool numeric = kind == Kind::kInt || kind == Kind::kFloat;
    std::string spec = "{:";
    // Like printf, everything is right-aligned unless '-' is given; fmt would
    // left-align text by default.
    if (minus) {
      spec += '<';
    } else if (!(zero && numeric) && !width.empty()) {
      // No alignment is written for a zero-filled number, because an explicit one makes fmt ignore
      // the '0'. Text with a '0' flag is padded with spaces.
      spec += '>';
    }
    if (numeric && plus) {
      spec += '+';
    } else if (numeric && space) {
      spec += ' ';
    }
    const bool radix = verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b';
    if (alt && radix && kind == Kind::kInt) spec += '#';
    if (zero && !minus && numeric) spec += '0';
    spec += width;
    // fmt throws on a precision for these kinds, and the fallback would then lose the width too,
    // so it is dropped. A bare '.' means 0, as in printf.
    if (has_prec && kind != Kind::kInt && kind != Kind::kBool && kind != Kind::kChar) {
      spec += '.';
      spec += prec.empty() ? std::string_view("0") : prec;
    }
    // The verb is passed on only where fmt knows it for this kind. Otherwise the type is left out
    // and the default form keeps its width: "%5t" of true becomes "{:>5}" and prints " true".
    if (kind == Kind::kInt && (verb == 'd' || radix || verb == 'c')) {
      spec += verb;
    } else if (kind == Kind::kFloat &&
               std::string_view("eEfFgG").find(verb) != std::string_view::npos) {
      spec += verb;
    }
    spec += '}';
    FormatOne(out, spec, arg);
  }
  // Operands no verb used: "%d" with 1, 2, 3 gives "1%!(EXTRA 2, 3)". The bracket is closed only
  // if one was opened.
  for (bool first = true;; first = false) {
    const Arg extra = args.get(next++);
    if (!extra) {
      if (!first) out += ')';
      break;
    }
    out += first ? "%!(EXTRA " : ", ";
    FormatOne(out, "{}", extra);
  }
  return out;
}

// The limit counts bytes, not characters: 3000 bytes under the default limit give the first 1024
// and "... (3000 bytes)".
std::string LogExcerpt(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return Sprintf("%s... (%d bytes)", text.substr(0, max_bytes), text.size());
}

std::string LogExcerptOfPrefix(std::string_view start, uint64_t total_size) {
  // Both tests are needed: a start of 100 bytes from a text of 500 is under the limit but
  // incomplete, so it still gets the size note.
  if (total_size <= kLogExcerptBytes && start.size() == total_size) return std::string(start);
  return Sprintf("%s... (%d bytes)", start.substr(0, kLogExcerptBytes), total_size);
}

}  // namespace core
