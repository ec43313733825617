/*
 * Turns a growing file into numbered lines by polling. Next first asks TakeLine for a buffered
 * line and reads another chunk only when none is complete; at the end of the file it sleeps, then
 * has Look compare the path with the open file. A truncation closes the file at once, while a
 * replaced path sets draining_ so that the old descriptor is read out before the reopen. Close
 * resets the buffer and its flags, Open the offset and line number, so the two together begin a
 * fresh file.
 */
#include "host/file_follower.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace host {

namespace {
constexpr size_t kChunk = 64 * 1024;
}  // namespace

std::expected<FileFollower, std::string> FileFollower::Create(std::string path, core::Clock& clock,
                                                              Options options) {
  if (path.empty()) return std::unexpected(std::string("no file to follow"));
  if (options.max_line == 0) options.max_line = Options{}.max_line;
  if (options.poll <= std::chrono::milliseconds(0)) options.poll = Options{}.poll;
  return FileFollower(std::move(path), clock, options);
}

FileFollower::FileFollower(std::string path, core::Clock& clock, Options options)
    : path_(std::move(path)), clock_(clock), options_(options) {}

// Exchanging fd_ for -1 keeps the moved-from object's destructor from closing the descriptor this
// one now owns.
FileFollower::FileFollower(FileFollower&& other) noexcept
    : path_(other.path_),
      clock_(other.clock_),
      options_(other.options_),
      fd_(std::exchange(other.fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_),
      offset_(other.offset_),
      number_(other.number_),
      buf_(std::move(other.buf_)),
      head_(other.head_),
      scanned_(other.scanned_),
      cutting_(other.cutting_),
      draining_(other.draining_) {}

FileFollower::~FileFollower() { Close(); }

std::optional<FollowedLine> FileFollower::Next(std::stop_token stop) {
  for (;;) {
    // Lines already buffered go out before the stop check, so a stop takes effect once no complete
    // line is left.
    if (auto line = TakeLine(false)) return line;
    if (stop.stop_requested()) return std::nullopt;
    if (fd_ < 0) {
      if (!Open() && !clock_.SleepFor(stop, options_.poll)) return std::nullopt;
      continue;
    }
    const ssize_t n = ReadMore();
    if (n > 0) continue;
    if (n < 0) {  // an unreadable file (a directory, an I/O error): start over later
      Close();
      if (!clock_.SleepFor(stop, options_.poll)) return std::nullopt;
      continue;
    }
    if (draining_) {
      // The old file will not grow any more, so a last line without "\n" is complete.
      std::optional<FollowedLine> last = TakeLine(true);
      // Close clears buf_ and draining_, so it must come after the last line is taken; the next
      // round then opens whatever the path names.
      Close();
      if (last) return last;
      continue;
    }
    for (bool idle = true; idle;) {
      if (!clock_.SleepFor(stop, options_.poll)) return std::nullopt;
      switch (Look()) {
        case Change::kSame:
          break;
        case Change::kGrown:
          idle = false;
          break;
        case Change::kTruncated:
          Close();
          idle = false;
          break;
        case Change::kGone:
          // Writers may have appended to the old file up to the rename: read it out first.
          draining_ = true;
          idle = false;
          break;
      }
    }
  }
}

bool FileFollower::Open() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  number_ = 0;
  return true;
}

void FileFollower::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
  head_ = 0;
  scanned_ = 0;
  cutting_ = false;
  draining_ = false;
}

ssize_t FileFollower::ReadMore() {
  // Dropping the handed-out prefix here costs one move per read instead of one per line.
  if (head_ > 0) {
    buf_.erase(0, head_);
    head_ = 0;
  }
  const size_t old_size = buf_.size();
  buf_.resize(old_size + kChunk);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old_size, kChunk);
  } while (n < 0 && errno == EINTR);
  buf_.resize(old_size + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0) offset_ += n;
  return n;
}

std::optional<FollowedLine> FileFollower::TakeLine(bool rest) {
  for (;;) {
    // Skipping scanned_ bytes spares a long line that arrives in pieces from being searched again
    // from its start.
    const size_t nl = buf_.find('\n', head_ + scanned_);
    if (nl == std::string::npos) {
      const size_t pending = buf_.size() - head_;
      if (cutting_) {
        buf_.clear();
        head_ = 0;
        scanned_ = 0;
        return std::nullopt;
      }
      if (pending > options_.max_line) {
        FollowedLine line{buf_.substr(head_, options_.max_line), ++number_};
        buf_.clear();
        head_ = 0;
        scanned_ = 0;
        cutting_ = true;
        return line;
      }
      if (rest && pending > 0) {
        FollowedLine line{buf_.substr(head_), ++number_};
        buf_.clear();
        head_ = 0;
        scanned_ = 0;
        return line;
      }
      scanned_ = pending;
      return std::nullopt;
    }
    const size_t start = head_;
    head_ = nl + 1;
    scanned_ = 0;
    if (cutting_) {  // the end of an over-long line already handed out
      cutting_ = false;
      continue;
    }
    const size_t len = std::min(nl - start, options_.max_line);
    FollowedLine line{buf_.substr(start, len), ++number_};
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    }
    return line;
  }
}

FileFollower::Change FileFollower::Look() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return Change::kGone;
  if (st.st_dev != dev_ || st.st_ino != ino_) return Change::kGone;
  // With 100 bytes read, a size of 80 is a truncation, 130 means new data and 100 is idle.
  if (st.st_size < offset_) return Change::kTruncated;
  if (st.st_size > offset_) return Change::kGrown;
  return Change::kSame;
}

}  // namespace host
