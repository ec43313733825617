/*
 * Turns a growing file into numbered lines through one loop in Next: buffered text is handed out
 * first, and only when TakeLine finds nothing does the loop open, sleep or read. ReadMore appends
 * to buf_ and TakeLine consumes it, with head_ marking the consumed front and scanned_ the part
 * already searched. Poll compares the path with the open file and either closes it, so that the
 * next pass reopens from the start, or sets draining_, so that later passes read up to drain_end_
 * before closing.
 */
#include "host/file_follower.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/log.h"

namespace host {

namespace {
constexpr size_t kChunk = 64 * 1024;
}  // namespace

std::expected<FileFollower, std::string> FileFollower::Create(std::string path, core::Clock& clock,
                                                              Options options) {
  if (path.empty()) return std::unexpected(std::string("no file to follow"));
  // Zero or negative options fall back to the defaults, because the loop depends on them: with
  // max_read 0 the check in Next would hold on each pass and nothing would ever be read.
  if (options.max_line == 0) options.max_line = Options{}.max_line;
  if (options.poll <= std::chrono::milliseconds(0)) options.poll = Options{}.poll;
  if (options.max_read == 0) options.max_read = Options{}.max_read;
  return FileFollower(std::move(path), clock, options);
}

FileFollower::FileFollower(std::string path, core::Clock& clock, Options options)
    : path_(std::move(path)), clock_(clock), options_(options) {}

FileFollower::FileFollower(FileFollower&& other) noexcept
    : path_(other.path_),
      clock_(other.clock_),
      options_(other.options_),
      fd_(std::move(other.fd_)),
      dev_(other.dev_),
      ino_(other.ino_),
      offset_(other.offset_),
      drain_end_(other.drain_end_),
      since_look_(other.since_look_),
      skipped_dev_(other.skipped_dev_),
      skipped_ino_(other.skipped_ino_),
      number_(other.number_),
      buf_(std::move(other.buf_)),
      head_(other.head_),
      scanned_(other.scanned_),
      cutting_(other.cutting_),
      draining_(other.draining_) {}

FileFollower::~FileFollower() { Close(); }

std::optional<FollowedLine> FileFollower::Next(std::stop_token stop) {
  for (;;) {
    // Comes before the stop check, so complete lines already buffered are still delivered after a
    // stop request.
    if (auto line = TakeLine(false)) return line;
    if (stop.stop_requested()) return std::nullopt;
    if (fd_.get() < 0) {
      if (!Open() && !clock_.SleepFor(stop, options_.poll)) return std::nullopt;
      continue;
    }
    // With the defaults this is reached after 64 full chunks (64 * 64 KiB = 4 MiB). Poll resets
    // the count, also while draining.
    if (since_look_ >= options_.max_read) {
      if (!Poll(stop, false)) return std::nullopt;
      continue;
    }
    const ssize_t n = ReadMore();
    if (n > 0) continue;
    if (n < 0) {  // an I/O error: start over later
      Close();
      if (!clock_.SleepFor(stop, options_.poll)) return std::nullopt;
      continue;
    }
    if (draining_) {
      // The old file will not grow any more, so a last line without "\n" is complete.
      std::optional<FollowedLine> last = TakeLine(true);
      // Must follow TakeLine(true), since Close clears buf_.
      Close();
      if (last) return last;
      continue;
    }
    if (!Poll(stop, true)) return std::nullopt;
  }
}

bool FileFollower::Poll(std::stop_token stop, bool idle) {
  for (;;) {
    if (!clock_.SleepFor(stop, options_.poll)) return false;
    since_look_ = 0;
    // Looking again would move drain_end_ to a later size, and a writer that keeps appending could
    // prolong the drain.
    if (draining_) return true;  // the path was already seen to name another file
    switch (Look()) {
      case Change::kSame:
        if (idle) continue;
        return true;
      case Change::kGrown:
        return true;
      case Change::kTruncated:
        // An unfinished line still in buf_ is dropped here, as its remainder no longer exists in
        // the file.
        Close();
        return true;
      case Change::kGone: {
        // Writers may have appended to the old file up to the rename: read it out first, but
        // only what it held by now.
        struct stat st {};
        // If fstat fails, the end is what was already read, so the next ReadMore returns 0 and the
        // drain finishes at once.
        drain_end_ = ::fstat(fd_.get(), &st) == 0 ? st.st_size : offset_;
        draining_ = true;
        return true;
      }
    }
  }
}

bool FileFollower::Open() {
  // Non-blocking, so that a named pipe at the path cannot hold the open.
  core::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    fd.reset();
    if (st.st_dev != skipped_dev_ || st.st_ino != skipped_ino_) {
      skipped_dev_ = st.st_dev;
      skipped_ino_ = st.st_ino;
      core::WARNF("[sys][FileFollower] %s is not a regular file, not read\n", path_);
    }
    return false;
  }
  // Forgetting the skipped file once a regular one opens means that a later non-regular file is
  // logged again, even if it is the same one.
  skipped_dev_ = 0;
  skipped_ino_ = 0;
  fd_ = std::move(fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  since_look_ = 0;
  number_ = 0;
  return true;
}

// Leaves number_ and since_look_ alone; Open resets them when the next file is really there.
void FileFollower::Close() {
  fd_.reset();
  buf_.clear();
  head_ = 0;
  scanned_ = 0;
  cutting_ = false;
  draining_ = false;
  drain_end_ = 0;
}

ssize_t FileFollower::ReadMore() {
  // Consumed lines are erased once per read, not once per line, which would shift the buffer each
  // time. scanned_ counts from head_, so it stays valid.
  if (head_ > 0) {
    buf_.erase(0, head_);
    head_ = 0;
  }
  size_t want = kChunk;
  if (draining_) {
    if (offset_ >= drain_end_) return 0;
    want = std::min(want, static_cast<size_t>(drain_end_ - offset_));
  }
  const size_t old_size = buf_.size();
  buf_.resize(old_size + want);
  ssize_t n;
  do {
    n = ::read(fd_.get(), buf_.data() + old_size, want);
  } while (n < 0 && errno == EINTR);
  // Shrinks to what arrived; an error or end of file restores the old size, so no filler bytes are
  // taken for text.
  buf_.resize(old_size + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0) {
    offset_ += n;
    since_look_ += static_cast<size_t>(n);
  }
  return n;
}

std::optional<FollowedLine> FileFollower::TakeLine(bool rest) {
  for (;;) {
    // Resumes after the searched bytes, so a long line arriving in pieces is not rescanned from
    // its start.
    const size_t nl = buf_.find('\n', head_ + scanned_);
    if (nl == std::string::npos) {
      const size_t pending = buf_.size() - head_;
      if (cutting_) {
        buf_.clear();
        head_ = 0;
        scanned_ = 0;
        return std::nullopt;
      }
      // Strictly greater: a line of exactly max_line bytes may still get its "\n" and be whole.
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
    // An over-long line whose "\n" is already buffered is cut here without cutting_, since head_
    // has moved past its end.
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
  // Identity is checked before size, because offset_ means nothing for another file.
  if (st.st_dev != dev_ || st.st_ino != ino_) return Change::kGone;
  if (st.st_size < offset_) return Change::kTruncated;
  if (st.st_size > offset_) return Change::kGrown;
  return Change::kSame;
}

}  // namespace host
