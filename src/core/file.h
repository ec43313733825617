// Line reader and small file helpers used across the agent.
#pragma once

#include <cstddef>
#include <expected>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

namespace core {

// A small buffered reader over a file descriptor. The buffer size bounds each
// read(2); it does not bound line length. Keep it small for /proc/sys files,
// where the kernel zeroes as much as is asked for.
class BufReader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // Opens `path` for reading; the reader owns and closes the descriptor.
  [[nodiscard]] static std::expected<BufReader, Error> Open(const std::string& path,
                                                            size_t size = kDefaultSize);
  // Reads from `fd` without owning it.
  explicit BufReader(int fd, size_t size = kDefaultSize);
  BufReader(BufReader&&) noexcept;
  BufReader& operator=(BufReader&&) noexcept;
  ~BufReader();

  // The next piece of input: up to and including a newline, or as much as the
  // buffer holds, or what is left before the end. The view lives until the
  // next call. Errors: Code::kEnd when nothing is left, else the read error.
  [[nodiscard]] std::expected<std::string_view, Error> ReadSlice();

 private:
  BufReader(int fd, bool owned, size_t size, std::string name);

  int fd_ = -1;
  UniqueFd owned_;  // fd_ when the reader opened it
  std::string name_;
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last buffered byte
  bool at_end_ = false;
  std::optional<Error> error_;  // a read error, reported once the buffered bytes are out
};

// The next whole line without its line end ("\n" or "\r\n"), however long;
// the last line counts even without a line end. After the last line: an
// error with Code::kEnd. Usage:
//   for (auto line = ReadLine(r); line; line = ReadLine(r)) Use(*line);
[[nodiscard]] std::expected<std::string, Error> ReadLine(BufReader& reader);
[[nodiscard]] std::expected<std::string, Error> ReadLine(std::istream& in);

// The one whole-file reader. Replaces *out with the whole file, asking the kernel for chunk bytes
// per read (keep it small for /proc/sys files: the kernel zeroes what is asked), and reuses out's
// storage. A file longer than max_bytes is an error instead of being read on: a device or a pipe
// named as a file may never end. On an error *out is empty.
[[nodiscard]] std::expected<void, Error> ReadWholeFile(
    const std::string& path, std::string* out, size_t chunk = 8192,
    size_t max_bytes = std::numeric_limits<size_t>::max());
// ReadWholeFile into a new string.
[[nodiscard]] std::expected<std::string, Error> ToString(
    const std::string& path, size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace core
