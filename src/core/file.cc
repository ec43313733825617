/*
 * Reads files and streams line by line or whole. BufReader keeps a fixed buffer and hands out
 * views into it; ReadLine joins those pieces into whole lines, while ReadWholeFile bypasses the
 * buffer and reads straight into the caller's string. Descriptor reads are repeated after an
 * interrupting signal, and other failures come back as Error values. For the line readers the end
 * of input is an error too, with its own code, which ends the caller's loop.
 */
#include "core/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/unique_fd.h"

namespace core {
namespace {

Error Eof() { return Error{Error::Code::kEnd, "EOF"}; }

}  // namespace

std::expected<BufReader, Error> BufReader::Open(const std::string& path, size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  return BufReader(fd, true, size, path);
}

BufReader::BufReader(int fd, size_t size) : BufReader(fd, false, size, fmt::format("fd {}", fd)) {}

// Size 0 becomes 1: a read of zero bytes returns 0, which ReadSlice would take for the end of
// input.
BufReader::BufReader(int fd, bool owned, size_t size, std::string name)
    : fd_(fd),
      owned_(owned ? fd : -1),
      name_(std::move(name)),
      buf_(new char[size > 0 ? size : 1]),
      size_(size > 0 ? size : 1) {}

BufReader::BufReader(BufReader&& o) noexcept = default;
BufReader& BufReader::operator=(BufReader&& o) noexcept = default;
BufReader::~BufReader() = default;

std::expected<std::string_view, Error> BufReader::ReadSlice() {
  for (;;) {
    const char* begin = buf_.get() + start_;
    if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
      size_t n = static_cast<const char*>(nl) - begin + 1;
      start_ += n;
      return std::string_view(begin, n);
    }
    // A line longer than the buffer leaves in pieces: with size 4, "abcdef\n" comes out as "abcd"
    // and then "ef\n".
    const bool full = start_ == 0 && end_ == size_;
    if (full || at_end_ || error_) {
      if (start_ == end_) {
        // error_ and at_end_ stay set, so later calls give the same answer without reading again.
        if (error_) return std::unexpected(*error_);
        return std::unexpected(Eof());
      }
      std::string_view piece(begin, end_ - start_);
      start_ = end_;
      return piece;
    }
    if (start_ > 0) {  // make room behind the unread bytes
      std::memmove(buf_.get(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // There is room for at least one byte here, since a full buffer was either returned above or
    // moved down, so a result of 0 can only mean the end.
    ssize_t n = ::read(fd_, buf_.get() + end_, size_ - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = ErrnoError("read", name_, errno);
    } else if (n == 0) {
      at_end_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

std::expected<std::string, Error> ReadLine(BufReader& reader) {
  std::string line;
  bool any = false;
  for (;;) {
    auto piece = reader.ReadSlice();
    if (!piece) {
      // The last line without a line end.
      if (any && piece.error().code == Error::Code::kEnd) return line;
      // A read error in mid-line drops the pieces gathered so far.
      return std::unexpected(piece.error());
    }
    any = true;
    line.append(*piece);
    if (line.back() == '\n') {
      line.pop_back();
      // Tested on the joined line, so a "\r\n" split between two pieces is removed too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

std::expected<std::string, Error> ReadLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    if (in.bad()) return std::unexpected(Error{Error::Code::kIo, "read failed"});
    return std::unexpected(Eof());
  }
  // Without eof the line ended in a newline, so a carriage return before it
  // belongs to the line end.
  if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::expected<void, Error> ReadWholeFile(const std::string& path, std::string* out, size_t chunk,
                                         size_t max_bytes) {
  out->clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(ErrnoError("open", path, errno));
  if (chunk == 0) chunk = 1;
  // Each read goes straight into the string's spare room: no zero-filling of room the kernel is
  // about to overwrite, and the capacity grows geometrically for files longer than one chunk.
  size_t len = 0;
  for (;;) {
    ssize_t n = 0;
    int err = 0;
    out->resize_and_overwrite(len + chunk, [&](char* p, size_t) {
      do {
        n = ::read(fd.get(), p + len, chunk);
      } while (n < 0 && errno == EINTR);
      // Saved at once, before the string's own work can change errno.
      if (n < 0) err = errno;
      return n > 0 ? len + static_cast<size_t>(n) : len;
    });
    if (n < 0) {
      out->clear();
      return std::unexpected(ErrnoError("read", path, err));
    }
    if (n == 0) return {};
    // len never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10 and chunks
    // of 8, a second read of 5 bytes fails because 5 > 2, while a file of exactly 10 bytes passes.
    if (static_cast<size_t>(n) > max_bytes - len) {
      out->clear();
      return std::unexpected(Error{Error::Code::kInvalid,
                                   fmt::format("read {}: longer than {} bytes", path, max_bytes)});
    }
    len += static_cast<size_t>(n);
  }
}

std::expected<std::string, Error> ToString(const std::string& path, size_t max_bytes) {
  std::string out;
  if (auto read = ReadWholeFile(path, &out, 16384, max_bytes); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

}  // namespace core
