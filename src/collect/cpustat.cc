/*
 * Turns two successive readings of per-CPU tick counters into percentage shares, and those into
 * gauges and metric samples. Update stores a reading in slot 0 and moves the older one to slot 1,
 * so shares exist only after a second Update. Readers take the pair under the shared side of
 * ps_lock_, compute there, and log after letting it go. A zero-length window is not tested for up
 * front: the division gives a non-finite value, which Metrics filters out and Share passes on. The
 * gauge cache has its own lock, taken when the history's is not held.
 */
#include "collect/cpustat.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/mutex.h"
#include "sample/define.h"

namespace collect {
namespace {

// The counters a share is made of, for the warning about one that fell.
enum Field : uint32_t {
  // One bit per counter, so a single uint32_t can record several counters that fell in the same
  // window.
  kIdleField = 1u << 0,
  kIowaitField = 1u << 1,
  kIrqField = 1u << 2,
  kSoftIrqField = 1u << 3,
  kUserField = 1u << 4,
  kNiceField = 1u << 5,
  kSystemField = 1u << 6,
  kStealField = 1u << 7,
  kGuestField = 1u << 8,
};

struct FieldText {
  Field field;
  const char* warning;
};
// WarnFell logs only what is listed here; a Field without a row would fall silently.
constexpr FieldText kFellWarnings[] = {
    {kIdleField,
     "[funcs][cpuIdleUsage] procStatHistory[0].Cpu.Idle is less than procStatHistory[1].Cpu.Idle"},
    {kIowaitField,
     "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
     "procStatHistory[1].Cpu.Iowait"},
    {kIrqField,
     "[funcs][cpuIrq] procStatHistory[0].Cpu.Irq is less than procStatHistory[1].Cpu.Irq"},
    {kSoftIrqField,
     "[funcs][cpuSoftIrq] procStatHistory[0].Cpu.SoftIrq is less than "
     "procStatHistory[1].Cpu.SoftIrq"},
    {kUserField,
     "[funcs][cpuUser] procStatHistory[0].Cpu.User is less than procStatHistory[1].Cpu.User"},
    {kNiceField,
     "[funcs][cpuNice] procStatHistory[0].Cpu.Nice is less than procStatHistory[1].Cpu.Nice"},
    {kSystemField,
     "[funcs][cpuSystem] procStatHistory[0].Cpu.System is less than "
     "procStatHistory[1].Cpu.System"},
    {kStealField,
     "[funcs][cpuSteal] procStatHistory[0].Cpu.Steal is less than procStatHistory[1].Cpu.Steal"},
    {kGuestField,
     "[funcs][cpuGuest] procStatHistory[0].Cpu.Guest is less than procStatHistory[1].Cpu.Guest"},
};

// Takes a mask: Metrics passes everything that fell for a CPU, Share only the bit of the counter
// it was asked for.
void WarnFell(uint32_t fell) {
  for (const FieldText& f : kFellWarnings) {
    if (fell & f.field) core::WARN(f.warning);
  }
}

// Ticks a counter advanced between the readings. Some kernels let iowait (and,
// under some hypervisors, steal) step back; an unsigned difference would then
// be near 2^64 and the share absurd, so a counter that fell counts as 0.
double Delta(uint64_t newer, uint64_t older, Field field, uint32_t* fell) {
  // The bit is only ORed in, so the caller must start the mask at 0. From 100 to 130 gives 30;
  // from 100 to 90 gives 0 and sets the bit.
  if (newer < older) {
    *fell |= field;
    return 0;
  }
  return static_cast<double>(newer - older);
}

// Shares of the window from p (older) to n (newer), in percent of the ticks Total advanced.
// Nothing is clamped or checked here; callers must expect NaN or infinity when Total did not
// advance.
CpuShares ComputeShares(const host::CpuUsage& n, const host::CpuUsage& p, uint32_t* fell) {
  // A Total that fell leaves no window to measure: 0/0, and the CPU is skipped.
  const double total = n.total < p.total ? 0 : static_cast<double>(n.total - p.total);
  const double idle = Delta(n.idle, p.idle, kIdleField, fell);
  CpuShares s;
  // Usage is whatever was not idle, so iowait counts as use. With total up 200 and idle up 150,
  // usage is 25 and idle 75.
  s.usage = 100 * (total - idle) / total;
  s.idle = 100 * idle / total;
  s.iowait = 100 * Delta(n.iowait, p.iowait, kIowaitField, fell) / total;
  s.irq = 100 * Delta(n.irq, p.irq, kIrqField, fell) / total;
  s.softirq = 100 * Delta(n.soft_irq, p.soft_irq, kSoftIrqField, fell) / total;
  s.user = 100 * Delta(n.user, p.user, kUserField, fell) / total;
  s.nice = 100 * Delta(n.nice, p.nice, kNiceField, fell) / total;
  s.system = 100 * Delta(n.system, p.system, kSystemField, fell) / total;
  s.steal = 100 * Delta(n.steal, p.steal, kStealField, fell) / total;
  s.guest = 100 * Delta(n.guest, p.guest, kGuestField, fell) / total;
  return s;
}

// Infinity matters as well as NaN: if total stood still while idle advanced, idle divides to plus
// infinity and usage to minus infinity.
bool AllFinite(const CpuShares& s) {
  for (double v :
       {s.usage, s.idle, s.iowait, s.irq, s.softirq, s.user, s.nice, s.system, s.steal, s.guest}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// ---- CpuHistory ----

void CpuHistory::Update(host::ProcStat reading) {
  std::optional<host::ProcStat> dropped;  // freed after the lock is released
  core::WriterMutexLock lock(ps_lock_);
  // A CPU whose Total has not moved since the last reading would get a zero-length window. Its
  // previous pair is carried over instead, which takes two full slots.
  if (slots_[0] && slots_[1]) {
    for (auto& [name, entry] : reading.cpus) {
      auto s0 = slots_[0]->cpus.find(name);
      if (s0 == slots_[0]->cpus.end() || s0->second.total != entry.total) continue;
      auto s1 = slots_[1]->cpus.find(name);
      if (s1 == slots_[1]->cpus.end()) continue;
      // The shift below turns these two assignments into the old pair again. With totals 1000 in
      // slot 1, 1100 in slot 0 and 1100 just read, the slots end as 1000 and 1100, so the share
      // still covers 100 ticks.
      entry = s0->second;
      s0->second = s1->second;
    }
  }
  // Oldest first: each slot must be moved out before it is overwritten.
  dropped = std::move(slots_[1]);
  slots_[1] = std::move(slots_[0]);
  slots_[0] = std::move(reading);
  lock.unlock();
}

// True from the second Update on, since the first leaves slot 1 empty.
bool CpuHistory::Prepared() const {
  core::ReaderMutexLock lock(ps_lock_);
  return slots_[1].has_value();
}

// Copies of both readings, newest first, made under one hold so that they belong together.
std::array<std::optional<host::ProcStat>, 2> CpuHistory::Stats() const {
  core::ReaderMutexLock lock(ps_lock_);
  return {slots_[0], slots_[1]};
}

// The caller must hold ps_lock_. Empty when there is no pair yet or the CPU is missing from either
// reading.
std::optional<CpuShares> CpuHistory::SharesLocked(std::string_view cpu, uint32_t* fell) const {
  if (!slots_[0] || !slots_[1]) return std::nullopt;
  auto n = slots_[0]->cpus.find(cpu);
  auto p = slots_[1]->cpus.find(cpu);
  if (n == slots_[0]->cpus.end() || p == slots_[1]->cpus.end()) return std::nullopt;
  return ComputeShares(n->second, p->second, fell);
}

// NaN when the CPU has no pair. The mask is kept past the lock so that the warning is logged
// without holding up Update.
double CpuHistory::Share(CpuShare which, std::string_view cpu) const {
  uint32_t fell = 0;
  std::optional<CpuShares> s;
  {
    core::ReaderMutexLock lock(ps_lock_);
    s = SharesLocked(cpu, &fell);
  }
  if (!s) return std::nan("");
  auto warn = [&](Field f) { WarnFell(fell & f); };
  switch (which) {
    case CpuShare::kUsage:
      return s->usage;
    case CpuShare::kIdle:
      warn(kIdleField);
      return s->idle;
    case CpuShare::kIowait:
      warn(kIowaitField);
      return s->iowait;
    case CpuShare::kIrq:
      warn(kIrqField);
      return s->irq;
    case CpuShare::kSoftIrq:
      warn(kSoftIrqField);
      return s->softirq;
    case CpuShare::kUser:
      warn(kUserField);
      return s->user;
    case CpuShare::kNice:
      warn(kNiceField);
      return s->nice;
    case CpuShare::kSystem:
      warn(kSystemField);
      return s->system;
    case CpuShare::kSteal:
      warn(kStealField);
      return s->steal;
    case CpuShare::kGuest:
      warn(kGuestField);
      return s->guest;
  }
  return std::nan("");
}

// ---- CpuGauges ----

CpuGauges::CpuGauges(metrics::Registry& registry)
    : cpu_usage(registry, {"sys", "host", "cpu_usage", "node cpu usage"}, {"cpu"}),
      cpu_iowait(registry, {"sys", "host", "cpu_iowait", "node cpu iowait"}, {"cpu"}),
      cpu_irq(registry, {"sys", "host", "cpu_irq", "node cpu irq"}, {"cpu"}),
      cpu_softirq(registry, {"sys", "host", "cpu_softirq", "node cpu softirq"}, {"cpu"}),
      cpu_idle(registry, {"sys", "host", "cpu_idle", "node cpu idle"}, {"cpu"}),
      cpu_user(registry, {"sys", "host", "cpu_user", "node cpu user"}, {"cpu"}),
      cpu_nice(registry, {"sys", "host", "cpu_nice", "node cpu nice"}, {"cpu"}),
      cpu_system(registry, {"sys", "host", "cpu_system", "node cpu system"}, {"cpu"}),
      cpu_steal(registry, {"sys", "host", "cpu_steal", "node cpu steal"}, {"cpu"}),
      cpu_guest(registry, {"sys", "host", "cpu_guest", "node cpu guest"}, {"cpu"}) {}

// Looks the ten gauges up by label once per CPU name and keeps the pointers for later calls. The
// order of the array is a contract with the values in Metrics.
std::array<metrics::Gauge*, 10> CpuGaugeCache::Of(const std::string& cpu) {
  core::MutexLock lock(mu_);
  auto it = cache_.find(cpu);
  if (it != cache_.end()) return it->second;
  CpuGauges& g = gauges_;
  const std::string_view label = cpu;
  return cache_[cpu] = {
             &g.cpu_usage.WithLabelValues({label}), &g.cpu_iowait.WithLabelValues({label}),
             &g.cpu_irq.WithLabelValues({label}),   &g.cpu_softirq.WithLabelValues({label}),
             &g.cpu_idle.WithLabelValues({label}),  &g.cpu_user.WithLabelValues({label}),
             &g.cpu_nice.WithLabelValues({label}),  &g.cpu_system.WithLabelValues({label}),
             &g.cpu_steal.WithLabelValues({label}), &g.cpu_guest.WithLabelValues({label})};
}

std::vector<sample::MetricValue> CpuHistory::Metrics(CpuGauges& g) const {
  // This cache lasts for one call, so each call looks the gauges up again.
  CpuGaugeCache cache(g);
  return Metrics(cache);
}

std::vector<sample::MetricValue> CpuHistory::Metrics(CpuGaugeCache& gauges) const {
  struct Row {
    std::string name;
    CpuShares shares;
    uint64_t total = 0;
    uint32_t fell = 0;
  };
  std::vector<Row> rows;
  {
    // All CPUs from one pair under one shared hold: the sampler waits at most
    // this long, and the ten values of a CPU are consistent.
    core::ReaderMutexLock lock(ps_lock_);
    // Slot 1 is filled only from slot 0, so testing it covers both. Before the second reading the
    // list is empty, without even the softirq counts.
    if (!slots_[1]) return {};
    rows.reserve(slots_[0]->cpus.size());
    for (const auto& [name, n] : slots_[0]->cpus) {
      auto p = slots_[1]->cpus.find(name);
      if (p == slots_[1]->cpus.end()) continue;  // just came online: needs a second reading
      Row& r = rows.emplace_back();
      // The name is copied because rows are used after the lock is released, when Update may
      // replace the maps.
      r.name = name;
      r.total = n.total;
      r.shares = ComputeShares(n, p->second, &r.fell);
    }
  }

  std::vector<sample::MetricValue> out;
  out.reserve(rows.size() * 10 + 4);
  int64_t higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  for (const Row& r : rows) {
    WarnFell(r.fell);
    const CpuShares& s = r.shares;
    // A skipped CPU yields no samples, is left out of the softirq counts, and its gauges keep
    // their last values.
    if (!AllFinite(s)) {
      core::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", r.name, r.total);
      continue;
    }
    // The row named "cpu" is the total over the CPUs, not a CPU to count. The thresholds are
    // cumulative: softirq at 87 adds to higher50, higher70 and higher85 but not higher90.
    if (r.name != "cpu") {
      higher50 += s.softirq >= 50;
      higher70 += s.softirq >= 70;
      higher85 += s.softirq >= 85;
      higher90 += s.softirq >= 90;
    }
    const std::array<metrics::Gauge*, 10> gauge = gauges.Of(r.name);
    // Must follow the order of CpuGaugeCache::Of, which differs from the field order in
    // ComputeShares; a swap would publish one share under another's name.
    const double values[] = {s.usage, s.iowait, s.irq,    s.softirq, s.idle,
                             s.user,  s.nice,   s.system, s.steal,   s.guest};
    for (size_t i = 0; i < gauge.size(); ++i) gauge[i]->Set(values[i]);

    const std::string tag = "cpu=" + r.name;
    const sample::TagList tags{tag};
    const std::pair<const sample::define::Metric&, double> samples[] = {
        {sample::define::CpuUsage, s.usage}, {sample::define::CpuIoWait, s.iowait},
        {sample::define::CpuIrq, s.irq},     {sample::define::CpuSoftIrq, s.softirq},
        {sample::define::CpuIdle, s.idle},   {sample::define::CpuUser, s.user},
        {sample::define::CpuNice, s.nice},   {sample::define::CpuSystem, s.system},
        {sample::define::CpuSteal, s.steal}, {sample::define::CpuGuest, s.guest},
    };
    for (const auto& [metric, value] : samples) {
      out.push_back(sample::NewMetricValue(metric.name, "gauge", tags, value));
    }
  }
  // The four counts carry no cpu tag and are sent even when zero.
  out.push_back(
      sample::NewMetricValue(sample::define::CpuSoftIrqHigher50.name, "gauge", {}, higher50));
  out.push_back(
      sample::NewMetricValue(sample::define::CpuSoftIrqHigher70.name, "gauge", {}, higher70));
  out.push_back(
      sample::NewMetricValue(sample::define::CpuSoftIrqHigher85.name, "gauge", {}, higher85));
  out.push_back(
      sample::NewMetricValue(sample::define::CpuSoftIrqHigher90.name, "gauge", {}, higher90));
  return out;
}

}  // namespace collect
