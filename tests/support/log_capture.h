// Reads back what the agent log wrote: the log is pointed at a temp directory
// once per test process, and a test asks for the text written since a mark.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/temp_dir.h"

namespace support {

// True when some line of log has the level tag (such as "ERROR") and ends with
// text (the whole message, after the header).
inline bool HasLogLine(std::string_view log, std::string_view level, std::string_view text) {
  const std::string tag = "[" + std::string(level) + "]";
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(start, end - start);
    if (line.find(tag) != std::string_view::npos && line.ends_with(text)) return true;
    start = end + 1;
  }
  return false;
}

// How often needle occurs in text.
inline size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t i = text.find(needle); i != std::string_view::npos; i = text.find(needle, i + 1)) ++n;
  return n;
}

class LogCapture {
 public:
  static LogCapture& Get() {
    static auto* capture = new LogCapture();
    return *capture;
  }

  // Registers, once per test program, an environment that opens the capture before the first
  // test, for programs whose code logs before a test asks for the capture. A test file declares
  //   const bool kLogCaptured = support::LogCapture::FromStart();
  static bool FromStart() {
    static const bool registered = [] {
      testing::AddGlobalTestEnvironment(new Environment());
      return true;
    }();
    return registered;
  }

  // The position after everything written so far.
  size_t Mark() { return All().size(); }

  // Text written since mark.
  std::string Since(size_t mark) {
    std::string all = All();
    return mark < all.size() ? all.substr(mark) : std::string();
  }

  // Waits until the text since mark contains needle.
  bool WaitFor(size_t mark, std::string_view needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (Since(mark).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  class Environment : public testing::Environment {
   public:
    void SetUp() override { Get(); }
  };

  LogCapture() : tmp_(std::make_unique<TempDir>("telvar3-log")) {
    dir_ = tmp_->path().empty() ? "log-capture" : tmp_->str();
    (void)core::InitLogger(dir_, "test_", ".log", 0, "DEBUG");
    std::atexit([] { Get().tmp_.reset(); });
  }

  std::string All() {
    namespace fs = std::filesystem;
    core::FlushLog(2000);
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string out;
    for (const fs::path& file : files) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      out += text.str();
    }
    return out;
  }

  std::unique_ptr<TempDir> tmp_;
  std::string dir_;
};

}  // namespace support
