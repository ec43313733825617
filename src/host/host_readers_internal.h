// Text helpers shared by the host reader sources (not part of the readers'
// interface): field splitting, number parsing and whole-file reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_readers.h"

namespace re2 {
class RE2;
}

namespace host::readers_internal {

inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// True for the characters of kSpace. A range test, where find_first_of would
// scan kSpace once per character of the text.
inline bool IsSpace(char c) {
  return c == ' ' ||
         static_cast<unsigned char>(c - '\t') <= static_cast<unsigned char>('\r' - '\t');
}

std::string_view Trim(std::string_view s);

// Splits line at runs of white space. Stores the first out.size() fields in
// out and returns how many fields the line has in all (which may be more).
size_t SplitFields(std::string_view line, std::span<std::string_view> out);

// Calls f(line) for every line of text, without its line end ("\n" or
// "\r\n"); the last line counts without a line end too.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

// Numbers that fill the whole field, or the reason they do not, as
// `parsing "x": invalid syntax` or `parsing "x": value out of range`.
std::expected<uint64_t, std::string> ParseUint(std::string_view field);
std::expected<int64_t, std::string> ParseInt(std::string_view field);
// Decimal or exponent form, "inf" and "nan" included.
std::expected<double, std::string> ParseFloat(std::string_view field);

// The compiled patterns of one filter list, looked up in the pattern cache
// once for a whole file rather than once per line. Check(text, whitelist)
// answers what CheckRegexpList(text, patterns, whitelist) answers; a pattern
// that does not compile matches nothing. Immutable after construction.
class PatternList {
 public:
  explicit PatternList(std::span<const std::string> patterns);
  ~PatternList();
  [[nodiscard]] bool Check(std::string_view text, bool whitelist) const;

 private:
  std::vector<std::shared_ptr<const re2::RE2>> compiled_;  // in list order
};

// The kernel version of release_text; name is the release shown in messages.
// Logs the split failure; the other failures are only returned.
std::expected<KernelVersion, std::string> KernelVersionOf(std::string_view release_text,
                                                          std::string_view name);

}  // namespace host::readers_internal
