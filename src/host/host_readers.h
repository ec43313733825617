// Host readers: the kernel's text interfaces (/proc, /sys, statfs) and the
// output of a few standard tools turned into plain records.
//
// Each reader reads its source afresh through the HostFs it is given
// (host/host_fs.h) and hands the text to a pure Parse* function, so the
// parsing is tested on inline texts and fixture trees without a live host.
// Readers that stamp their records take the time from the Clock they are
// given. Readers keep no state between calls (ProcStatFile alone keeps its
// file open) and are safe to call from several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "host/host_fs.h"
#include "host/kept_open_file.h"

namespace host {

struct ProcTable;

// One cpu line of /proc/stat, in the kernel's clock ticks. The JSON form of
// the history view names the fields User, Nice, System, Idle, Iowait, Irq,
// SoftIrq, Steal, Guest, Total.
struct CpuUsage {
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t iowait = 0;
  uint64_t irq = 0;
  uint64_t soft_irq = 0;
  uint64_t steal = 0;
  uint64_t guest = 0;
  // Every number of the line except guest (which user already contains).
  uint64_t total = 0;

  bool operator==(const CpuUsage&) const = default;
};

// One reading of /proc/stat. `cpus` is keyed by the line's first field:
// "cpu" for the aggregate line, "cpu0", "cpu1", ... for single CPUs.
struct ProcStat {
  std::map<std::string, CpuUsage, std::less<>> cpus;
  uint64_t ctxt = 0;
  uint64_t processes = 0;
  uint64_t procs_running = 0;
  uint64_t procs_blocked = 0;

  bool operator==(const ProcStat&) const = default;
};

// Parses the text of /proc/stat. Never fails: a number that does not parse is
// left out of its CPU's entry and described in *warnings (when given); lines
// that are not understood are skipped.
ProcStat ParseProcStat(std::string_view text, std::vector<std::string>* warnings = nullptr);

// The stat file of one host's /proc, kept open and re-read from offset 0
// (KeptOpenFile). Thread-safe; readings are taken one at a time.
class ProcStatFile {
 public:
  explicit ProcStatFile(const HostFs& fs);
  ProcStatFile(const ProcStatFile&) = delete;
  ProcStatFile& operator=(const ProcStatFile&) = delete;

  // Reads and parses the file. Read failures are logged and returned; parse
  // warnings are logged.
  [[nodiscard]] std::expected<ProcStat, std::string> CurrentProcStat();

