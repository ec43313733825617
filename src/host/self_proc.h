// This process's own files, read through the host's /proc (its "self" entry), with the boot
// time and the kernel's clock ticks that turn their counters into seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/host_fs.h"
#include "host/proc_stat.h"

namespace host {

// The fields of self/stat that the statistics and the exposition need, in clock ticks.
struct SelfStat {
  int64_t utime_ticks = 0;
  int64_t stime_ticks = 0;
  int64_t cutime_ticks = 0;
  int64_t cstime_ticks = 0;
  int64_t num_threads = 0;
  int64_t start_ticks = 0;  // since boot
  int64_t blkio_ticks = 0;  // time waited for block I/O; 0 on kernels without it
};
[[nodiscard]] std::expected<SelfStat, std::string> ParseSelfStat(std::string_view text);

// The first two numbers of self/statm, in pages.
struct SelfStatm {
  int64_t size_pages = 0;
  int64_t resident_pages = 0;
};
[[nodiscard]] std::expected<SelfStatm, std::string> ParseSelfStatm(std::string_view text);

// Bytes per page, as sysconf reports it.
int64_t PageSize();

// This process seen through fs: <proc>/self/... and the boot time of <proc>/stat. Reads go to
// the files at each call. Cheap to copy; safe to share between threads.
class SelfProc {
 public:
  explicit SelfProc(const HostFs& fs);
  // This process under the real /proc.
  static SelfProc Real();

  [[nodiscard]] std::expected<SelfStat, std::string> Stat() const;
  // Read into a buffer on the stack: the exposition asks on every scrape.
  [[nodiscard]] std::expected<SelfStatm, std::string> Statm() const;
  [[nodiscard]] std::expected<PidStatus, std::string> Status() const;
  // The "btime" line of /proc/stat, Unix seconds.
  [[nodiscard]] std::expected<int64_t, std::string> BootTime() const;
  // Entries of self/fd, not counting the descriptor used to list them; -1 when unreadable.
  int64_t CountOpenFds() const;
  // The ids of this process's threads (self/task) in the directory's order; empty when it
  // cannot be listed.
  std::vector<int32_t> TaskIds() const;
  // self/mounts whole: the mount table of this process's mount namespace.
  [[nodiscard]] std::expected<std::string, core::Error> Mounts() const;
  // self/cmdline whole: the arguments, each ended by a NUL.
  [[nodiscard]] std::expected<std::string, core::Error> Cmdline() const;
  // <proc>/self/, where the reads go.
  const std::string& dir() const { return self_; }

 private:
  std::string self_;       // <proc>/self/
  std::string proc_stat_;  // <proc>/stat
};

}  // namespace host
