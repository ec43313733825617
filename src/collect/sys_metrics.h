// Collectors that need no history: memory and swap, load averages, space and
// inodes of the mounted file systems, and open file handles against the
// effective limit. Each reads the host afresh, sets its gauges and returns
// its samples; no list (nullopt) means the tick failed and was logged.
//
// Each collector is a thin wrapper over a *From function that takes the
// reading (or the paths, or the statfs guard) and the gauges to set, so the
// logic is tested on injected inputs.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/gauges.h"
#include "host/host_readers.h"
#include "collect/scheduler.h"
#include "host/statfs_guard.h"

namespace collect {

// ---- collectors (no arguments; called by their collector groups) ----

// Eight untagged samples: memory used and free, swap used and free (kB), then
// the free, used, swap free and swap used percentages. Registers the four
// memory gauges on its first successful run.
CollectorResult MemMetrics();
// "sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min".
CollectorResult LoadAvgMetrics();
// Space (and inodes when the file system has any) of every listed mount,
// tagged "device=D,mount=M"; no list when no mount gave a sample. Every
// statfs goes through DfStatfsGuard().
CollectorResult DfMetrics();
// Open file handles in use, used/max ratio (0..1) and the effective maximum.
CollectorResult OpenFileNum();

// ---- the same with injected inputs ----

CollectorResult MemMetricsFrom(const std::expected<host::Mem, std::string>& mem, metrics::HostGauges& gauges);
CollectorResult LoadAvgMetricsFrom(const std::expected<host::Loadavg, std::string>& load,
                                   metrics::HostGauges& gauges);
CollectorResult DfMetricsFrom(const std::expected<host::MountList, std::string>& mounts,
                              host::StatfsGuard& guard, metrics::HostGauges& gauges);

// The three files OpenFileNum reads (the host roots applied by OpenFileNum).
struct OpenFilePaths {
  std::string file_nr;      // /proc/sys/fs/file-nr
  std::string file_max;     // /proc/sys/fs/file-max
  std::string limits_conf;  // /etc/security/limits.conf
};
CollectorResult OpenFileNumFrom(const OpenFilePaths& paths);

// The statfs guard of the process-wide DfMetrics (real statfs, 5 s bound).
host::StatfsGuard& DfStatfsGuard();

// ---- open-file limits ----

// The error of getSysOpenFileStat mode 1 when no line sets a hard limit for
// every user; OpenFileNum then falls back to the global maximum.
inline constexpr std::string_view LimitUnable =
    "/etc/security/limits.conf is commented, limit unable";

// The fields of one line of the file at path (read whole; a read failure is
// returned). Mode 0: the first line ("bad mode" when the file has no line).
// Mode 1: the first line of exactly the four fields "*", "hard", "nofile" and
// a value (LimitUnable when there is none). Any other mode: "bad mode".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> getSysOpenFileStat(
    const std::string& path, int mode);
// The same on the file's text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> ParseSysOpenFileStat(
    std::string_view text, int mode);

}  // namespace collect
