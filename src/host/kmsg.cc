#include "host/kmsg.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "core/error.h"
#include "core/file.h"

namespace host {

namespace {

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The kernel's records are at most about 1 KiB; a read with a smaller buffer fails (EINVAL).
constexpr size_t kReadBuffer = 16 * 1024;

}  // namespace

std::optional<KmsgRecord> ParseKmsgRecord(std::string_view line) {
  const size_t semi = line.find(';');
  if (semi == std::string_view::npos || line.empty() || line[0] == ' ') return std::nullopt;
  std::string_view head = line.substr(0, semi);
  std::string_view fields[3];
  for (std::string_view& f : fields) {
    const size_t comma = head.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    f = head.substr(0, comma);
    head.remove_prefix(comma + 1);
  }
  // What is left of head is the flags field (and, in newer kernels, more fields); unused.
  int prio = 0;
  uint64_t seq = 0;
  uint64_t usec = 0;
  if (!ParseNumber(fields[0], prio) || prio < 0 || !ParseNumber(fields[1], seq) ||
      !ParseNumber(fields[2], usec)) {
    return std::nullopt;
  }
  return KmsgRecord{.facility = prio >> 3,
                    .level = prio & 7,
                    .seq = seq,
                    .message = std::string(line.substr(semi + 1))};
}

std::expected<KmsgReader, std::string> KmsgReader::Open(const std::string& path, KmsgStart start) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(core::ErrnoText("open", path, errno));
  // On /dev/kmsg the end is just after the newest record.
  if (start.at_end && ::lseek(fd.get(), 0, SEEK_END) < 0) {
    return std::unexpected(core::ErrnoText("seek", path, errno));
  }
  return KmsgReader(std::move(fd), start.after);
}

std::vector<KmsgRecord> KmsgReader::Read(size_t max) {
  std::vector<KmsgRecord> out;
  char buf[kReadBuffer];
  for (size_t reads = 0; reads < max; ++reads) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) continue;  // overwritten before it was read: go on after it
    if (n <= 0) break;                      // nothing waiting (EAGAIN), or a file's end
    partial_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto record = ParseKmsgRecord(std::string_view(partial_).substr(start, nl - start));
      if (!record) continue;  // a continuation line
      if (after_ && record->seq <= *after_) continue;
      after_ = record->seq;
      out.push_back(std::move(*record));
    }
    partial_.erase(0, start);
    // A line that never ends is no record: dropped rather than kept growing.
    if (partial_.size() > kReadBuffer) partial_.clear();
  }
  return out;
}

std::expected<std::string, std::string> BootId(const HostFs& fs) {
  auto text = core::ToString(fs.Proc("sys/kernel/random/boot_id"));
  if (!text) return std::unexpected(std::move(text.error().text));
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::unexpected(std::string("empty boot_id"));
  return std::move(*text);
}

}  // namespace host
