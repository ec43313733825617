/*
 * Turns the text of the process's own /proc files into numbers. The constructor fixes two paths,
 * and each reading method opens its file anew, so no call depends on an earlier one. Stat and
 * Statm pass the text to the parsers at the top, which touch no files and can be run on any
 * string. Failures come back as values: an error text or core::Error, -1 from the descriptor
 * count, an empty list from the thread listing.
 */
#include "host/self_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/unique_fd.h"

namespace host {

std::expected<SelfStat, std::string> ParseSelfStat(std::string_view text) {
  // The command name may hold blanks and parentheses; the fields start after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::unexpected(std::string("stat: no ')'"));
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Takes the field number counted from 1 over the whole line. The pid and the name are cut off
  // before the split, hence the 3: field 14 is fields[11]. False means the line is too short or
  // the field does not start with a number.
  auto field = [&](size_t number, int64_t& out) {
    const size_t i = number - 3;
    if (i >= fields.size()) return false;
    const auto f = fields[i];
    return std::from_chars(f.data(), f.data() + f.size(), out).ec == std::errc();
  };
  SelfStat s;
  if (!field(14, s.utime_ticks) || !field(15, s.stime_ticks) || !field(16, s.cutime_ticks) ||
      !field(17, s.cstime_ticks) || !field(20, s.num_threads) || !field(22, s.start_ticks)) {
    return std::unexpected(std::string("stat: too few fields"));
  }
  // Unlike the fields above, this one may be missing: a line that ends before field 42 still
  // parses.
  if (!field(42, s.blkio_ticks)) s.blkio_ticks = 0;
  return s;
}

std::expected<SelfStatm, std::string> ParseSelfStatm(std::string_view text) {
  SelfStatm m;
  const char* p = text.data();
  const char* end = p + text.size();
  auto r = std::from_chars(p, end, m.size_pages);
  // A number that runs to the end of the text is refused here, because the next parse starts at
  // r.ptr + 1, past the one blank. "1234 56 7" gives 1234 and 56.
  if (r.ec != std::errc() || r.ptr == end) return std::unexpected(std::string("statm: bad"));
  r = std::from_chars(r.ptr + 1, end, m.resident_pages);
  if (r.ec != std::errc()) return std::unexpected(std::string("statm: bad"));
  return m;
}

int64_t PageSize() {
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  return page;
}

// Only the two path strings are kept, so fs may be a temporary, as it is in Real().
SelfProc::SelfProc(const HostFs& fs) : self_(fs.Proc("self/")), proc_stat_(fs.Proc("stat")) {}

SelfProc SelfProc::Real() { return SelfProc(HostFs(HostFs::Roots{})); }

std::expected<SelfStat, std::string> SelfProc::Stat() const {
  auto text = core::ToString(self_ + "stat");
  if (!text) return std::unexpected(text.error().text);
  return ParseSelfStat(*text);
}

std::expected<SelfStatm, std::string> SelfProc::Statm() const {
  const std::string path = self_ + "statm";
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(core::ErrnoText("open", path, errno));
  char buf[256];
  size_t len = 0;
  // A read error ends the loop as end of file does; if nothing was read, the parser refuses the
  // empty text.
  while (len < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  return ParseSelfStatm(std::string_view(buf, len));
}

std::expected<PidStatus, std::string> SelfProc::Status() const {
  auto text = core::ToString(self_ + "status");
  if (!text) return std::unexpected(text.error().text);
  return ParsePidStatus(*text);
}

std::expected<int64_t, std::string> SelfProc::BootTime() const {
  auto text = core::ToString(proc_stat_);
  if (!text) return std::unexpected(text.error().text);
  // The leading newline ties the match to the start of a line; the pattern is 7 characters long,
  // which is the offset added below.
  const size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::unexpected(std::string("no btime in /proc/stat"));
  int64_t btime = 0;
  const char* begin = text->data() + at + 7;
  if (std::from_chars(begin, text->data() + text->size(), btime).ec != std::errc()) {
    return std::unexpected(std::string("bad btime in /proc/stat"));
  }
  return btime;
}

int64_t SelfProc::CountOpenFds() const {
  const std::string path = self_ + "fd";
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  alignas(8) char buf[8192];
  int64_t count = 0;
  for (;;) {
    const ssize_t n = ::getdents64(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<dirent64*>(buf + off);
      if (d->d_name[0] != '.') ++count;
      // Records vary in length, so each one tells where the next begins.
      off += d->d_reclen;
    }
  }
  // The listing includes fd itself: with 0, 1, 2 and fd open, count is 4 and the result 3.
  return count - 1;
}

std::vector<int32_t> SelfProc::TaskIds() const {
  std::vector<int32_t> out;
  const core::UniqueDir dir(::opendir((self_ + "task").c_str()));
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    // Passes over "." and "..", which strtol would turn into 0.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    out.push_back(static_cast<int32_t>(std::strtol(e->d_name, nullptr, 10)));
  }
  return out;
}

std::expected<std::string, core::Error> SelfProc::Mounts() const {
  return core::ToString(self_ + "mounts");
}

std::expected<std::string, core::Error> SelfProc::Cmdline() const {
  return core::ToString(self_ + "cmdline");
}

}  // namespace host
