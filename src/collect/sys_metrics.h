// Collectors that need no history: memory and swap, load averages, space and
// inodes of the mounted file systems, and open file handles against the
// effective limit. Each reads the host afresh, sets its gauges and returns
// its samples; no list (nullopt) means the tick failed and was logged.
//
// The collectors themselves (HostCollectors::MemMetrics ..., host_collectors.h)
// are thin wrappers over the *From functions here, which take the reading (or
// the paths, or the statfs guard) and the gauges to set, so the logic is
// tested on injected inputs.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/collector.h"
#include "core/mutex.h"
#include "host/host_fs.h"
#include "host/host_readers.h"
#include "host/statfs_guard.h"
#include "metrics/gauges.h"

namespace collect {

// The memory collector's families, without labels. They join the exposition at the
// collector's first successful run (Expose), not at construction.
struct MemGauges {
  explicit MemGauges(metrics::Registry& registry);
  void Expose();

  metrics::GaugeVec memory_used, memory_free, memory_used_percent, memory_free_percent;
};

// The load collector's families, without labels; registered by the constructor.
struct LoadGauges {
  explicit LoadGauges(metrics::Registry& registry);

  metrics::GaugeVec loadavg1min, loadavg5min, loadavg15min;
};

// The file-system collector's families, labelled by device and mount; registered by the
// constructor.
struct DfGauges {
  explicit DfGauges(metrics::Registry& registry);

  metrics::GaugeVec disk_df_free, disk_df_used, disk_df_free_percent, disk_df_used_percent,
      disk_inodes_free, disk_inodes_used, disk_inodes_free_percent, disk_inodes_used_percent;
};

// Memory: eight untagged samples: memory used and free, swap used and free
// (kB), then the free, used, swap free and swap used percentages. Exposes
// the four memory gauges on its first successful run.
CollectorResult MemMetricsFrom(const std::expected<host::Mem, std::string>& mem, MemGauges& gauges);
// Load: "sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min".
CollectorResult LoadAvgMetricsFrom(const std::expected<host::Loadavg, std::string>& load,
                                   LoadGauges& gauges);

// The eight file-system gauges of each mount, found by label once: with tens
// of mounts the label lookups cost more than the values. Bound to one
// DfGauges, whose children live as long as it does. Thread-safe.
class DfGaugeCache {
 public:
  explicit DfGaugeCache(DfGauges& gauges) : gauges_(gauges) {}
  DfGaugeCache(const DfGaugeCache&) = delete;
  DfGaugeCache& operator=(const DfGaugeCache&) = delete;

  // free, used, free %, used %, inodes free, inodes used, inodes free %,
  // inodes used %: the order in which DfMetricsFrom sets them.
  std::array<metrics::Gauge*, 8> Of(const std::string& device, const std::string& mount_point);

 private:
  using Key = std::pair<std::string, std::string>;  // device, mount point

  DfGauges& gauges_;
  core::Mutex mu_;  // guards cache_
  std::map<Key, std::array<metrics::Gauge*, 8>, std::less<>> cache_ ABSL_GUARDED_BY(mu_);
};

// File systems: space (and inodes when the file system has any) of every
// listed mount, tagged "device=D,mount=M"; no list when no mount gave a
// sample. Every statfs goes through guard, in one batch, on the mount point
// under fs's root (fs.Root(M)); tags and gauges name M itself.
CollectorResult DfMetricsFrom(const host::HostFs& fs,
                              const std::expected<host::MountList, std::string>& mounts,
                              host::StatfsGuard& guard, DfGaugeCache& gauges);
// The same with lookups made afresh (a cache for this call only).
CollectorResult DfMetricsFrom(const host::HostFs& fs,
                              const std::expected<host::MountList, std::string>& mounts,
                              host::StatfsGuard& guard, DfGauges& gauges);

// Open files from fs's /proc/sys/fs/file-nr, file-max and /etc/security/limits.conf: handles in
// use, used/max ratio (0..1) and the effective maximum.
CollectorResult OpenFileNumFrom(const host::HostFs& fs);

}  // namespace collect
