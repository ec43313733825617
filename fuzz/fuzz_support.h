// Shared by the fuzz programs: a quiet agent log and checks that end the run on a broken
// property (libFuzzer then saves the input as a crash).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log.h"

namespace fuzz {

// Sends the agent log to a temporary directory at level ERROR, removed at exit, so that the
// parsers' error lines neither fill the working directory nor slow the run down.
inline void QuietLog() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "telvar3-fuzz-log-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  (void)core::InitLogger(dir, "fuzz_", ".log", 1, "ERROR");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
}

// Aborts with the failed property named.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
