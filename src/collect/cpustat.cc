#include "collect/cpustat.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "sample/define.h"

namespace collect {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Splits off the next blank-separated field of *rest; empty when none is left.
std::string_view NextField(std::string_view* rest) {
  size_t start = rest->find_first_not_of(kSpace);
  if (start == std::string_view::npos) {
    *rest = {};
    return {};
  }
  size_t end = rest->find_first_of(kSpace, start);
  if (end == std::string_view::npos) end = rest->size();
  std::string_view field = rest->substr(start, end - start);
  rest->remove_prefix(end);
  return field;
}

// An unsigned decimal number filling the whole field, or the reason it is not.
std::expected<uint64_t, std::string> ParseUint(std::string_view field) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(core::Sprintf("parsing \"%s\": value out of range", field));
  }
  if (ec != std::errc() || ptr != field.data() + field.size()) {
    return std::unexpected(core::Sprintf("parsing \"%s\": invalid syntax", field));
  }
  return v;
}

// `parseCpuFields`: the numbers after the name, counted from 1. A number that
// does not parse is left out of both its field and Total.
CpuUsage ParseCpuFields(std::string_view name, std::string_view rest,
                        std::vector<std::string>* warnings) {
  CpuUsage u;
  uint64_t* const stored[] = {&u.user, &u.nice,     &u.system, &u.idle, &u.iowait,
                              &u.irq,  &u.soft_irq, &u.steal,  &u.guest};
  int index = 0;
  for (std::string_view field = NextField(&rest); !field.empty(); field = NextField(&rest)) {
    ++index;
    auto v = ParseUint(field);
    if (!v) {
      if (warnings != nullptr) {
        warnings->push_back(
            core::Sprintf("[funcs][parseCpuFields] number %d of %s is not an unsigned integer: %s",
                          index, name, v.error()));
      }
      continue;
    }
    if (index != 9) u.total += *v;  // guest time is already inside user
    if (index <= 9) *stored[index - 1] = *v;
  }
  return u;
}

