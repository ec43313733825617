/*
 * Turns the text that /proc gives for processes and for the whole host into typed values. The
 * parsers work on text alone. ProcHandle's Cmdline, Stat and Status each read one file afresh and
 * hand it to the matching parser, so a failed read keeps its own error, while unparsable stat or
 * status text becomes kInvalid. ListPids and the table walk in proc_table.cc share
 * ForEachListedPid for finding process ids. CpuPercentOver sits on top: two Stat readings around a
 * sleep, scaled by ClockTicks.
 */
#include "host/proc_stat.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "core/file.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "host/host_readers_internal.h"

namespace host {
namespace ri = readers_internal;

namespace {

using Dir = core::UniqueDir;

}  // namespace

std::expected<PidStat, std::string> ParsePidStat(std::string_view text) {
  // The command name sits between the first "(" and the last ")": it may hold both.
  const size_t open = text.find('(');
  // Searching from the end keeps a ")" inside the name: "7 (a) b) S 1 ..." gives the name "a) b",
  // and the fields start at " S".
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::unexpected("stat: no command name in parentheses");
  }
  PidStat st;
  auto pid = ri::ParseInt(ri::Trim(text.substr(0, open)));
  if (!pid) return std::unexpected("stat pid: " + pid.error());
  st.pid = static_cast<int32_t>(*pid);
  st.comm = std::string(text.substr(open + 1, close - open - 1));

  // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss ...
  std::string_view f[22];
  // f[0] is the state, field 3 in proc(5)'s numbering, so f[i] is field i + 3: utime is f[11]
  // (14), starttime f[19] (22) and rss f[21] (24). Fewer than 22 fields would leave rss unfilled,
  // hence the check before any index is used.
  const size_t n = ri::SplitFields(text.substr(close + 1), f);
  if (n < 22) return std::unexpected(core::Sprintf("stat: %d fields after the name", n));
  if (f[0].size() != 1) return std::unexpected("stat: bad state field");
  st.state = f[0][0];
  auto ppid = ri::ParseInt(f[1]);
  auto utime = ri::ParseUint(f[11]);
  auto stime = ri::ParseUint(f[12]);
  auto start = ri::ParseUint(f[19]);
  auto rss = ri::ParseInt(f[21]);
  if (!ppid) return std::unexpected("stat ppid: " + ppid.error());
  if (!utime || !stime || !start) return std::unexpected("stat times: bad number");
  if (!rss) return std::unexpected("stat rss: " + rss.error());
  st.ppid = static_cast<int32_t>(*ppid);
  st.utime = *utime;
  st.stime = *stime;
  st.starttime = *start;
  st.rss_pages = *rss;
  // Only ps's and top's columns use these: a field out of range leaves its default.
  auto int32_of = [](std::string_view field, int32_t fallback) {
    auto v = ri::ParseInt(field);
    return v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int32_t>(*v) : fallback;
  };
  st.pgrp = int32_of(f[2], 0);
  st.session = int32_of(f[3], 0);
  st.tty_nr = int32_of(f[4], 0);
  // The fallback differs from pgrp's 0, so when both fields are unusable PsStatFlags does not take
  // them as equal and print "+".
  st.tpgid = int32_of(f[5], -1);
  st.nice = ri::ParseInt(f[16]).value_or(0);
  st.num_threads = ri::ParseInt(f[17]).value_or(0);
  st.vsize = ri::ParseUint(f[20]).value_or(0);
  return st;
}

// Goes by each line's key, so the order of lines does not matter and unknown keys are passed over.
// Only a missing Name line is an error; the other figures keep their defaults when their line is
// absent or does not parse.
std::expected<PidStatus, std::string> ParsePidStatus(std::string_view text) {
  PidStatus out;
  bool named = false;
  ri::ForEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    const std::string_view rest = line.substr(colon + 1);
    if (key == "Name") {
      // The name follows a tab and may hold spaces of its own.
      std::string_view name = rest;
      if (!name.empty() && name.front() == '\t') name.remove_prefix(1);
      out.name = std::string(name);
      named = true;
      return;
    }
    std::string_view f[2];
    const size_t n = ri::SplitFields(rest, f);
    // The numbers are the real, effective, saved and filesystem ids, so "Uid: 1000 0 0 0" gives an
    // euid of 0. A value beyond 32 bits leaves euid empty instead of being cut down to another
    // user's id.
    if (key == "Uid" && n >= 2) {
      if (auto v = ri::ParseUint(f[1]); v && *v <= UINT32_MAX) out.euid = static_cast<uint32_t>(*v);
    } else if (key == "VmLck" && n >= 1) {
      out.vm_lock_kb = ri::ParseInt(f[0]).value_or(0);
    } else if (key == "VmRSS" && n >= 1) {
      if (auto v = ri::ParseInt(f[0])) out.vm_rss_kb = *v;
    }
  });
  if (!named) return std::unexpected("status: no Name line");
  return out;
}

