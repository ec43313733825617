// ASCII case folding for protocol and format keywords, which are ASCII by definition (header
// names, URL schemes, JSON keys compared without case); the locale plays no part.
#pragma once

#include <string>
#include <string_view>

namespace core {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace core