// The counters a share is made of, for the warning about one that fell.
enum Field : uint32_t {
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

void WarnFell(uint32_t fell) {
  for (const FieldText& f : kFellWarnings) {
    if (fell & f.field) core::WARN(f.warning);
  }
}

// Ticks a counter advanced between the readings. Some kernels let iowait (and,
// under some hypervisors, steal) step back; an unsigned difference would then
// be near 2^64 and the share absurd, so a counter that fell counts as 0.
double Delta(uint64_t newer, uint64_t older, Field field, uint32_t* fell) {
  if (newer < older) {
    *fell |= field;
    return 0;
  }
  return static_cast<double>(newer - older);
}

CpuShares ComputeShares(const CpuUsage& n, const CpuUsage& p, uint32_t* fell) {
  // A Total that fell leaves no window to measure: 0/0, and the CPU is skipped.
  const double total = n.total < p.total ? 0 : static_cast<double>(n.total - p.total);
  const double idle = Delta(n.idle, p.idle, kIdleField, fell);
  CpuShares s;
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

bool AllFinite(const CpuShares& s) {
  for (double v :
       {s.usage, s.idle, s.iowait, s.irq, s.softirq, s.user, s.nice, s.system, s.steal, s.guest}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

ProcStat ParseProcStat(std::string_view text, std::vector<std::string>* warnings) {
  ProcStat ps;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

    std::string_view rest = line;
    std::string_view name = NextField(&rest);
    // Only the first field decides; the long intr and softirq lines are never split.
    uint64_t* counter = nullptr;
    if (name.starts_with("cpu")) {
      if (rest.find_first_not_of(kSpace) == std::string_view::npos) continue;
      // A repeated name replaces the earlier entry.
      ps.cpus.insert_or_assign(std::string(name), ParseCpuFields(name, rest, warnings));
      continue;
    }
    if (name == "ctxt") {
      counter = &ps.ctxt;
    } else if (name == "processes") {
      counter = &ps.processes;
    } else if (name == "procs_running") {
      counter = &ps.procs_running;
    } else if (name == "procs_blocked") {
      counter = &ps.procs_blocked;
    } else {
      continue;
    }
    std::string_view value = NextField(&rest);
    if (value.empty()) continue;  // fewer than two fields
    *counter = ParseUint(value).value_or(0);
  }
  return ps;
}

// ---- ProcStatFile ----

ProcStatFile::ProcStatFile(const host::HostFs& fs) : file_(fs.Proc("stat")) {}

std::expected<ProcStat, std::string> ProcStatFile::CurrentProcStat() {
  std::vector<std::string> warnings;
  auto ps =
      file_.Read([&warnings](std::string_view text) { return ParseProcStat(text, &warnings); });
  if (!ps) {
    core::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", ps.error().text);
    return std::unexpected(std::move(ps.error().text));
  }
  for (std::string& w : warnings) core::WARN(w);
  return std::move(*ps);
}

// ---- CpuHistory ----

void CpuHistory::Update(ProcStat reading) {
  std::optional<ProcStat> dropped;  // freed after the lock is released
  std::unique_lock lock(ps_lock_);
  if (slots_[0] && slots_[1]) {
    for (auto& [name, entry] : reading.cpus) {
      auto s0 = slots_[0]->cpus.find(name);
      if (s0 == slots_[0]->cpus.end() || s0->second.total != entry.total) continue;
      auto s1 = slots_[1]->cpus.find(name);
      if (s1 == slots_[1]->cpus.end()) continue;
      entry = s0->second;
      s0->second = s1->second;
    }
  }
  dropped = std::move(slots_[1]);
  slots_[1] = std::move(slots_[0]);
  slots_[0] = std::move(reading);
  lock.unlock();
}

bool CpuHistory::Prepared() const {
  std::shared_lock lock(ps_lock_);
  return slots_[1].has_value();
}

std::array<std::optional<ProcStat>, 2> CpuHistory::Stats() const {
  std::shared_lock lock(ps_lock_);
  return {slots_[0], slots_[1]};
}

std::optional<CpuShares> CpuHistory::SharesLocked(std::string_view cpu, uint32_t* fell) const {
  if (!slots_[0] || !slots_[1]) return std::nullopt;
  auto n = slots_[0]->cpus.find(cpu);
  auto p = slots_[1]->cpus.find(cpu);
  if (n == slots_[0]->cpus.end() || p == slots_[1]->cpus.end()) return std::nullopt;
  return ComputeShares(n->second, p->second, fell);
}

double CpuHistory::Share(CpuShare which, std::string_view cpu) const {
  uint32_t fell = 0;
  std::optional<CpuShares> s;
  {
    std::shared_lock lock(ps_lock_);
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

// ---- CpuGaugeCache ----

std::array<metrics::Gauge*, 10> CpuGaugeCache::Of(const std::string& cpu) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(cpu);
  if (it != cache_.end()) return it->second;
  metrics::HostGauges& g = gauges_;
  const std::string_view label = cpu;
  return cache_[cpu] = {
             &g.cpu_usage.WithLabelValues({label}), &g.cpu_iowait.WithLabelValues({label}),
             &g.cpu_irq.WithLabelValues({label}),   &g.cpu_softirq.WithLabelValues({label}),
             &g.cpu_idle.WithLabelValues({label}),  &g.cpu_user.WithLabelValues({label}),
             &g.cpu_nice.WithLabelValues({label}),  &g.cpu_system.WithLabelValues({label}),
             &g.cpu_steal.WithLabelValues({label}), &g.cpu_guest.WithLabelValues({label})};
}

std::vector<sample::MetricValue> CpuHistory::Metrics(metrics::HostGauges& g) const {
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
    std::shared_lock lock(ps_lock_);
    if (!slots_[1]) return {};
    rows.reserve(slots_[0]->cpus.size());
    for (const auto& [name, n] : slots_[0]->cpus) {
      auto p = slots_[1]->cpus.find(name);
      if (p == slots_[1]->cpus.end()) continue;  // just came online: needs a second reading
      Row& r = rows.emplace_back();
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
    if (!AllFinite(s)) {
      core::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", r.name, r.total);
      continue;
    }
    if (r.name != "cpu") {
      higher50 += s.softirq >= 50;
      higher70 += s.softirq >= 70;
      higher85 += s.softirq >= 85;
      higher90 += s.softirq >= 90;
    }
    const std::array<metrics::Gauge*, 10> gauge = gauges.Of(r.name);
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
