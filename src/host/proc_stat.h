// Per-process figures from /proc/<pid>: command line, parent, state, descriptors, start time,
// memory and CPU time. Each file is parsed by a pure function; ProcHandle is the thin reader.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/host_fs.h"

namespace core {
class Clock;
}

namespace host {

// The clock ticks per second that /proc reports times in, as sysconf reports them (the kernel's
// USER_HZ, 100 when sysconf fails): the one source for every reading of process times.
int64_t ClockTicks();

// Per-process reads fail with a core::Error whose Code::kNotFound says the process ended before
// or during the read, which callers treat as a normal race rather than a fault.

// The fields of /proc/<pid>/stat that the collectors use.
struct PidStat {
  int32_t pid = 0;
  std::string comm;
  char state = '?';
  int32_t ppid = 0;
  int32_t pgrp = 0;
  int32_t session = 0;
  int32_t tty_nr = 0;  // 0 without a controlling terminal
  int32_t tpgid = -1;  // foreground process group of the terminal
  uint64_t utime = 0;  // clock ticks
  uint64_t stime = 0;  // clock ticks
  int64_t nice = 0;
  int64_t num_threads = 0;
  uint64_t starttime = 0;  // clock ticks after boot
  uint64_t vsize = 0;      // bytes
  int64_t rss_pages = 0;
};

// The lines of /proc/<pid>/status that the ps and top figures need.
struct PidStatus {
  std::string name;                  // "Name:", as the kernel escapes it
  std::optional<uint32_t> euid;      // second number of "Uid:"
  int64_t vm_lock_kb = 0;            // "VmLck:"
  std::optional<int64_t> vm_rss_kb;  // "VmRSS:"; none for kernel threads
};

// /proc/<pid>/stat; the command name may hold spaces and parentheses.
[[nodiscard]] std::expected<PidStat, std::string> ParsePidStat(std::string_view text);
[[nodiscard]] std::expected<PidStatus, std::string> ParsePidStatus(std::string_view text);
// The NUL-separated words of /proc/<pid>/cmdline, a trailing NUL dropped; empty for a kernel
// thread.
std::vector<std::string> ParseCmdline(std::string_view raw);
// The "btime" line of /proc/stat: boot time in Unix seconds.
[[nodiscard]] std::expected<int64_t, std::string> ParseBootTime(std::string_view proc_stat);
// The same read from fs's /proc/stat; a failed read is returned.
[[nodiscard]] std::expected<int64_t, std::string> BootTime(const HostFs& fs);
// The tasks made since boot, /proc/stat's "processes" line: the kernel counts each one as it
// makes it visible; nothing without the line.
[[nodiscard]] std::optional<uint64_t> ParseForkCount(std::string_view proc_stat);

// Milliseconds since the epoch at which the process started. Saturates: both numbers are read
// from text, and no text may overflow the sum or the product.
inline int64_t CreateTimeMs(const PidStat& st, int64_t boot_time) {
  const auto after_boot = static_cast<int64_t>(st.starttime / static_cast<uint64_t>(ClockTicks()));
  int64_t seconds = 0;
  int64_t ms = 0;
  if (__builtin_add_overflow(boot_time, after_boot, &seconds)) {
    return std::numeric_limits<int64_t>::max();  // after_boot >= 0: only upwards
  }
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}
// Resident set size in bytes.
int64_t RssBytes(const PidStat& st);
// 100 x resident bytes / total memory bytes; 0 when the total is unknown.
float MemoryPercent(int64_t rss_bytes, uint64_t mem_total_bytes);

// The numeric entries of /proc, ascending.
[[nodiscard]] std::expected<std::vector<int32_t>, std::string> ListPids(const HostFs& fs);
// Calls each with every process id of the /proc directory open as dir, in the order listed;
// root names the directory in the error of a listing that failed part-way.
[[nodiscard]] std::expected<void, std::string> ForEachListedPid(
    DIR* dir, const std::string& root, const std::function<void(int32_t)>& each);

// One process seen through fs. Reads go to the files at each call; nothing is cached, so a
// handle of a process that ended answers errors with `gone` set.
class ProcHandle {
 public:
  // Fails (gone set) when /proc/<pid> does not exist.
  [[nodiscard]] static std::expected<ProcHandle, core::Error> Open(const HostFs& fs, int32_t pid);
  // A handle for a pid that ListPids just returned, without checking again that it exists.
  static ProcHandle Listed(const HostFs& fs, int32_t pid) { return ProcHandle(fs, pid); }

  int32_t pid() const { return pid_; }
  [[nodiscard]] std::expected<std::vector<std::string>, core::Error> Cmdline() const;
  [[nodiscard]] std::expected<PidStat, core::Error> Stat() const;
  [[nodiscard]] std::expected<PidStatus, core::Error> Status() const;
  // Descriptors of /proc/<pid>/fd whose link can be read.
  [[nodiscard]] std::expected<int, core::Error> NumFds() const;
  // The "{"pid":N}" text of the handle, for log lines.
  std::string Json() const;

 private:
  ProcHandle(const HostFs& fs, int32_t pid);
  std::string dir_;  // <proc root>/<pid>/
  int32_t pid_ = 0;
};

// CPU share of the process over `interval`: (user + system ticks / ClockTicks()) / elapsed seconds
// x 100, so several busy cores give more than 100. Waits the interval through clock; an error when
// either reading fails or the wait is stopped.
[[nodiscard]] std::expected<double, core::Error> CpuPercentOver(const ProcHandle& proc,
                                                                core::Clock& clock,
                                                                std::chrono::milliseconds interval,
                                                                std::stop_token stop = {});

}  // namespace host