 private:
  KeptOpenFile file_;
};

// From /proc/meminfo, in the file's unit (kB). A key the file lacks stays 0.
struct Mem {
  uint64_t buffers = 0;
  uint64_t cached = 0;
  uint64_t mem_total = 0;
  uint64_t mem_free = 0;
  uint64_t mem_available = 0;
  uint64_t swap_total = 0;
  uint64_t swap_used = 0;  // swap_total - swap_free
  uint64_t swap_free = 0;
  bool operator==(const Mem&) const = default;
};

struct Loadavg {
  double avg_1min = 0;
  double avg_5min = 0;
  double avg_15min = 0;
  bool operator==(const Loadavg&) const = default;
};

// One mounted file system. Sizes in bytes, percentages 0..100.
struct DeviceUsage {
  std::string mount_device;
  std::string mount_point;
  uint64_t blocks_all = 0;
  uint64_t blocks_used = 0;
  uint64_t blocks_free = 0;  // available to unprivileged users
  double blocks_used_percent = 0;
  double blocks_free_percent = 0;
  uint64_t inodes_all = 0;
  uint64_t inodes_used = 0;
  uint64_t inodes_free = 0;
  double inodes_used_percent = 0;
  double inodes_free_percent = 0;
  double read_only = 0;  // 1 when mounted read-only
  bool operator==(const DeviceUsage&) const = default;
};

// The numbers of one statfs answer that DeviceUsage is made of.
struct FsStat {
  uint64_t frsize = 0;  // fragment size
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
  uint64_t files = 0;
  uint64_t ffree = 0;
};

// One /proc/diskstats line (the kernel's fields 4 to 14) and when it was read.
struct DiskStats {
  int64_t major = 0;
  int64_t minor = 0;
  std::string device;
  uint64_t read_requests = 0;
  uint64_t read_merged = 0;
  uint64_t read_sectors = 0;
  uint64_t msec_read = 0;
  uint64_t write_requests = 0;
  uint64_t write_merged = 0;
  uint64_t write_sectors = 0;
  uint64_t msec_write = 0;
  uint64_t ios_in_progress = 0;
  uint64_t msec_total = 0;
  uint64_t msec_weighted_total = 0;
  // Wall-clock time of the reading (whole-second comparisons use it).
  std::chrono::system_clock::time_point ts;
  // Monotonic time of the same reading; elapsed times for rates are taken from
  // it. A reader may leave it at the epoch: the disk sampler then stamps it.
  std::chrono::steady_clock::time_point steady_ts;
  bool operator==(const DiskStats&) const = default;
};

// One /proc/net/dev line, counters in the file's column order.
struct NetIf {
  std::string iface;
  int64_t in_bytes = 0;
  int64_t in_packets = 0;
  int64_t in_errors = 0;
  int64_t in_dropped = 0;
  int64_t in_fifo_errs = 0;
  int64_t in_frame_errs = 0;
  int64_t in_compressed = 0;
  int64_t in_multicast = 0;
  int64_t out_bytes = 0;
  int64_t out_packets = 0;
  int64_t out_errors = 0;
  int64_t out_dropped = 0;
  int64_t out_fifo_errs = 0;
  int64_t out_collisions = 0;
  int64_t out_carrier_errs = 0;
  int64_t out_compressed = 0;
  int64_t total_bytes = 0;
  int64_t total_packets = 0;
  int64_t total_errors = 0;
  int64_t total_dropped = 0;
  int64_t speed_bits = 0;  // link speed in bits/s; 0 when unknown
  // Monotonic time at which the record was finished (rates divide by it).
  std::chrono::steady_clock::time_point ts;
  bool operator==(const NetIf&) const = default;
};

// One process line of `top`.
struct TopUsage {
  uint32_t pid = 0;
  std::string process;
  std::string user;
  double cpu = 0;
  double mem = 0;
  double file = 0;  // line count of `ls -f /proc/PID/fd/` (descriptors + 2)
  bool operator==(const TopUsage&) const = default;
};

// Threads on the host and their share of pid_max.
struct Process {
  double count = 0;
  double used_percent = 0;
};

struct KernelVersion {
  int64_t major = 0;
  int64_t minor = 0;
  // True when a /proc/diskstats line of n fields is what this kernel writes;
  // otherwise logs the compare line and returns false.
  bool Compare(int n) const;
  std::string String() const;  // "%d.%d"
};

// One mount: device, mount point, read-only flag text "1" or "0".
struct MountEntry {
  std::string device;
  std::string mount_point;
  std::string read_only;
  bool operator==(const MountEntry&) const = default;
};
using MountList = std::vector<MountEntry>;
// The path of a mount point field of a mounts file: the kernel writes a blank, tab, newline or
// backslash in a path as a backslash and three octal digits ("/mnt/my\040disk"); other text is
// left as it is.
std::string MountPath(std::string_view field);

// TCP state name -> count; always holds "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double, std::less<>>;

// ---- pure parsers (no I/O, no clock) ----

// The filters and dedup of ListMountPoint applied to the text of /proc/mounts.
MountList ParseMounts(std::string_view text, const core::CollectorConfig& cfg);
// DeviceUsage arithmetic from one statfs answer.
DeviceUsage DeviceUsageFrom(std::string_view device, std::string_view mount_point,
                            std::string_view read_only, const FsStat& st);
// /proc/net/dev lines with the prefix filter; speed_bits and ts left 0.
std::vector<NetIf> ParseNetDev(std::string_view text, std::span<const std::string> prefixes);
// The text of /sys/class/net/<name>/speed (megabits/s) as bits/s; 0 for
// anything that does not parse or is 0 or less.
int64_t ParseSpeed(std::string_view text);
// /proc/diskstats with `release` as the kernel release; every record gets ts.
std::expected<std::vector<DiskStats>, std::string> ParseDiskStats(
    std::string_view text, std::string_view release, std::chrono::system_clock::time_point ts);
std::expected<Loadavg, std::string> ParseLoadAvg(std::string_view text);
Mem ParseMemInfo(std::string_view text);
SocketSummary ParseSocketSummary(std::string_view ss_output);
std::expected<KernelVersion, std::string> ParseKernelVersion(std::string_view release);

// The error of GetSysOpenFileStat mode 1 when no line sets a hard limit for
// every user; the open-file collector then falls back to the global maximum.
inline constexpr std::string_view kLimitUnable =
    "/etc/security/limits.conf is commented, limit unable";

// The fields of one line of the file at path (read whole; a read failure is
// returned). Mode 0: the first line ("bad mode" when the file has no line).
// Mode 1: the first line of exactly the four fields "*", "hard", "nofile" and
// a value (kLimitUnable when there is none). Any other mode: "bad mode".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> GetSysOpenFileStat(
    const std::string& path, int mode);
// The same on the file's text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> ParseSysOpenFileStat(
    std::string_view text, int mode);

// The command that counts the descriptors of a process for Top; its output
// is one number, the descriptors plus 2 (`ls -f` lists "." and ".." too).
std::string TopFdCommand(std::string_view pid);

// What TopFdCommand(pid) prints, read in this process: the entries of /proc/<pid>/fd/ with
// "." and "..", or 0 when the directory cannot be read.
std::string CountFdsLikeLs(std::string_view pid);

