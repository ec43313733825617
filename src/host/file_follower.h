// Follows a growing text file across truncation and rotation, line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/unique_fd.h"

namespace host {

// One line of the followed file, without its "\n". `number` counts from 1 since the file was
// last opened, so 1 tells the reader that a (re)open happened.
struct FollowedLine {
  std::string text;
  int64_t number = 0;
};

// Delivers the lines of one file from its beginning and keeps following it. Polls: when idle
// it costs one stat(2) per poll period. It reopens the file, numbering from 1 again, when the
// file shrinks below what was read (truncation), or when the path is removed or names another
// file (rename rotation); in the last two cases it first reads the old file to its end, and
// hands out a last line that lacks its "\n". A missing file is waited for.
// A line longer than max_line bytes is cut to its first max_line bytes: it still counts as one
// line, so numbers stay those of the file's lines.
// Only regular files are read: a device, pipe or directory at the path (a log linked to
// /dev/zero) is logged once and treated as missing. At most max_read bytes are read between two
// looks at the path, and a renamed file is drained only up to its size when the rename was seen,
// so a file that never ends cannot hold the follower away from its rotation check.
// Not thread-safe: one reader calls Next.
class FileFollower {
 public:
  struct Options {
    std::chrono::milliseconds poll{500};
    size_t max_line = 64 * 1024;
    // Read per poll period while catching up: 8 MiB/s at the default poll, far above what a
    // kernel log grows by, and a bounded cost per period for a file that grows without end.
    size_t max_read = 4 * 1024 * 1024;
  };

  // Fails for an empty path; a path that does not exist yet is fine.
  [[nodiscard]] static std::expected<FileFollower, std::string> Create(std::string path,
                                                                       core::Clock& clock,
                                                                       Options options);
  FileFollower(FileFollower&& other) noexcept;
  FileFollower& operator=(FileFollower&&) = delete;
  FileFollower(const FileFollower&) = delete;
  ~FileFollower();

  // The next line; waits through the clock for one to arrive. Nothing once stop is requested.
  [[nodiscard]] std::optional<FollowedLine> Next(std::stop_token stop);

 private:
  FileFollower(std::string path, core::Clock& clock, Options options);

  enum class Change { kSame, kGrown, kTruncated, kGone };

  bool Open();
  void Close();
  // Waits one poll period, then looks at the path and acts on what changed. With `idle`, waits
  // until the path changes at all. False when stopped.
  bool Poll(std::stop_token stop, bool idle);
  // Appends what the file holds beyond offset_ to buf_; bytes read, 0 at the end, -1 on error.
  ssize_t ReadMore();
  // Takes one complete line out of buf_ (or, with `rest`, whatever is left).
  std::optional<FollowedLine> TakeLine(bool rest);
  Change Look() const;

  const std::string path_;
  core::Clock& clock_;
  const Options options_;

  core::UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;       // bytes of the open file read so far
  off_t drain_end_ = 0;    // while draining: the size of the old file when its rename was seen
  size_t since_look_ = 0;  // bytes read since the path was last looked at
  dev_t skipped_dev_ = 0;  // the last non-regular file met at the path, logged once
  ino_t skipped_ino_ = 0;
  int64_t number_ = 0;
  std::string buf_;        // read but not yet handed out, from head_ on
  size_t head_ = 0;        // start of the first line not yet handed out
  size_t scanned_ = 0;     // bytes from head_ on known to hold no "\n"
  bool cutting_ = false;   // dropping the rest of an over-long line up to its "\n"
  bool draining_ = false;  // the path is gone or replaced: finish the open file, then reopen
};

}  // namespace host
