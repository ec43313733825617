// CPU metrics: readings of /proc/stat, the two newest kept by a one-second
// sampler, and the collector that turns their difference into per-CPU shares.
//
// Road of a CPU sample: CurrentProcStat (read) -> UpdateCpuStat (sampler,
// keeps the pair) -> CpuMetrics (collector of the CPU group in scheduler.h)
// -> stamped and queued by the scheduler.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/gauges.h"
#include "sample/metric_value.h"

namespace collect {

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

// Reads and parses $HOST_PROC/stat. Read failures are logged and returned;
// parse warnings are logged.
[[nodiscard]] std::expected<ProcStat, std::string> CurrentProcStat();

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

// `procStatHistory`: the two newest readings (slot 0 newest) under the
// reader-writer lock `psLock`. Thread-safe. One process-wide instance backs
// the free functions below; tests build their own.
class CpuHistory {
 public:
  // One sampler step with a reading already taken: the carry-over rule, then
  // the shift. A CPU whose Total did not move since slot 0 keeps the pair
  // before, so its shares repeat instead of becoming 0/0.
  void Update(ProcStat reading);

  // True once two readings are stored.
  bool Prepared() const;

  // Copies of the stored readings, newest first; either may be absent.
  std::array<std::optional<ProcStat>, 2> Stats() const;

  // One share of one CPU (a percentage); NaN when deltaTotal is 0, and when
  // the CPU is not in both readings. Takes the lock for itself.
  double Share(CpuShare which, std::string_view cpu) const;

  // The collector body: ten samples per CPU present in both readings, then the
  // four softirq threshold counts; sets the CPU gauges in `gauges`. Empty
  // before two readings exist. A CPU with a share that is not a finite number
  // is logged and left out.
  std::vector<sample::MetricValue> Metrics(metrics::HostGauges& gauges) const;

 private:
  // REQUIRES: ps_lock_ held (either mode).
  std::optional<CpuShares> SharesLocked(std::string_view cpu, uint32_t* fell) const;

  // The ten gauges of a CPU, found by label once: the lookups cost more than
  // the shares. REQUIRES: gauges_mu_ held.
  std::array<metrics::Gauge*, 10>& GaugesOf(metrics::HostGauges& g, const std::string& cpu) const;

  mutable std::shared_mutex ps_lock_;  // `psLock`: guards slots_
  // `procStatHistory`; [0] newest. Empty at start; replaced, never cleared.
  std::optional<ProcStat> slots_[2];

  mutable std::mutex gauges_mu_;  // guards the two fields below; never held with ps_lock_
  mutable const metrics::HostGauges* cached_for_ = nullptr;
  mutable std::map<std::string, std::array<metrics::Gauge*, 10>, std::less<>> gauge_cache_;
};

// The process-wide history the sampler fills and the collector reads.
CpuHistory& ProcStatHistory();

// One sampler step on the process-wide history: CurrentProcStat, then
// Update. A failed reading leaves the stored pair as it is.
[[nodiscard]] std::expected<void, std::string> UpdateCpuStat();

// Copies of the process-wide readings, newest first, for the history view.
std::array<std::optional<ProcStat>, 2> GetProcStats();

bool CpuPrepared();

// Shares of one CPU over the process-wide pair (percent).
double cpuUsage(std::string_view cpu);
double cpuIdleUsage(std::string_view cpu);
double cpuIowait(std::string_view cpu);
double cpuIrq(std::string_view cpu);
double cpuSoftIrq(std::string_view cpu);
double cpuUser(std::string_view cpu);
double cpuNice(std::string_view cpu);
double cpuSystem(std::string_view cpu);
double cpuSteal(std::string_view cpu);
double cpuGuest(std::string_view cpu);

// The collector of the CPU group: samples from the process-wide pair; sets
// the process-wide CPU gauges.
std::vector<sample::MetricValue> CpuMetrics();

}  // namespace collect
