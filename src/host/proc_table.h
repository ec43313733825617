// One table of the host's processes, taken by one walk of /proc that reads each
// /proc/<pid>/stat once, and shared by every consumer that asks within a fraction of a second:
// the state counts, the thread count, the updater scan, the watched-process matching and the
// samplers. The lines that `ps aux` and the records that `top` would give are built from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/unique_fd.h"
#include "host/host_fs.h"
#include "host/host_readers.h"
#include "host/proc_stat.h"

namespace host {

// User names from the host's /etc/passwd (through fs), read again only when a uid is missing
// and the file changed. Thread-safe.
class UserNames {
 public:
  explicit UserNames(const HostFs& fs) : path_(fs.Etc("passwd")) {}
  // The name of uid, or uid in decimal when the file has none.
  std::string NameOf(uint32_t uid);

 private:
  // A passwd file larger than this is read only this far.
  static constexpr size_t kMaxPasswdBytes = 4 << 20;
  const std::string path_;
  core::Mutex mu_;  // guards the state below
  std::map<uint32_t, std::string> names_ ABSL_GUARDED_BY(mu_);
  struct timespec mtime_ ABSL_GUARDED_BY(mu_) = {};
  off_t size_ ABSL_GUARDED_BY(mu_) = -1;
};

// What one walk of /proc saw.
struct ProcTable {
  core::SteadyTime taken;
  std::vector<PidStat> procs;  // ascending pid; processes gone during the walk are left out
  // Processes whose stat was there but could not be read or parsed, with the reason.
  std::vector<std::pair<int32_t, std::string>> failed;
  // Every listed pid whose stat gave no reading (those failed and those gone), ascending.
  std::vector<int32_t> unread;

  const PidStat* Find(int32_t pid) const;
};

// What one walk of /proc keeps for the next, to spare the next one work:
// - the descriptors of the /proc/<pid>/stat files: reading one again from its start makes the
//   kernel write the line anew, which costs less than half of opening, reading and closing the
//   file. A descriptor stays with the process it was opened for: once that process has ended,
//   a read gives ESRCH even when another process has taken its pid. Each one holds a page of
//   kernel memory, so at most kMaxFiles are kept;
// - the pids the walk read, and the count of tasks the kernel had made before it (/proc/stat's
//   "processes"): while it has not moved, no process can have started, and the next walk reads
//   those pids again instead of listing /proc.
// Used by one walk at a time.
class KeptWalk {
 public:
  static constexpr size_t kMaxFiles = 512;

  explicit KeptWalk(size_t max_files = kMaxFiles) : max_files_(max_files) {}

  size_t files() const { return fds_.size(); }
  // Walks that read the pids of the walk before instead of listing /proc.
  uint64_t unlisted_walks() const { return unlisted_walks_; }
  void Clear() {
    fds_.clear();
    pids_.clear();
    cursor_.reset();
    forks_.reset();
  }

 private:
  friend std::expected<ProcTable, std::string> ReadProcTable(const HostFs&, core::SteadyTime,
                                                             KeptWalk*);
  std::vector<std::pair<int32_t, core::UniqueFd>> fds_;  // ascending pid
  std::vector<int32_t> pids_;                            // ascending
  size_t max_files_;
  std::optional<TaskCursor> cursor_;
  std::optional<uint64_t> forks_;
  uint64_t unlisted_walks_ = 0;
};

// Walks fs's /proc; an error only when /proc itself cannot be listed. With kept, the walk uses
// and renews what the walk before it kept; only where fs's /proc is procfs (a copied tree's
// files would still read after they were removed).
[[nodiscard]] std::expected<ProcTable, std::string> ReadProcTable(const HostFs& fs,
                                                                  core::SteadyTime taken,
                                                                  KeptWalk* kept = nullptr);

// CPU percent of one CPU that the process used between two readings `seconds` apart. A process
// that the earlier reading lacks, or that is another one under the same pid (another start
// time), counts all its time since it started, as top counts a task new to its frame.
double CpuPercentBetween(const PidStat* before, const PidStat& after, double seconds);

// The shared table. fs and clock must outlive it. Thread-safe: a consumer that asks while
// another walks waits for that walk and shares it.
class ProcTableSource {
 public:
  using Table = std::shared_ptr<const ProcTable>;
  // A table younger than this is shared: groups that tick in the same second walk once.
  static constexpr std::chrono::milliseconds kShareAge{500};
  // Walks closer together than this keep what they can between them (KeptWalk); walks further
  // apart (the process groups at intervals of a minute) would hold the descriptors and their
  // kernel pages for little.
  static constexpr std::chrono::seconds kKeepBetween{15};

