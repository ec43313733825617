// A spool file layer that fails on demand, for tests that show what a disk fault costs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "upload/file_ops.h"

namespace support {

// Wraps another SpoolFs and fails chosen operations. Every switch can be
// changed while the spool runs (atomics).
class FaultySpoolFs : public upload::SpoolFs {
 public:
  explicit FaultySpoolFs(upload::SpoolFs& base = upload::PosixSpoolFs()) : base_(base) {}

  // Directory creation and listing refused.
  std::atomic<bool> fail_mkdir{false};
  std::atomic<bool> fail_list{false};
  // Create and OpenAppend refused ("permission denied").
  std::atomic<bool> fail_open_write{false};
  // OpenRead refused.
  std::atomic<bool> fail_open_read{false};
  // Remove refused.
  std::atomic<bool> fail_remove{false};
  // Disk space left for appends in bytes, -1 for unlimited. An append that
  // does not fit writes what fits and fails with "no space left on device".
  std::atomic<int64_t> space_left{-1};
  // The next this many reads fail with an I/O error (-1: every read fails).
  std::atomic<int64_t> failing_reads{0};
  // Reads made (successful or not), for tests that check a bound.
  std::atomic<int64_t> reads{0};
  // What FreeBytes answers, -1 for the base's answer. While it is set, appends take from it and
  // removals of regular files give their size back, like a file system of that much room.
  std::atomic<int64_t> free_bytes{-1};
  // FreeBytes refused.
  std::atomic<bool> fail_statfs{false};

  std::expected<void, core::Error> MkdirAll(const std::string& dir) override;
  bool Exists(const std::string& path) override;
  upload::EntryKind KindOf(const std::string& path) override;
  upload::EntryInfo Info(const std::string& path) override;
  std::expected<int64_t, core::Error> FreeBytes(const std::string& dir) override;
  std::expected<std::vector<std::string>, core::Error> List(const std::string& dir) override;
  std::expected<void, core::Error> Create(const std::string& path) override;
  std::expected<std::unique_ptr<upload::AppendFile>, core::Error> OpenAppend(
      const std::string& path) override;
  std::expected<std::unique_ptr<upload::ReadFile>, core::Error> OpenRead(
      const std::string& path) override;
  std::expected<void, core::Error> Remove(const std::string& path) override;

 private:
  class Appender;
  class Reader;

  upload::SpoolFs& base_;
};

}  // namespace support
