// Host readers: the kernel's text interfaces (/proc, /sys, statfs) and the
// output of a few standard tools turned into plain records.
//
// Each reader reads its source afresh through the HostFs it is given
// (host/host_fs.h) and hands the text to a pure Parse* function, so the
// parsing is tested on inline texts and fixture trees without a live host.
// Readers that stamp their records take the time from the Clock they are
// given. Readers keep no state between calls and are safe to call from
// several tasks at once.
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

namespace host {

// From /proc/meminfo, in the file's unit (kB). A key the file lacks stays 0.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree
  uint64_t SwapFree = 0;
  bool operator==(const Mem&) const = default;
};

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
  bool operator==(const Loadavg&) const = default;
};

// One mounted file system. Sizes in bytes, percentages 0..100.
struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;
  uint64_t BlocksUsed = 0;
  uint64_t BlocksFree = 0;  // available to unprivileged users
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;  // 1 when mounted read-only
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
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  // Wall-clock time of the reading (whole-second comparisons use it).
  std::chrono::system_clock::time_point TS;
  // Monotonic time of the same reading; elapsed times for rates are taken from
  // it. A reader may leave it at the epoch: the disk sampler then stamps it.
  std::chrono::steady_clock::time_point SteadyTS;
  bool operator==(const DiskStats&) const = default;
};

// One /proc/net/dev line, counters in the file's column order.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;
  int64_t SpeedBits = 0;  // link speed in bits/s; 0 when unknown
  // Monotonic time at which the record was finished (rates divide by it).
  std::chrono::steady_clock::time_point TS;
  bool operator==(const NetIf&) const = default;
};

// One process line of `top`.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;
  double Mem = 0;
  double File = 0;  // line count of `ls -f /proc/PID/fd/` (descriptors + 2)
  bool operator==(const TopUsage&) const = default;
};

// Threads on the host and their share of pid_max.
struct Process {
  double Count = 0;
  double UsedPercent = 0;
};

struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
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

// TCP state name -> count; always holds "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double, std::less<>>;

// ---- pure parsers (no I/O, no clock) ----

// The filters and dedup of ListMountPoint applied to the text of /proc/mounts.
MountList ParseMounts(std::string_view text, const core::CollectorConfig& cfg);
// DeviceUsage arithmetic from one statfs answer.
DeviceUsage DeviceUsageFrom(std::string_view device, std::string_view mount_point,
                            std::string_view read_only, const FsStat& st);
// /proc/net/dev lines with the prefix filter; SpeedBits and TS left 0.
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

// The command that counts the descriptors of a process for Top; its output
// is one number, the descriptors plus 2 (`ls -f` lists "." and ".." too).
std::string TopFdCommand(std::string_view pid);

// What Top needs beyond top's own output; tests pass fakes.
struct TopTools {
  // Runs TopFdCommand(pid): its output, or the runner's error text.
  std::function<std::expected<std::string, std::string>(std::string_view pid)> count_fds;
  // The full name of a name that top cut ("+" at the end); PostProcessName.
  std::function<std::string(const std::string& name, uint32_t pid)> process_name;
};

// The records of `top -b` output: lines up to the "PID USER" header are
// ignored, then at most five process lines are examined (a line of fewer than
// 12 fields or top itself is not counted). Logs each line it gives up on.
std::vector<TopUsage> ParseTop(std::string_view top_output, const TopTools& tools);

// ---- readers ----

// The mounts of fs's /proc/mounts that pass the filters of cfg (ParseMounts).
std::expected<MountList, std::string> ListMountPoint(const HostFs& fs,
                                                     const core::CollectorConfig& cfg);
// statfs of the mount point; a failed call is returned.
std::expected<DeviceUsage, std::string> BuildDeviceUsage(const std::string& device,
                                                         const std::string& mount_point,
                                                         const std::string& read_only);
// /proc/net/dev with the prefix filter, each record with the link speed from
// /sys/class/net/<name>/speed and stamped (TS) with clock's steady time.
std::expected<std::vector<NetIf>, std::string> NetIfs(const HostFs& fs,
                                                      std::span<const std::string> prefixes,
                                                      core::Clock& clock);
// /proc/diskstats under fs's kernel release, every record stamped (TS) with
// clock's wall time taken before the read; SteadyTS is left at the epoch.
std::expected<std::vector<DiskStats>, std::string> ListDiskStats(const HostFs& fs,
                                                                 core::Clock& clock);
std::expected<Loadavg, std::string> LoadAvg(const HostFs& fs);
std::expected<Mem, std::string> MemInfo(const HostFs& fs);
// No record and no error (nullopt) when /proc listed an entry with an empty
// name: the reading is not trusted, and there is nothing to report.
std::expected<std::optional<Process>, std::string> ProcessPercentThread(const HostFs& fs);
// `ss` and `top` report on the machine they run on; they read no host root.
std::expected<SocketSummary, std::string> SocketStatSummary();
std::expected<std::vector<TopUsage>, std::string> Top();
std::string PostProcessName(const std::string& name, uint32_t pid);

// fs's kernel release parsed (failures logged as CheckKernelRelease logs them).
std::expected<KernelVersion, std::string> GenKernelVersion(const HostFs& fs);
// True when a /proc/diskstats line of field_count fields is what fs's kernel writes.
bool CheckKernelRelease(const HostFs& fs, int field_count);

// RE2 patterns searched anywhere in text. whitelist: true when one matches
// (false for an empty list); blacklist: true when none matches. A pattern
// that does not compile matches nothing and is logged once per pattern text.
bool CheckRegexpList(std::string_view text, std::span<const std::string> patterns,
                     bool whitelist);

}  // namespace host
