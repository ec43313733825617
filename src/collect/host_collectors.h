// The agent's host collectors and the state they keep between calls: the CPU,
// interface and disk histories, the kept-open /proc/stat and /proc/diskstats, the bounded statfs
// and the CPU and file-system gauge caches. The agent builds one and hands its
// collectors to the scheduler (BuildMappers) and its sampler steps to the
// background samplers (Samplers).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "collect/collector.h"
#include "collect/cpustat.h"
#include "collect/netio.h"
#include "collect/sys_metrics.h"
#include "core/clock.h"
#include "host/host_fs.h"
#include "host/kept_open_file.h"
#include "host/statfs_guard.h"
#include "metrics/exposition.h"

namespace collect {

// The families of the host collectors, one set for each collector that sets gauges.
struct HostGauges {
  explicit HostGauges(metrics::Registry& registry)
      : cpu(registry),
        mem(registry),
        load(registry),
        df(registry),
        net(registry),
        disk_io(registry) {}

  CpuGauges cpu;
  MemGauges mem;
  LoadGauges load;
  DfGauges df;
  NetGauges net;
  DiskIoGauges disk_io;
};

// Reads the host through fs, sets its gauges, registered into registry, reads its filters from
// config and its time from clock; fs, registry and clock are not owned and must outlive it.
// statfs is the call behind the bounded statfs (the real one unless a test
// fakes it). Every member is thread-safe: the collectors run on the group
// tasks while the sampler steps run on the sampler tasks.
class HostCollectors {
 public:
  HostCollectors(const host::HostFs& fs, metrics::Registry& registry, ConfigSource config,
                 core::Clock& clock, host::StatfsFn statfs = host::SystemStatfs);
  HostCollectors(const HostCollectors&) = delete;
  HostCollectors& operator=(const HostCollectors&) = delete;

  // ---- collectors (called by their groups; see BuildMappers) ----

  CollectorResult MemMetrics();
  CollectorResult LoadAvgMetrics();
  // The mounts that pass collector.fs_* of the current configuration.
  CollectorResult DfMetrics();
  CollectorResult OpenFileNum();
  // From the stored /proc/stat pair; empty before two readings exist.
  std::vector<sample::MetricValue> CpuMetrics();
  // No list when nothing was produced.
  CollectorResult NetMetrics();
  // With collector.disk_device_whitelist and _blacklist of the current
  // configuration; no list when nothing was produced.
  CollectorResult IOStatsMetrics();

  // ---- sampler steps (called by Samplers) ----

  // One reading of /proc/stat into the CPU history. A failed reading is
  // logged and returned; the stored pair stays.
  [[nodiscard]] std::expected<void, std::string> UpdateCpuStat();
  // One reading of the interfaces with collector.ifaceprefix, its monotonic stamp
  // stamp when given (the sampler's due time), else the time the record was finished.
  // A failed reading is logged and returned; the history stays.
  [[nodiscard]] std::expected<void, std::string> UpdateIfStats(
      std::optional<core::SteadyTime> stamp = std::nullopt);
  // One reading of /proc/diskstats, its monotonic stamp stamp when given (the sampler's due
  // time), else the clock's steady time taken before it. A failed reading is logged and
  // returned; the history stays. Cheap: one file read and one table update.
  [[nodiscard]] std::expected<void, std::string> UpdateDiskStats(
      std::optional<core::SteadyTime> stamp = std::nullopt);

  // ---- the state, for the history view and tests ----

  const CpuHistory& cpu_history() const { return cpu_; }
  const NetHistory& net_history() const { return nets_; }
  const DiskHistory& disk_history() const { return disks_; }
  host::StatfsGuard& statfs_guard() { return statfs_; }
  HostGauges& gauges() { return gauges_; }

 private:
  const host::HostFs& fs_;
  HostGauges gauges_;
  const ConfigSource config_;
  core::Clock& clock_;

  host::ProcStatFile proc_stat_;
  host::KeptOpenFile diskstats_;
  CpuHistory cpu_;
  NetHistory nets_;
  DiskHistory disks_;
  host::StatfsGuard statfs_;
  CpuGaugeCache cpu_gauges_;
  DfGaugeCache df_gauges_;
};

}  // namespace collect