int64_t ClockTicks() {
  // USER_HZ on every Linux architecture we run on.
  constexpr int64_t kFallbackTicks = 100;
  // Asked of the system once, at the first call; initialization of a function's static is
  // thread-safe. The result is above zero in either case, which matters because callers divide by
  // it.
  static const int64_t hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<int64_t>(v) : kFallbackTicks;
  }();
  return hz;
}

std::vector<std::string> ParseCmdline(std::string_view raw) {
  std::vector<std::string> words;
  // Just one NUL goes, the terminator of the last word. Empty arguments survive: "a\0\0" becomes
  // "a\0" and then the two words "a" and "".
  if (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  if (raw.empty()) return words;
  for (;;) {
    const size_t nul = raw.find('\0');
    words.emplace_back(raw.substr(0, nul));
    if (nul == std::string_view::npos) break;
    raw.remove_prefix(nul + 1);
  }
  return words;
}

std::expected<int64_t, std::string> ParseBootTime(std::string_view proc_stat) {
  // Starts as the error and is replaced once a btime line with a second field turns up, by its
  // number or by the reason it did not parse.
  std::expected<int64_t, std::string> out = std::unexpected("stat: no btime line");
  ri::ForEachLine(proc_stat, [&](std::string_view line) {
    if (!line.starts_with("btime")) return;
    std::string_view f[2];
    if (ri::SplitFields(line, f) < 2) return;
    auto v = ri::ParseInt(f[1]);
    out = v ? std::expected<int64_t, std::string>(*v) : std::unexpected("btime: " + v.error());
  });
  return out;
}

// ReadProcTable compares this count with that of its previous walk, and an equal count lets it
// reuse the old pid list. A missing or unparsable number therefore gives nothing, not 0, and the
// walk lists /proc again.
std::optional<uint64_t> ParseForkCount(std::string_view proc_stat) {
  std::optional<uint64_t> out;
  ri::ForEachLine(proc_stat, [&](std::string_view line) {
    if (!line.starts_with("processes ")) return;
    std::string_view f[2];
    if (ri::SplitFields(line, f) < 2) return;
    if (auto v = ri::ParseUint(f[1])) out = *v;
  });
  return out;
}

std::expected<int64_t, std::string> BootTime(const HostFs& fs) {
  auto read = core::ToString(fs.Proc("stat"));
  if (!read) return std::unexpected(std::move(read.error().text));
  return ParseBootTime(*read);
}

int64_t RssBytes(const PidStat& st) {
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  // Saturates: the field is read from text, and no text may overflow the product.
  int64_t bytes = 0;
  if (__builtin_mul_overflow(st.rss_pages, page, &bytes)) {
    // The page size is positive, so the sign of rss_pages tells which way the product overflowed.
    return st.rss_pages < 0 ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
  }
  return bytes;
}

float MemoryPercent(int64_t rss_bytes, uint64_t mem_total_bytes) {
  if (mem_total_bytes == 0) return 0;
  return static_cast<float>(100.0 * static_cast<double>(rss_bytes) /
                            static_cast<double>(mem_total_bytes));
}

std::expected<std::vector<int32_t>, std::string> ListPids(const HostFs& fs) {
  const std::string root = fs.Proc("");
  Dir dir(::opendir(root.c_str()));
  if (!dir) return std::unexpected(core::ErrnoText("open", root, errno));
  std::vector<int32_t> pids;
  // Pids gathered before a listing fails part-way are dropped with the error, so a caller does not
  // mistake a partial list for the whole.
  if (auto listed =
          ForEachListedPid(dir.get(), root, [&pids](int32_t pid) { pids.push_back(pid); });
      !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  // The kernel lists /proc in ascending order; a fixture tree on another file system may not.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Reads on from dir's current position and leaves dir open for its owner to close. On an error,
// each has already run for the entries seen so far, so a caller that gathers state must discard
// it, as ReadProcTable does with its kept walk.
std::expected<void, std::string> ForEachListedPid(DIR* dir, const std::string& root,
                                                  const std::function<void(int32_t)>& each) {
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every round because each may have left a value in it.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        return std::unexpected(core::ErrnoText("readdir", root, errno));
      }
      return {};
    }
    auto pid = ri::ParseInt(e->d_name);
    if (pid && *pid > 0 && *pid <= INT32_MAX) each(static_cast<int32_t>(*pid));
  }
}

