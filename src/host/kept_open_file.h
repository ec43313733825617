// A small kernel file read whole on every call through one descriptor kept open: the kernel
// formats a seq file afresh on every read from offset 0, and skipping open and close saves
// about a third of the cost of a one-second reading.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/mutex.h"

namespace host {

// Opened at the first read; reopened at the next read after a failed one. Thread-safe;
// readings are taken one at a time.
class KeptOpenFile {
 public:
  struct Error {
    std::string text;  // "open PATH: reason" or "read PATH: reason"
    int err = 0;       // errno of the failed call
  };

  explicit KeptOpenFile(std::string path) : path_(std::move(path)) {}
  ~KeptOpenFile();
  KeptOpenFile(const KeptOpenFile&) = delete;
  KeptOpenFile& operator=(const KeptOpenFile&) = delete;

  // Reads the whole file and returns use(text); text lives only during the call.
  template <typename F>
  std::expected<std::invoke_result_t<F&, std::string_view>, Error> Read(F&& use) {
    core::MutexLock lock(mu_);
    auto text = ReadLocked();
    if (!text) return std::unexpected(std::move(text.error()));
    return use(*text);
  }

  const std::string& path() const { return path_; }

 private:
  std::expected<std::string_view, Error> ReadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CloseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string path_;
  core::Mutex mu_;  // guards fd_ and buf_
  int fd_ ABSL_GUARDED_BY(mu_) = -1;
  std::string buf_ ABSL_GUARDED_BY(mu_);
};

}  // namespace host
