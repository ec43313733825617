// The file layer under the resend spool: every create, append, read, listing
// and removal of a spool file goes through a SpoolFs, so tests can run the
// spool against a temp directory and inject the faults a disk has (open or
// write refused, disk full, reads that fail).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace upload {

// Errors of the file layer are core::Error; Code::kNotRegular means the path is there but is no
// regular file (a FIFO, a device, a symbolic link, a directory): it was not opened for reading or
// writing.

// What a directory entry is, as lstat tells it: a symbolic link is a link, whatever it leads to.
enum class EntryKind { kMissing, kRegular, kDirectory, kSymlink, kFifo, kDevice, kSocket };
// "directory", "symbolic link", "fifo", "device", "socket", "regular file", "missing".
std::string_view EntryKindName(EntryKind kind);

// What lstat tells of a path: its kind and, for a regular file, its size in bytes.
struct EntryInfo {
  EntryKind kind = EntryKind::kMissing;
  int64_t size = 0;
};

// A file opened for appending. Not safe for concurrent use.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Size of the file when it was opened plus every byte written since.
  virtual int64_t Size() const = 0;
  // Writes all of data at the end. On failure part of it may have reached the
  // file; Truncate puts the end back.
  virtual std::expected<void, core::Error> Append(std::string_view data) = 0;
  virtual std::expected<void, core::Error> Truncate(int64_t size) = 0;
  // The last byte of the file, nothing for an empty file.
  virtual std::expected<char, core::Error> LastByte() = 0;
};

// A file opened for reading from its start.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // Up to n bytes; 0 at the end of the file.
  virtual std::expected<size_t, core::Error> Read(char* buf, size_t n) = 0;
};

class SpoolFs {
 public:
  virtual ~SpoolFs() = default;

  // The directory with all missing parents, mode 0777 before the umask.
  virtual std::expected<void, core::Error> MkdirAll(const std::string& dir) = 0;
  // True when the path exists (as anything).
  virtual bool Exists(const std::string& path) = 0;
  // What the path itself is (links are not followed).
  virtual EntryKind KindOf(const std::string& path) = 0;
  // Kind and size of the path itself (links are not followed).
  virtual EntryInfo Info(const std::string& path) = 0;
  // Bytes that an unprivileged writer may still put on the file system holding dir.
  virtual std::expected<int64_t, core::Error> FreeBytes(const std::string& dir) = 0;
  // The entry names of dir, without "." and "..".
  virtual std::expected<std::vector<std::string>, core::Error> List(const std::string& dir) = 0;
  // Creates the file (mode 0666 before the umask) when it is missing; an
  // existing file is left as it is, never truncated.
  virtual std::expected<void, core::Error> Create(const std::string& path) = 0;
  // Opens for appending, creating the file (mode 0666) when missing.
  // Create, OpenAppend and OpenRead open regular files only: a symbolic link, a FIFO or a
  // device fails with not_regular set, without blocking and without following the link.
  virtual std::expected<std::unique_ptr<AppendFile>, core::Error> OpenAppend(
      const std::string& path) = 0;
  virtual std::expected<std::unique_ptr<ReadFile>, core::Error> OpenRead(
      const std::string& path) = 0;
  virtual std::expected<void, core::Error> Remove(const std::string& path) = 0;
};

// The real file system (POSIX calls). Stateless; one process-wide instance.
SpoolFs& PosixSpoolFs();

}  // namespace upload