ProcHandle::ProcHandle(const HostFs& fs, int32_t pid)
    : dir_(fs.Proc(std::to_string(pid)) + "/"), pid_(pid) {}

// The check holds only for this moment: the process may end right after, and later reads then
// report it. The handle keeps a path, not the process, so a reused pid would be read as the new
// process; starttime tells the two apart.
std::expected<ProcHandle, core::Error> ProcHandle::Open(const HostFs& fs, int32_t pid) {
  ProcHandle h(fs, pid);
  struct stat sb;
  if (::stat(h.dir_.c_str(), &sb) != 0)
    return std::unexpected(core::ErrnoError("stat", h.dir_, errno));
  return h;
}

std::expected<std::vector<std::string>, core::Error> ProcHandle::Cmdline() const {
  std::string raw;
  auto read = core::ReadWholeFile(dir_ + "cmdline", &raw, 4096);
  if (!read) return std::unexpected(std::move(read.error()));
  return ParseCmdline(raw);
}

std::expected<PidStat, core::Error> ProcHandle::Stat() const {
  std::string text;
  auto read = core::ReadWholeFile(dir_ + "stat", &text, 1024);
  if (!read) return std::unexpected(std::move(read.error()));
  auto st = ParsePidStat(text);
  if (!st) return std::unexpected(core::Error{core::Error::Code::kInvalid, std::move(st.error())});
  return *std::move(st);
}

std::expected<PidStatus, core::Error> ProcHandle::Status() const {
  std::string text;
  auto read = core::ReadWholeFile(dir_ + "status", &text, 4096);
  if (!read) return std::unexpected(std::move(read.error()));
  auto st = ParsePidStatus(text);
  if (!st) return std::unexpected(core::Error{core::Error::Code::kInvalid, std::move(st.error())});
  return *std::move(st);
}

std::expected<int, core::Error> ProcHandle::NumFds() const {
  const std::string path = dir_ + "fd";
  Dir dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(core::ErrnoError("open", path, errno));
  int n = 0;
  char target[16];  // only whether the link reads matters, not its text
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    // readlinkat cuts a long target to the buffer and still succeeds, so 16 bytes are enough. A
    // descriptor closed since it was listed fails here and is not counted.
    if (::readlinkat(::dirfd(dir.get()), e->d_name, target, sizeof target) >= 0) ++n;
  }
  return n;
}

std::string ProcHandle::Json() const { return core::Sprintf("{\"pid\":%d}", pid_); }

std::expected<double, core::Error> CpuPercentOver(const ProcHandle& proc, core::Clock& clock,
                                                  std::chrono::milliseconds interval,
                                                  std::stop_token stop) {
  auto before = proc.Stat();
  if (!before) return std::unexpected(std::move(before.error()));
  // Taken after the first reading, and the elapsed time after the second, so a sleep that overruns
  // is divided by the time that really passed, not by interval.
  const auto t0 = clock.SteadyNow();
  if (!clock.SleepFor(stop, interval))
    return std::unexpected(core::Error{core::Error::Code::kStopped, "stopped"});
  auto after = proc.Stat();
  if (!after) return std::unexpected(std::move(after.error()));
  const double elapsed = std::chrono::duration<double>(clock.SteadyNow() - t0).count();
  if (elapsed <= 0) return 0.0;
  // The counters are unsigned, so the earlier sum is capped at the later one: 90 after 100 gives
  // 90 - 90 = 0 and does not wrap round. With 100 ticks per second, 150 more ticks over 1 second
  // give 150 percent.
  const double ticks =
      static_cast<double>((after->utime + after->stime) -
                          std::min(after->utime + after->stime, before->utime + before->stime));
  return ticks / static_cast<double>(ClockTicks()) / elapsed * 100;
}

}  // namespace host
