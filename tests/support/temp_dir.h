// A fresh temporary directory for one test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace support {

class TempDir {
 public:
  // <temp>/<tag>-XXXXXX. When the environment variable keep_env is "1" the directory is left
  // for a look and its path printed on standard error.
  explicit TempDir(std::string_view tag = "telvar3", const char* keep_env = nullptr)
      : keep_env_(keep_env) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
      str_ = tmpl;
      RemoveAtExitInDeathTestChild(str_);
    } else {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    }
  }
  ~TempDir() {
    if (path_.empty()) return;
    const char* keep = keep_env_ != nullptr ? std::getenv(keep_env_) : nullptr;
    if (keep != nullptr && std::string_view(keep) == "1") {
      std::fprintf(stderr, "files kept in %s\n", str_.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made (the test has failed then).
  const std::filesystem::path& path() const { return path_; }
  const std::string& str() const { return str_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes text to path()/rel, making the directories on the way; the file's path.
  std::string Write(std::string_view rel, std::string_view text) const {
    if (path_.empty()) return std::string();
    const std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  void Mkdir(std::string_view rel) const {
    if (!path_.empty()) std::filesystem::create_directories(path_ / rel);
  }
  void Remove(std::string_view rel) const {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_ / rel, ec);
  }

 private:
  // The child of a "threadsafe" death test runs the test again in a new process and ends inside
  // the statement, without the destructors: what it made is removed when it exits.
  static void RemoveAtExitInDeathTestChild(const std::string& path) {
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    static std::mutex mu;
    static auto* const paths = new std::vector<std::string>();
    std::lock_guard lock(mu);
    if (paths->empty()) {
      std::atexit([] {
        std::lock_guard lock(mu);
        std::error_code ec;
        for (const std::string& p : *paths) std::filesystem::remove_all(p, ec);
      });
    }
    paths->push_back(path);
  }

  const char* const keep_env_;
  std::filesystem::path path_;
  std::string str_;
};

// A fresh directory path per test, made and removed by the test. A death test re-runs the test in
// a new process; that process finds the parent's directory through TELVAR3_TEST_DIR instead of
// making one it cannot remove. The test unsets TELVAR3_TEST_DIR when it ends.
inline std::filesystem::path DeathTestDir(const std::string& prefix) {
  if (const char* inherited = std::getenv("TELVAR3_TEST_DIR")) return inherited;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (prefix + std::to_string(::getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  setenv("TELVAR3_TEST_DIR", dir.c_str(), 1);
  return dir;
}

}  // namespace support
