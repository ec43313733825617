/*
 * Turns text into trimmed fields, numbers and kernel versions, and hands a malformed value back as
 * an error string. Trim and SplitFields return views into the caller's text, which has to outlive
 * them. The number parsers accept a field only when all of it is consumed, and they share two
 * error texts. KernelVersionOf cuts a release at its dots and parses the parts with ParseInt;
 * CheckKernelRelease then passes the result to Compare.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/log.h"
#include "host/host_fs.h"
#include "host/host_readers.h"
#include "host/host_readers_internal.h"

namespace host {
namespace readers_internal {
namespace {

std::string SyntaxError(std::string_view field) {
  return core::Sprintf("parsing \"%s\": invalid syntax", field);
}
std::string RangeError(std::string_view field) {
  return core::Sprintf("parsing \"%s\": value out of range", field);
}

// from_chars takes no leading '+'; the kernel never writes one, but a
// hand-written file may.
std::string_view DropPlus(std::string_view field) {
  if (field.size() > 1 && field.front() == '+' && field[1] != '-' && field[1] != '+') {
    field.remove_prefix(1);
  }
  return field;
}

template <typename T>
std::expected<T, std::string> ParseInteger(std::string_view field) {
  std::string_view digits = DropPlus(field);
  T v{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // Overflow is reported even when junk follows the digits, so this test decides the error text
  // before the full-match test below.
  if (ec == std::errc::result_out_of_range) return std::unexpected(RangeError(field));
  // "12kB" parses as 12 but leaves ptr at the 'k', short of the end, and is refused.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
    return std::unexpected(SyntaxError(field));
  }
  return v;
}

}  // namespace

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns how many fields the line has, not how many were stored: "a b c" with two slots fills
// both and returns 3. Slots beyond the count keep their old contents, so callers check the result
// before reading them.
size_t SplitFields(std::string_view line, std::span<std::string_view> out) {
  size_t n = 0;
  const char* p = line.data();
  const char* const end = p + line.size();
  for (;;) {
    while (p != end && IsSpace(*p)) ++p;
    if (p == end) break;
    const char* start = p;
    while (p != end && !IsSpace(*p)) ++p;
    if (n < out.size()) out[n] = std::string_view(start, static_cast<size_t>(p - start));
    ++n;
  }
  return n;
}

std::expected<uint64_t, std::string> ParseUint(std::string_view field) {
  // Unsigned parsing must not take a sign at all ("-1" is a syntax error).
  if (!field.empty() && (field.front() == '-')) return std::unexpected(SyntaxError(field));
  return ParseInteger<uint64_t>(field);
}

std::expected<int64_t, std::string> ParseInt(std::string_view field) {
  return ParseInteger<int64_t>(field);
}

// The default format also takes exponents, "inf" and "nan", so success does not promise a finite
// value.
std::expected<double, std::string> ParseFloat(std::string_view field) {
  std::string_view digits = DropPlus(field);
  double v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected(RangeError(field));
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
    return std::unexpected(SyntaxError(field));
  }
  return v;
}

std::expected<KernelVersion, std::string> KernelVersionOf(std::string_view release_text,
                                                          std::string_view name) {
  size_t dot = release_text.find('.');
  if (dot == std::string_view::npos) {
    core::ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n",
                 name);
    return std::unexpected(core::Sprintf("InValid kernel version: %s", name));
  }
  std::string_view major_text = release_text.substr(0, dot);
  std::string_view rest = release_text.substr(dot + 1);
  // "5.10.0-8" leaves rest "10.0-8" and minor "10"; without a second dot, as in "5.4", find gives
  // npos and substr keeps all of rest.
  std::string_view minor_text = rest.substr(0, rest.find('.'));
  KernelVersion v;
  auto major = ParseInt(major_text);
  if (!major) {
    return std::unexpected(
        core::Sprintf("parse major version: %s failed, err: %s", name, major.error()));
  }
  auto minor = ParseInt(minor_text);
  if (!minor) {
    return std::unexpected(
        core::Sprintf("parse minor version: %s failed, err: %s", name, minor.error()));
  }
  v.major = *major;
  v.minor = *minor;
  return v;
}

}  // namespace readers_internal

namespace ri = readers_internal;

// True when n is the number tied to this version's range: 14 up to 4.17, 18 from 4.18 to 5.4, 20
// from 5.5 on. So 5.4 matches 18 only, and any other n is logged and gives false.
bool KernelVersion::Compare(int n) const {
  const bool old = major <= 3 || (major == 4 && minor <= 17);
  const bool middle = (major == 4 && minor >= 18) || (major == 5 && minor <= 4);
  const bool recent = (major == 5 && minor >= 5) || major >= 6;
  if ((old && n == 14) || (middle && n == 18) || (recent && n == 20)) return true;
  core::ERRORF(
      "[util][KernelVersion][Compare] compare kernel version got false, version: %s, "
      "size: %d",
      String(), n);
  return false;
}

std::string KernelVersion::String() const { return core::Sprintf("%d.%d", major, minor); }

std::expected<KernelVersion, std::string> ParseKernelVersion(std::string_view release) {
  // Pure: the same rules as KernelVersionOf, without its log line.
  size_t dot = release.find('.');
  // Catching the missing dot here keeps KernelVersionOf from reaching the one branch that logs.
  if (dot == std::string_view::npos) {
    return std::unexpected(core::Sprintf("InValid kernel version: %s", release));
  }
  return ri::KernelVersionOf(release, release);
}

std::expected<KernelVersion, std::string> GenKernelVersion(const HostFs& fs) {
  return ri::KernelVersionOf(fs.KernelRelease(), fs.KernelRelease());
}

// An unparsable release gives false as well, without reaching Compare.
bool CheckKernelRelease(const HostFs& fs, int field_count) {
  auto v = GenKernelVersion(fs);
  return v && v->Compare(field_count);
}

}  // namespace host
