/*
 * Builds the agent's statistics as one JSON text made of named sections, and works out the process
 * figures that go into it. SetStatsRuntime reads the counters, fills a map of sections whose
 * values are already encoded JSON, and then writes that map out in one pass. The free functions
 * derive memory, start time and CPU use from SelfProc and hand back its error when a reading
 * fails; the matching key is then left out. Counters whose source is not set are reported as 0
 * instead.
 */
#include "api/stats.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "core/file.h"
#include "core/json.h"
#include "core/mutex.h"

namespace api {

namespace {

// The suffix goes on the keys inside a section; section names are written without it.
std::string Key(std::string_view dotted) {
  std::string k(dotted);
  k += kStatsKeySuffix;
  return k;
}

int64_t Load(const std::atomic<int64_t>* counter) {
  return counter == nullptr ? 0 : counter->load(std::memory_order_relaxed);
}

// One section: key -> already encoded JSON value. std::map keeps the keys in byte order.
using Section = std::map<std::string, std::string>;

// Turns numbers, strings and maps alike into JSON text, which lets values of different types share
// one Section.
template <typename T>
std::string Encode(const T& v) {
  std::string out;
  core::JsonWriter(out).Value(v);
  return out;
}

// Adds three keys for one connection pool. A callback that is not set gives an empty map, so the
// keys are present either way.
void AddPool(Section& s, std::string_view create_key, int64_t created, std::string_view nums_key,
             std::string_view info_key, const PoolView& pool) {
  s[Key(create_key)] = Encode(created);
  s[Key(nums_key)] = Encode(pool.conn_nums ? pool.conn_nums() : std::map<std::string, int>());
  s[Key(info_key)] =
      Encode(pool.conn_info ? pool.conn_info() : std::map<std::string, std::vector<std::string>>());
}

}  // namespace

// The first factor of 100 makes a percentage, the second keeps two decimals through the rounding:
// 1 s of CPU in 3 s gives 3333.33, rounded to 3333, then 33.33. A lifetime of zero or less, as
// when the wall clock was set back before the start, gives 0.
double CpuPercent(double cpu_seconds, double lifetime_seconds) {
  if (lifetime_seconds <= 0) return 0;
  return std::round(cpu_seconds / lifetime_seconds * 100 * 100) / 100;
}

std::string Rfc3339Local(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  const long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so that hours and minutes both come out positive: an offset of
  // -12600 s is 210 minutes and is written "-03:30".
  const long abs_min = (off < 0 ? -off : off) / 60;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  return out;
}

// Resident memory in whole MiB, rounded down: 5000 pages of 4096 bytes are 20480000 bytes and give
// 19. Multiplying before dividing keeps the page size from being lost in integer division.
std::expected<int64_t, std::string> GetMemUsage(const host::SelfProc& self) {
  auto statm = self.Statm();
  if (!statm) return std::unexpected(statm.error());
  return statm->resident_pages * host::PageSize() / (1024 * 1024);
}

// Start ticks count from boot, so they are turned into seconds and added to the boot time. Integer
// division drops the part of a second: boot at 1000 and 250 ticks at 100 per second give 1002.
std::expected<int64_t, std::string> GetCreateTime(const host::SelfProc& self) {
  auto stat = self.Stat();
  if (!stat) return std::unexpected(stat.error());
  auto boot = self.BootTime();
  if (!boot) return std::unexpected(boot.error());
  return *boot + stat->start_ticks / host::ClockTicks();
}

// An average over the process's whole lifetime, not its recent load. With boot at 1000, 5000 start
// ticks at 100 per second and now at 1100, the lifetime is 50 s; 150 ticks of use are 1.5 s, which
// gives 3.
std::expected<double, std::string> GetCpuPercent(const host::SelfProc& self,
                                                 std::chrono::system_clock::time_point now) {
  auto stat = self.Stat();
  if (!stat) return std::unexpected(stat.error());
  auto boot = self.BootTime();
  if (!boot) return std::unexpected(boot.error());
  const double hz = static_cast<double>(host::ClockTicks());
  const double started = static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / hz;
  // The agent's own time only: the reaped children's (every command and plugin run) is not the
  // agent's CPU use.
  const double cpu =
      static_cast<double>(stat->utime_ticks + stat->stime_ticks + stat->blkio_ticks) / hz;
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  return CpuPercent(cpu, now_s - started);
}

// mu_ is held for the whole build, so concurrent calls take turns and last_ receives one complete
// text. The pool and clock callbacks therefore run under the lock.
std::string AgentStats::SetStatsRuntime() {
  core::MutexLock lock(mu_);
  const upload::TransferStats* t = sources_.transfer;
  // Takes a pointer to member so that the null check on the source is made in one place, before
  // the counter's address is formed.
  auto tr = [t](std::atomic<int64_t> upload::TransferStats::*member) {
    return t == nullptr ? int64_t{0} : Load(&(t->*member));
  };
  const rpc::PoolStats* pools = sources_.pools;
  auto pl = [pools](std::atomic<int64_t> rpc::PoolStats::*member) {
    return pools == nullptr ? int64_t{0} : Load(&(pools->*member));
  };
  const collect::SchedulerCounters* b = sources_.builtin;
  const int64_t builtin_num = b == nullptr ? 0 : Load(&b->built_in_process_num);
  const control::PluginStats* p = sources_.plugins;
  const int64_t plugin_num = p == nullptr ? 0 : p->PluginProcessNum();

  std::map<std::string, Section> obj;

  // Indexing obj creates the section. The map sorts by name, so the order of the output does not
  // follow the order of the code here. References to sections stay valid while others are added,
  // because std::map does not move its elements.
  AddPool(obj["transferconninfo"], "telvar3.create.grpc.transfer.connections",
          pl(&rpc::PoolStats::transfer_create_grpc_connections),
          "telvar3.current.grpc.transfer.connections.num",
          "telvar3.current.grpc.transfer.connections.time", sources_.transfer_pool);
  AddPool(obj["hbsconninfo"], "telvar3.create.grpc.hbs.connections",
          pl(&rpc::PoolStats::hbs_create_grpc_connections),
          "telvar3.current.grpc.hbs.connections.num", "telvar3.current.grpc.hbs.connections.time",
          sources_.hbs_pool);

  Section& buildin = obj["buildin"];
  buildin[Key("telvar3.collect.build.in.data")] = Encode(builtin_num);
  buildin[Key("telvar3.collect.build.current.latency")] =
      Encode(b == nullptr ? 0 : Load(&b->built_in_current_latency));
  buildin[Key("telvar3.collect.build.max.latency")] =
      Encode(b == nullptr ? 0 : Load(&b->built_in_max_latency));

  Section& plugin = obj["plugin"];
  // Stands in for the three plugin maps when there is no plugin source, so their keys are still
  // written.
  const control::PluginStatMap none;
  plugin[Key("telvar3.collect.plugin.current.latency")] =
      Encode(p == nullptr ? none : p->GetCurrentLatencyMap());
  plugin[Key("telvar3.collect.plugin.max.latency")] =
      Encode(p == nullptr ? none : p->GetMaxLatencyMap());
  plugin[Key("telvar3.collect.plugin.failed.num")] =
      Encode(p == nullptr ? none : p->GetFailedNumMap());

  const int64_t success = tr(&upload::TransferStats::transfer_success_num);
  Section& data = obj["data"];
  data[Key("telvar3.collect.total.data")] = Encode(builtin_num + plugin_num);
  data[Key("telvar3.collect.success.data")] = Encode(success);
  // Derived rather than counted: the distance between collected and successful samples, without
  // its sign. 100 collected and 97 successful give 3, and so do 97 and 100. Unlike its neighbours
  // it is encoded from a double.
  data[Key("telvar3.collect.failed.data")] =
      Encode(std::fabs(static_cast<double>(builtin_num + plugin_num - success)));
  data[Key("telvar3.collect.plugin.data")] = Encode(plugin_num);
  data[Key("telvar3.retry.request")] = Encode(tr(&upload::TransferStats::transfer_retry_num));
  data[Key("telvar3.gray.retry.request")] =
      Encode(tr(&upload::TransferStats::transfer_gray_retry_num));
  data[Key("telvar3.fill.point.unmarshall.failed.nums")] =
      Encode(tr(&upload::TransferStats::unmarshal_failed_num));
  data[Key("telvar3.fill.point.space.removed.nums")] =
      Encode(tr(&upload::TransferStats::spool_space_removed_num));

  Section& third = obj["thirdpart"];
  third[Key("telvar3.thirdpart.success.data")] =
      Encode(tr(&upload::TransferStats::third_part_success_num));
  // This counter and its gray counterpart below are read directly by address, not through tr, as
  // they are not part of TransferStats.
  third[Key("telvar3.thirdpart.failed.req")] = Encode(Load(&third_part_failed_num));
  third[Key("telvar3.thirdpart.invalid.points")] =
      Encode(tr(&upload::TransferStats::third_part_invalid_points));
  third[Key("telvar3.thirdpart.transfer.current.latency")] =
      Encode(tr(&upload::TransferStats::third_part_current_latency));
  third[Key("telvar3.thirdpart.transfer.max.latency")] =
      Encode(tr(&upload::TransferStats::third_part_max_latency));
  third[Key("telvar3.thirdpart.gray.success.data")] =
      Encode(tr(&upload::TransferStats::third_part_gray_success_num));
  third[Key("telvar3.thirdpart.gray.transfer.current.latency")] =
      Encode(tr(&upload::TransferStats::third_part_gray_current_latency));
  third[Key("telvar3.thirdpart.gray.transfer.max.latency")] =
      Encode(tr(&upload::TransferStats::third_part_gray_max_latency));
  third[Key("telvar3.thirdpart.gray.failed.req")] = Encode(Load(&third_part_gray_failed_num));
  third[Key("telvar3.thirdpart.gray.invalid.points")] =
      Encode(tr(&upload::TransferStats::third_part_gray_invalid_points));

  Section& transfer = obj["transfer"];
  transfer[Key("telvar3.collect.transfer.current.latency")] =
      Encode(tr(&upload::TransferStats::transfer_current_latency));
  transfer[Key("telvar3.collect.transfer.max.latency")] =
      Encode(tr(&upload::TransferStats::transfer_max_latency));

  Section& proc = obj["proc"];
  proc[Key("telvar3.collect.LastUploadTime")] =
      Encode(b == nullptr ? 0 : Load(&b->last_upload_time));
  const host::SelfProc& self = sources_.self;
  if (auto mem = GetMemUsage(self)) proc[Key("telvar3.collect.memUsage(m)")] = Encode(*mem);
  // A clock given in the sources takes the place of the system clock, which makes the CPU figure
  // repeatable.
  const auto now = sources_.now ? sources_.now() : std::chrono::system_clock::now();
  if (auto cpu = GetCpuPercent(self, now)) proc[Key("telvar3.collect.cpuPercent")] = Encode(*cpu);
  // Reports at least 1: a failed reading or a smaller count leaves the default.
  int64_t threads = 1;
  if (auto st = self.Stat(); st && st->num_threads > 1) threads = st->num_threads;
  proc[Key("telvar3.collect.threads.num")] = Encode(threads);
  const metrics::SeriesCounters* g = sources_.gauge_series;
  proc[Key("telvar3.gauge.series.expired")] = Encode(g == nullptr ? 0 : Load(&g->expired));
  proc[Key("telvar3.gauge.series.dropped")] = Encode(g == nullptr ? 0 : Load(&g->dropped));
  // Needs both the process's stat and the boot time; if either cannot be read the key is absent,
  // not zero.
  if (auto start = GetCreateTime(self)) {
    proc[Key("telvar3.collect.startTime")] = Encode(Rfc3339Local(*start));
  }

  std::string out;
  core::JsonWriter w(out);
  w.Map(obj, [](core::JsonWriter& w, const Section& s) {
    // The values are JSON already, so they go out through Raw; encoding them again would turn
    // numbers and maps into quoted strings.
    w.Map(s, [](core::JsonWriter& w, const std::string& raw) { w.Raw(raw); });
  });
  last_ = out;
  return out;
}

}  // namespace api
