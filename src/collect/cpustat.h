// CPU metrics: readings of /proc/stat, the two newest kept by a one-second
// sampler, and the collector that turns their difference into per-CPU shares.
//
// Road of a CPU sample: host::ProcStatFile::CurrentProcStat (read, host_readers.h) ->
// HostCollectors::UpdateCpuStat (sampler step, keeps the pair in a CpuHistory)
// -> HostCollectors::CpuMetrics (collector of the CPU group, host_collectors.h)
// -> stamped and queued by the scheduler (scheduler.h).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "host/host_fs.h"
#include "host/host_readers.h"
#include "metrics/gauges.h"
#include "sample/metric_value.h"

namespace collect {

// The ten percentages of one CPU over the stored pair, in collector order.
struct CpuShares {
  double usage = 0;
  double idle = 0;
  double iowait = 0;
  double irq = 0;
  double softirq = 0;
  double user = 0;
  double nice = 0;
  double system = 0;
  double steal = 0;
  double guest = 0;
};

// Which share; for CpuHistory::Share.
enum class CpuShare {
  kUsage,
  kIdle,
  kIowait,
  kIrq,
  kSoftIrq,
  kUser,
  kNice,
  kSystem,
  kSteal,
  kGuest
};

// The CPU collector's families, labelled by cpu; registered by the constructor.
struct CpuGauges {
  explicit CpuGauges(metrics::Registry& registry);

  metrics::GaugeVec cpu_usage, cpu_iowait, cpu_irq, cpu_softirq, cpu_idle, cpu_user, cpu_nice,
      cpu_system, cpu_steal, cpu_guest;
};

// The ten CPU gauges of each CPU, found by label once: the lookups cost more
// than the shares. Bound to one CpuGauges, whose children live as long as it
// does. Thread-safe.
class CpuGaugeCache {
 public:
  explicit CpuGaugeCache(CpuGauges& gauges) : gauges_(gauges) {}
  CpuGaugeCache(const CpuGaugeCache&) = delete;
  CpuGaugeCache& operator=(const CpuGaugeCache&) = delete;

  // usage, iowait, irq, softirq, idle, user, nice, system, steal, guest: the
  // order of the samples.
  std::array<metrics::Gauge*, 10> Of(const std::string& cpu);

 private:
  CpuGauges& gauges_;
  core::Mutex mu_;  // guards cache_
  std::map<std::string, std::array<metrics::Gauge*, 10>, std::less<>> cache_ ABSL_GUARDED_BY(mu_);
};

// The two newest readings of /proc/stat (slot 0 newest) under one
// reader-writer lock. Thread-safe. HostCollectors owns the agent's; tests
// build their own.
class CpuHistory {
 public:
  // One sampler step with a reading already taken: the carry-over rule, then
  // the shift. A CPU whose Total did not move since slot 0 keeps the pair
  // before, so its shares repeat instead of becoming 0/0.
  void Update(host::ProcStat reading);

  // True once two readings are stored.
  bool Prepared() const;

  // Copies of the stored readings, newest first; either may be absent.
  std::array<std::optional<host::ProcStat>, 2> Stats() const;

  // One share of one CPU (a percentage); NaN when its Total did not move, and
  // when the CPU is not in both readings. Takes the lock for itself.
  double Share(CpuShare which, std::string_view cpu) const;

  // The collector body: ten samples per CPU present in both readings, then the
  // four softirq threshold counts; sets the CPU gauges in `gauges`. Empty
  // before two readings exist. A CPU with a share that is not a finite number
  // is logged and left out.
  std::vector<sample::MetricValue> Metrics(CpuGaugeCache& gauges) const;
  // The same with lookups made afresh (a cache for this call only).
  std::vector<sample::MetricValue> Metrics(CpuGauges& gauges) const;

 private:
  std::optional<CpuShares> SharesLocked(std::string_view cpu, uint32_t* fell) const
      ABSL_SHARED_LOCKS_REQUIRED(ps_lock_);

  mutable core::SharedMutex ps_lock_;  // guards slots_, the stored readings
  // [0] newest. Empty at start; replaced, never cleared.
  std::optional<host::ProcStat> slots_[2] ABSL_GUARDED_BY(ps_lock_);
};

}  // namespace collect