// What Top needs beyond top's own output; tests pass fakes.
struct TopTools {
  // TopFdCommand(pid)'s output, or an error text.
  std::function<std::expected<std::string, std::string>(std::string_view pid)> count_fds;
  // The full name of a name that top cut ("+" at the end); PostProcessName.
  std::function<std::string(const std::string& name, uint32_t pid)> process_name;
};

// The records of `top -b` output: lines up to the "PID USER" header are
// ignored, then at most five process lines are examined (a line of fewer than
// 12 fields or top itself is not counted). Logs each line it gives up on.
std::vector<TopUsage> ParseTop(std::string_view top_output, const TopTools& tools);

// ---- readers ----

// The mounts of fs's mount table (fs.Mounts()) that pass the filters of cfg (ParseMounts).
std::expected<MountList, std::string> ListMountPoint(const HostFs& fs,
                                                     const core::CollectorConfig& cfg);
// SystemStatfs of the mount point under fs's root as a DeviceUsage that names the mount point
// itself; a failed call is returned.
std::expected<DeviceUsage, std::string> BuildDeviceUsage(const HostFs& fs,
                                                         const std::string& device,
                                                         const std::string& mount_point,
                                                         const std::string& read_only);
// /proc/net/dev with the prefix filter, each record with the link speed from
// /sys/class/net/<name>/speed and stamped (ts) with clock's steady time.
std::expected<std::vector<NetIf>, std::string> NetIfs(const HostFs& fs,
                                                      std::span<const std::string> prefixes,
                                                      core::Clock& clock);
// /proc/diskstats under fs's kernel release, every record stamped (ts) with
// clock's wall time taken before the read; steady_ts is left at the epoch.
std::expected<std::vector<DiskStats>, std::string> ListDiskStats(const HostFs& fs,
                                                                 core::Clock& clock);
// The same through file, fs's diskstats kept open (the one-second sampler's reading).
std::expected<std::vector<DiskStats>, std::string> ListDiskStats(const HostFs& fs,
                                                                 core::Clock& clock,
                                                                 KeptOpenFile& file);
std::expected<Loadavg, std::string> LoadAvg(const HostFs& fs);
std::expected<Mem, std::string> MemInfo(const HostFs& fs);
// The open-file figures, GetSysOpenFileStat under fs: the fields of the first line of
// /proc/sys/fs/file-nr (handles in use first) and of /proc/sys/fs/file-max (mode 0), and the
// hard open-file limit for every user in /etc/security/limits.conf (mode 1).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> OpenFileNr(const HostFs& fs);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> OpenFileMax(const HostFs& fs);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> OpenFileHardLimit(
    const HostFs& fs);
// With a table, the threads are the sum of its processes' thread fields, so that a process
// that ended during the walk costs only itself. Without one, the task directories of fs's
// /proc are listed; no record and no error (nullopt) when /proc listed an entry with an empty
// name: the reading is not trusted, and there is nothing to report.
// The number of threads on the host as the kernel keeps it: the count after the slash in
// /proc/loadavg's fourth field ("1/729"), every task of every process, kernel threads included,
// the same set a listing of every /proc/<pid>/task gives on the host. Nothing when the field
// is missing or malformed.
std::optional<double> ParseKernelThreadCount(std::string_view loadavg);
// The kernel's count of tasks and the newest pid it handed out, the fourth field's count and the
// last field of /proc/loadavg ("... 1/729 4242"); nothing when either is missing or malformed.
struct TaskCursor {
  int64_t tasks = 0;
  int64_t last_pid = 0;
  bool operator==(const TaskCursor&) const = default;
};
std::optional<TaskCursor> ParseTaskCursor(std::string_view loadavg);
// ProcessPercentThread's record from that count and pid_max, without a walk of /proc; nothing
// when either cannot be read.
std::optional<Process> ProcessPercentFromKernel(const HostFs& fs);
std::expected<std::optional<Process>, std::string> ProcessPercentThread(
    const HostFs& fs, const ProcTable* table = nullptr);
// `ss` and `top` report on the machine they run on; they read no host root. The job ids of
// their runs are drawn from clock.
std::expected<SocketSummary, std::string> SocketStatSummary(core::Clock& clock);
std::expected<std::vector<TopUsage>, std::string> Top(core::Clock& clock);
std::string PostProcessName(const std::string& name, uint32_t pid);

// fs's kernel release parsed (failures logged as CheckKernelRelease logs them).
std::expected<KernelVersion, std::string> GenKernelVersion(const HostFs& fs);
// True when a /proc/diskstats line of field_count fields is what fs's kernel writes.
bool CheckKernelRelease(const HostFs& fs, int field_count);

// RE2 patterns searched anywhere in text. whitelist: true when one matches
// (false for an empty list); blacklist: true when none matches. A pattern
// that does not compile matches nothing and is logged once per pattern text.
bool CheckRegexpList(std::string_view text, std::span<const std::string> patterns, bool whitelist);

}  // namespace host
