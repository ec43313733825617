/*
 * Connects the host readers to the histories and gauges through two kinds of call. A sampler step
 * takes one reading and moves it into a history; the CPU, interface and disk collectors later work
 * from that history, while memory, load, mounts and open files are read during the call itself.
 * The two sides share the histories, each behind its own lock. A collector that works on
 * differences yields nothing until its sampler step has succeeded at least twice.
 */
#include "collect/host_collectors.h"

#include <chrono>
#include <memory>
#include <utility>

#include "core/log.h"
#include "host/host_readers.h"

namespace collect {

// Members initialise in the order the class declares them: gauges_ must stay declared before
// cpu_gauges_ and df_gauges_, which are built from its families.
HostCollectors::HostCollectors(const host::HostFs& fs, metrics::Registry& registry,
                               ConfigSource config, core::Clock& clock, host::StatfsFn statfs)
    : fs_(fs),
      gauges_(registry),
      config_(std::move(config)),
      clock_(clock),
      proc_stat_(fs),
      diskstats_(fs.Proc("diskstats")),
      statfs_(std::move(statfs)),
      cpu_gauges_(gauges_.cpu),
      df_gauges_(gauges_.df) {}

// ---- collectors ----

CollectorResult HostCollectors::MemMetrics() {
  return MemMetricsFrom(host::MemInfo(fs_), gauges_.mem);
}

CollectorResult HostCollectors::LoadAvgMetrics() {
  return LoadAvgMetricsFrom(host::LoadAvg(fs_), gauges_.load);
}

CollectorResult HostCollectors::DfMetrics() {
  const std::shared_ptr<const core::GlobalConfig> cfg = config_();
  return DfMetricsFrom(fs_, host::ListMountPoint(fs_, cfg->collector), statfs_, df_gauges_);
}

CollectorResult HostCollectors::OpenFileNum() { return OpenFileNumFrom(fs_); }

std::vector<sample::MetricValue> HostCollectors::CpuMetrics() { return cpu_.Metrics(cpu_gauges_); }

CollectorResult HostCollectors::NetMetrics() {
  std::vector<sample::MetricValue> samples = nets_.Metrics(gauges_.net);
  if (samples.empty()) return std::nullopt;
  return samples;
}

CollectorResult HostCollectors::IOStatsMetrics() {
  const std::shared_ptr<const core::GlobalConfig> cfg = config_();
  // Both lists come from one configuration snapshot and are passed as spans into it, so cfg must
  // stay alive until Metrics returns.
  std::vector<sample::MetricValue> samples = disks_.Metrics(
      gauges_.disk_io, cfg->collector.disk_device_whitelist, cfg->collector.disk_device_blacklist);
  if (samples.empty()) return std::nullopt;
  return samples;
}

// ---- sampler steps ----

std::expected<void, std::string> HostCollectors::UpdateCpuStat() {
  auto reading = proc_stat_.CurrentProcStat();
  if (!reading) return std::unexpected(std::move(reading.error()));
  cpu_.Update(std::move(*reading));
  return {};
}

std::expected<void, std::string> HostCollectors::UpdateIfStats(
    std::optional<core::SteadyTime> stamp) {
  const std::shared_ptr<const core::GlobalConfig> cfg = config_();
  auto reading = host::NetIfs(fs_, cfg->collector.ifaceprefix, clock_);
  if (!reading) {
    core::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", reading.error());
    return std::unexpected(std::move(reading.error()));
  }
  // NetTS cuts to whole seconds, so jitter distorts rates: records finished at 10.02 s and 14.99 s
  // give a window of 4, due times 10 and 15 give 5.
  if (stamp) {
    for (host::NetIf& r : *reading) r.ts = *stamp;
  }
  nets_.Update(std::move(*reading));
  return {};
}

std::expected<void, std::string> HostCollectors::UpdateDiskStats(
    std::optional<core::SteadyTime> stamp) {
  // Taken with the reading, like its wall-clock ts.
  const core::SteadyTime steady = stamp.value_or(clock_.SteadyNow());
  auto reading = host::ListDiskStats(fs_, clock_, diskstats_);
  if (!reading) {
    core::ERROR("[func][UpdateDiskStats] collect disk stats failed:", reading.error());
    return std::unexpected(std::move(reading.error()));
  }
  // A given stamp replaces the time of every record; without one, only records still holding the
  // default time are filled. DiskHistory::Metrics needs a full second: stamps 999 ms apart give no
  // samples.
  for (host::DiskStats& r : *reading) {
    if (stamp || r.steady_ts == core::SteadyTime{}) r.steady_ts = steady;
  }
  disks_.Update(std::move(*reading));
  return {};
}

}  // namespace collect
