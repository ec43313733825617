#include "api/stats.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "core/file.h"
#include "core/json.h"

namespace api {

namespace {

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

template <typename T>
std::string Encode(const T& v) {
  std::string out;
  core::JsonWriter(out).Value(v);
  return out;
}

void AddPool(Section& s, std::string_view create_key, int64_t created, std::string_view nums_key,
             std::string_view info_key, const PoolView& pool) {
  s[Key(create_key)] = Encode(created);
  s[Key(nums_key)] = Encode(pool.conn_nums ? pool.conn_nums() : std::map<std::string, int>());
  s[Key(info_key)] =
      Encode(pool.conn_info ? pool.conn_info() : std::map<std::string, std::vector<std::string>>());
}

int64_t TicksPerSecond() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? hz : 100;
}

std::expected<SelfStat, std::string> ReadSelfStat(const std::string& proc_root) {
  auto text = core::ToString(proc_root + "/self/stat");
  if (!text) return std::unexpected(text.error().text);
  return ParseSelfStat(*text);
}

std::expected<int64_t, std::string> BootTime(const std::string& proc_root) {
  auto text = core::ToString(proc_root + "/stat");
  if (!text) return std::unexpected(text.error().text);
  const size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::unexpected(std::string("no btime in /proc/stat"));
  int64_t btime = 0;
  const char* begin = text->data() + at + 7;
  if (std::from_chars(begin, text->data() + text->size(), btime).ec != std::errc()) {
    return std::unexpected(std::string("bad btime in /proc/stat"));
  }
  return btime;
}

}  // namespace

std::expected<SelfStat, std::string> ParseSelfStat(std::string_view text) {
  // The command name may hold blanks and parentheses; the fields start after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::unexpected(std::string("stat: no ')'"));
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  auto field = [&](size_t number, int64_t& out) {
    const size_t i = number - 3;
    if (i >= fields.size()) return false;
    const auto f = fields[i];
    return std::from_chars(f.data(), f.data() + f.size(), out).ec == std::errc();
  };
  SelfStat s;
  if (!field(14, s.utime_ticks) || !field(15, s.stime_ticks) || !field(16, s.cutime_ticks) ||
      !field(17, s.cstime_ticks) || !field(20, s.num_threads) || !field(22, s.start_ticks)) {
    return std::unexpected(std::string("stat: too few fields"));
  }
  if (!field(42, s.blkio_ticks)) s.blkio_ticks = 0;
  return s;
}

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
  const long abs_min = (off < 0 ? -off : off) / 60;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  return out;
}

std::expected<int64_t, std::string> GetMemUsage(const std::string& proc_root) {
  auto text = core::ToString(proc_root + "/self/statm");
  if (!text) return std::unexpected(text.error().text);
  int64_t size = 0, resident = 0;
  const char* p = text->data();
  const char* end = p + text->size();
  auto r = std::from_chars(p, end, size);
  if (r.ec != std::errc() || r.ptr == end) return std::unexpected(std::string("statm: bad"));
  r = std::from_chars(r.ptr + 1, end, resident);
  if (r.ec != std::errc()) return std::unexpected(std::string("statm: bad"));
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

std::expected<int64_t, std::string> GetCreateTime(const std::string& proc_root) {
  auto stat = ReadSelfStat(proc_root);
  if (!stat) return std::unexpected(stat.error());
  auto boot = BootTime(proc_root);
  if (!boot) return std::unexpected(boot.error());
  return *boot + stat->start_ticks / TicksPerSecond();
}

std::expected<double, std::string> GetCpuPercent(const std::string& proc_root,
                                                 std::chrono::system_clock::time_point now) {
  auto stat = ReadSelfStat(proc_root);
  if (!stat) return std::unexpected(stat.error());
  auto boot = BootTime(proc_root);
  if (!boot) return std::unexpected(boot.error());
  const double hz = static_cast<double>(TicksPerSecond());
  const double started = static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / hz;
  // The agent's own time only: the reaped children's (every command and plugin run) is not the
  // agent's CPU use.
  const double cpu =
      static_cast<double>(stat->utime_ticks + stat->stime_ticks + stat->blkio_ticks) / hz;
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  return CpuPercent(cpu, now_s - started);
}

std::string AgentStats::SetStatsRuntime() {
  std::lock_guard lock(mu_);
  const upload::TransferStats* t = sources_.transfer;
  auto tr = [t](std::atomic<int64_t> upload::TransferStats::*member) {
    return t == nullptr ? int64_t{0} : Load(&(t->*member));
  };
  const collect::SchedulerCounters* b = sources_.builtin;
  const int64_t builtin_num = b == nullptr ? 0 : Load(&b->built_in_process_num);
  const control::PluginStats* p = sources_.plugins;
  const int64_t plugin_num = p == nullptr ? 0 : p->PluginProcessNum();

  std::map<std::string, Section> obj;

  AddPool(obj["transferconninfo"], "telvar3.create.grpc.transfer.connections",
          tr(&upload::TransferStats::transfer_create_grpc_connections),
          "telvar3.current.grpc.transfer.connections.num",
          "telvar3.current.grpc.transfer.connections.time", sources_.transfer_pool);
  AddPool(obj["hbsconninfo"], "telvar3.create.grpc.hbs.connections",
          tr(&upload::TransferStats::hbs_create_grpc_connections),
          "telvar3.current.grpc.hbs.connections.num", "telvar3.current.grpc.hbs.connections.time",
          sources_.hbs_pool);

  Section& buildin = obj["buildin"];
  buildin[Key("telvar3.collect.build.in.data")] = Encode(builtin_num);
  buildin[Key("telvar3.collect.build.current.latency")] =
      Encode(b == nullptr ? 0 : Load(&b->built_in_current_latency));
  buildin[Key("telvar3.collect.build.max.latency")] =
      Encode(b == nullptr ? 0 : Load(&b->built_in_max_latency));

  Section& plugin = obj["plugin"];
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
  const std::string& root = sources_.proc_root;
  if (auto mem = GetMemUsage(root)) proc[Key("telvar3.collect.memUsage(m)")] = Encode(*mem);
  const auto now = sources_.now ? sources_.now() : std::chrono::system_clock::now();
  if (auto cpu = GetCpuPercent(root, now)) proc[Key("telvar3.collect.cpuPercent")] = Encode(*cpu);
  int64_t threads = 1;
  if (auto st = ReadSelfStat(root); st && st->num_threads > 1) threads = st->num_threads;
  proc[Key("telvar3.collect.threads.num")] = Encode(threads);
  const metrics::SeriesCounters* g = sources_.gauge_series;
  proc[Key("telvar3.gauge.series.expired")] = Encode(g == nullptr ? 0 : Load(&g->expired));
  proc[Key("telvar3.gauge.series.dropped")] = Encode(g == nullptr ? 0 : Load(&g->dropped));
  if (auto start = GetCreateTime(root)) {
    proc[Key("telvar3.collect.startTime")] = Encode(Rfc3339Local(*start));
  }

  std::string out;
  core::JsonWriter w(out);
  w.Map(obj, [](core::JsonWriter& w, const Section& s) {
    w.Map(s, [](core::JsonWriter& w, const std::string& raw) { w.Raw(raw); });
  });
  last_ = out;
  return out;
}

}  // namespace api