  ProcTableSource(const HostFs& fs, core::Clock& clock) : fs_(fs), clock_(clock), users_(fs) {}

  // A table and the one taken before it (null before the second walk).
  struct WithPrevious {
    Table last;
    Table previous;
  };

  // The last table when it was taken at or after not_before, else a new walk.
  [[nodiscard]] std::expected<Table, std::string> Get(core::SteadyTime not_before);
  [[nodiscard]] std::expected<Table, std::string> Get() {
    return Get(clock_.SteadyNow() - kShareAge);
  }
  // As Get, with the table before it: a window between the two needs no walk of its own.
  [[nodiscard]] std::expected<WithPrevious, std::string> GetWithPrevious(
      core::SteadyTime not_before);
  [[nodiscard]] std::expected<WithPrevious, std::string> GetWithPrevious() {
    return GetWithPrevious(clock_.SteadyNow() - kShareAge);
  }
  // Walks of /proc taken so far.
  uint64_t walks() const { return walks_.load(std::memory_order_relaxed); }
  // Of those, the ones that read the pids of the walk before instead of listing /proc.
  uint64_t unlisted_walks() {
    core::MutexLock lock(mu_);
    return kept_.unlisted_walks();
  }

  const HostFs& fs() const { return fs_; }
  core::Clock& clock() { return clock_; }
  UserNames& users() { return users_; }

 private:
  const HostFs& fs_;
  core::Clock& clock_;
  UserNames users_;
  core::Mutex mu_;  // guards the tables; held through a walk so that a second asker shares it
  Table last_ ABSL_GUARDED_BY(mu_);
  Table previous_ ABSL_GUARDED_BY(mu_);
  KeptWalk kept_ ABSL_GUARDED_BY(mu_);
  std::atomic<uint64_t> walks_{0};
};

// ---- ps aux ----

// What a ps line needs beyond the process's own files.
struct PsContext {
  uint64_t mem_total_kb = 0;
  double uptime_seconds = 0;  // for the %CPU column
  int64_t boot_time = 0;      // Unix seconds
  std::time_t now = 0;        // for the START column's choice of form
  int64_t page_kb = 4;
};

// A user name as ps and top show it in their 8-wide USER column: longer names cut to seven
// characters and "+".
std::string UserColumn(std::string_view name);
// The TTY column of a terminal device number (stat's tty_nr): "?" without one.
std::string TtyName(int32_t tty_nr);
// The STAT column: the state letter, then <, N, L, s, l and + as ps adds them.
std::string PsStatFlags(const PidStat& st, const PidStatus& status);
// The START column: HH:MM when the process started today, MonDD this year, else the year
// (local time).
std::string PsStart(int64_t start_unix, std::time_t now);
// The TIME column: user plus system time as M:SS.
std::string PsTime(const PidStat& st);
// One line of `ps aux` (USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND).
std::string PsAuxLine(const PidStat& st, const PidStatus& status,
                      const std::vector<std::string>& cmdline, std::string_view user,
                      const PsContext& ctx);
// The header and the line of every process of the table still there, in pid order: what
// `ps aux` prints, less ps itself.
std::string PsAuxText(const ProcTable& table, const HostFs& fs, UserNames& users,
                      const PsContext& ctx);
// The context of fs's host now (meminfo, uptime, boot time).
PsContext PsContextOf(const HostFs& fs, std::time_t now);

// ---- top ----

// The five processes with the highest CPU share between the two tables (ties in pid order),
// as top's first frame ranks them, less any named top: user (effective, cut as top cuts it),
// the first word of the short name, CPU and memory percent, and the line count that
// `ls -f /proc/PID/fd/|wc -l` prints.
std::vector<TopUsage> TopFromTables(const ProcTable& before, const ProcTable& after,
                                    const HostFs& fs, UserNames& users, uint64_t mem_total_kb);

}  // namespace host
