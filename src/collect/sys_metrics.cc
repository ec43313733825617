/*
 * Turns readings of the host into samples to send and, except for open files, into gauges. Each
 * collector function first checks its reading and, when that failed, logs it and returns nullopt
 * before it touches a gauge, so the gauges keep the values of the last good run. Memory, load and
 * open files give all their samples or none, while the file-system collector drops single mounts
 * and goes on with the rest. Between calls only the gauges and the DfGaugeCache carry state, and
 * the caller owns both.
 */
#include "collect/sys_metrics.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/mutex.h"

namespace collect {
namespace {

constexpr std::string_view kGauge = "gauge";

// A decimal floating-point number filling the whole text, or why it is not.
std::expected<double, std::string> ParseFloat(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Tested before the general failure so that a well-formed number too large for a double, such as
  // "1e999", gets its own message.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(core::Sprintf("parsing \"%s\": value out of range", text));
  }
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer must be checked too: "1024k" would otherwise pass as 1024.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::unexpected(core::Sprintf("parsing \"%s\": invalid syntax", text));
  }
  return v;
}

// The first field of a line, or "" (which does not parse) when it has none.
std::string_view FirstField(const std::vector<std::string>& fields) {
  // The view points into fields, so the vector must outlive its use.
  return fields.empty() ? std::string_view() : std::string_view(fields.front());
}

// 100 * part / whole to one decimal; 0 when whole is 0.
double Percent(uint64_t part, uint64_t whole) {
  // Covers a host without swap, where 0 / 0 would give NaN.
  if (whole == 0) return 0;
  // The product is formed in double, so a large part can't overflow 64 bits. Example: part 1 of
  // whole 3 gives 33.33..., reported as 33.3.
  return sample::RoundOneDecimal(100 * static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

// ---- memory ----

MemGauges::MemGauges(metrics::Registry& registry)
    : memory_used(registry, {"sys", "host", "memory_used", "node memory used"}, {},
                  metrics::Exposure::kLater),
      memory_free(registry, {"sys", "host", "memory_free", "node memory free"}, {},
                  metrics::Exposure::kLater),
      memory_used_percent(registry,
                          {"sys", "host", "memory_used_percent", "node memory used percent"}, {},
                          metrics::Exposure::kLater),
      memory_free_percent(registry,
                          {"sys", "host", "memory_free_percent", "node memory free percent"}, {},
                          metrics::Exposure::kLater) {}

void MemGauges::Expose() {
  // The four families are built with kLater, so one added to MemGauges in that way must be listed
  // here as well to reach the exposition.
  for (metrics::GaugeVec* g :
       {&memory_used, &memory_free, &memory_used_percent, &memory_free_percent}) {
    g->Expose();
  }
}

CollectorResult MemMetricsFrom(const std::expected<host::Mem, std::string>& mem,
                               MemGauges& gauges) {
  if (!mem) {
    core::ERROR("[funcs][MemMetrics] get memory info failed:", mem.error());
    return std::nullopt;
  }
  const host::Mem& m = *mem;
  // A mem_available of 0 is taken as not reported, and free, buffers and cached together stand in
  // for it. Example: free 1000, buffers 200 and cached 2800 give 4000 kB.
  const uint64_t free_kb =
      m.mem_available != 0 ? m.mem_available : m.mem_free + m.buffers + m.cached;
  // A meminfo without MemTotal (or with a free figure above it) would wrap
  // the unsigned difference to about 1.8e19 kB; such a host reports 0 used.
  const uint64_t used_kb = m.mem_total > free_kb ? m.mem_total - free_kb : 0;
  // Example: mem_total 16000 and free_kb 4000 give used_kb 12000, so 25.0 free and 75.0 used.
  const double free_percent = Percent(free_kb, m.mem_total);
  const double used_percent = Percent(used_kb, m.mem_total);
  // Both swap figures come from the reading as they are. With swap_total 0 both percentages are 0,
  // so they don't add up to 100 on such a host.
  const double swap_free_percent = Percent(m.swap_free, m.swap_total);
  const double swap_used_percent = Percent(m.swap_used, m.swap_total);

  // Set before Expose, so that the families don't enter the exposition without values on the first
  // run.
  gauges.memory_used.Set(static_cast<double>(used_kb));
  gauges.memory_free.Set(static_cast<double>(free_kb));
  gauges.memory_used_percent.Set(used_percent);
  gauges.memory_free_percent.Set(free_percent);
  gauges.Expose();  // the first call registers them; later calls do nothing

  return std::vector<sample::MetricValue>{
      sample::NewMetricValue("sys.host.memory.used", kGauge, {}, static_cast<double>(used_kb)),
      sample::NewMetricValue("sys.host.memory.free", kGauge, {}, static_cast<double>(free_kb)),
      sample::NewMetricValue("sys.host.memory.swap.used", kGauge, {},
                             static_cast<double>(m.swap_used)),
      sample::NewMetricValue("sys.host.memory.swap.free", kGauge, {},
                             static_cast<double>(m.swap_free)),
      sample::NewMetricValue("sys.host.memory.free.percent", kGauge, {}, free_percent),
      sample::NewMetricValue("sys.host.memory.used.percent", kGauge, {}, used_percent),
      sample::NewMetricValue("sys.host.memory.swap.free.percent", kGauge, {}, swap_free_percent),
      sample::NewMetricValue("sys.host.memory.swap.used.percent", kGauge, {}, swap_used_percent),
  };
}

// ---- load ----

LoadGauges::LoadGauges(metrics::Registry& registry)
    : loadavg1min(registry, {"sys", "host", "loadavg1min", "node load avg 1 min"}, {}),
      loadavg5min(registry, {"sys", "host", "loadavg5min", "node load avg 5 min"}, {}),
      loadavg15min(registry, {"sys", "host", "loadavg15min", "node load avg 15 min"}, {}) {}

CollectorResult LoadAvgMetricsFrom(const std::expected<host::Loadavg, std::string>& load,
                                   LoadGauges& gauges) {
  if (!load) {
    core::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.error());
    return std::nullopt;
  }
  // These families were registered by the constructor, so no Expose is needed here, unlike for
  // memory.
  gauges.loadavg1min.Set(load->avg_1min);
  gauges.loadavg5min.Set(load->avg_5min);
  gauges.loadavg15min.Set(load->avg_15min);
  return std::vector<sample::MetricValue>{
      sample::NewMetricValue("sys.host.loadavg1min", kGauge, {}, load->avg_1min),
      sample::NewMetricValue("sys.host.loadavg5min", kGauge, {}, load->avg_5min),
      sample::NewMetricValue("sys.host.loadavg15min", kGauge, {}, load->avg_15min),
  };
}

// ---- file systems ----

DfGauges::DfGauges(metrics::Registry& registry)
    : disk_df_free(registry, {"sys", "host", "disk_df_free", "node disk df free"},
                   {"device", "mount"}),
      disk_df_used(registry, {"sys", "host", "disk_df_used", "node disk df used"},
                   {"device", "mount"}),
      disk_df_free_percent(registry,
                           {"sys", "host", "disk_df_free_percent", "node disk df free percent"},
                           {"device", "mount"}),
      disk_df_used_percent(registry,
                           {"sys", "host", "disk_df_used_percent", "node disk df used percent"},
                           {"device", "mount"}),
      disk_inodes_free(registry, {"sys", "host", "disk_inodes_free", "node disk inodes free"},
                       {"device", "mount"}),
      disk_inodes_used(registry, {"sys", "host", "disk_inodes_used", "node disk inodes used"},
                       {"device", "mount"}),
      disk_inodes_free_percent(
          registry, {"sys", "host", "disk_inodes_free_percent", "node disk inodes free percent"},
          {"device", "mount"}),
      disk_inodes_used_percent(
          registry, {"sys", "host", "disk_inodes_used_percent", "node disk inodes used percent"},
          {"device", "mount"}) {}

namespace {

// The eight gauges of one mount, in the order the collector sets them.
std::array<metrics::Gauge*, 8> MountGauges(DfGauges& g, std::string_view device,
                                           std::string_view mount_point) {
  // The values must stand in the order the DfGauges constructor names the labels, device then
  // mount. Both are plain strings, so the compiler wouldn't notice a swap.
  const std::string_view labels[] = {device, mount_point};
  // Callers address this array by position: a change of order here must be repeated where
  // DfMetricsFrom sets g[0] to g[7].
  return {&g.disk_df_free.WithLabelValues(labels),
          &g.disk_df_used.WithLabelValues(labels),
          &g.disk_df_free_percent.WithLabelValues(labels),
          &g.disk_df_used_percent.WithLabelValues(labels),
          &g.disk_inodes_free.WithLabelValues(labels),
          &g.disk_inodes_used.WithLabelValues(labels),
          &g.disk_inodes_free_percent.WithLabelValues(labels),
          &g.disk_inodes_used_percent.WithLabelValues(labels)};
}

}  // namespace

std::array<metrics::Gauge*, 8> DfGaugeCache::Of(const std::string& device,
                                                const std::string& mount_point) {
  // Held over both the search and the insertion, so two threads asking for the same new mount
  // can't both miss and insert it.
  core::MutexLock lock(mu_);
  Key key{device, mount_point};
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  // The right side of an assignment is evaluated first, so the gauges are looked up before the map
  // gets its entry, and an exception there leaves no array of null pointers behind. Entries are
  // not removed, so the map grows with each new pair of device and mount point.
  return cache_[std::move(key)] = MountGauges(gauges_, device, mount_point);
}

CollectorResult DfMetricsFrom(const host::HostFs& fs,
                              const std::expected<host::MountList, std::string>& mounts,
                              host::StatfsGuard& guard, DfGaugeCache& gauges) {
  if (!mounts) {
    core::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.error());
    return std::nullopt;
  }
  // One hand-off to the statfs worker for the whole list, not one per mount.
  std::vector<std::string> mount_points;
  mount_points.reserve(mounts->size());
  // The samples name a mount point as the mounts file writes it; statfs needs its path.
  for (const host::MountEntry& e : *mounts) {
    mount_points.push_back(fs.Root(host::MountPath(e.mount_point)));
  }
  // The loop below pairs stats[i] with mount i, which relies on one result per path, in the order
  // given.
  const std::vector<std::expected<host::FsStat, std::string>> stats = guard.StatMany(mount_points);

  std::vector<sample::MetricValue> out;
  // Nine is the most one mount can add: five samples for space and the read-only flag, four for
  // inodes.
  out.reserve(mounts->size() * 9);
  for (size_t i = 0; i < mounts->size(); ++i) {
    const host::MountEntry& e = (*mounts)[i];
    const std::expected<host::FsStat, std::string>& st = stats[i];
    // A mount that fails loses only its own samples in this tick, and its gauges keep their
    // earlier values.
    if (!st) {
      core::ERROR("[funcs][DfMetrics] collect disk capacity failed:", st.error(), e.device,
                  e.mount_point);
      continue;
    }
    const host::DeviceUsage du = host::DeviceUsageFrom(e.device, e.mount_point, e.read_only, *st);
    if (du.blocks_all == 0) continue;  // proc, sysfs and the like

    const std::string tags = core::Sprintf("device=%s,mount=%s", e.device, e.mount_point);
    // Built once per mount and used for up to nine samples. Example: device=/dev/sda1,mount=/data.
    const sample::TagList tag_list{std::string_view(tags)};
    auto add = [&](std::string_view metric, double v) {
      out.push_back(sample::NewMetricValue(metric, kGauge, tag_list, v));
    };
    add("sys.host.disk.df.used", static_cast<double>(du.blocks_used));
    add("sys.host.disk.df.free", static_cast<double>(du.blocks_free));
    add("sys.host.disk.df.used.percent", du.blocks_used_percent);
    add("sys.host.disk.df.free.percent", du.blocks_free_percent);
    add("sys.host.disk.fs.ro", du.read_only);
    // This also jumps over the gauges below: such a mount sends its five samples but sets none of
    // its eight gauges, those for space included.
    if (du.inodes_all == 0) continue;  // tmpfs and others that report no inodes
    add("sys.host.disk.inodes.used", static_cast<double>(du.inodes_used));
    add("sys.host.disk.inodes.free", static_cast<double>(du.inodes_free));
    add("sys.host.disk.inodes.used.percent", du.inodes_used_percent);
    add("sys.host.disk.inodes.free.percent", du.inodes_free_percent);

    // The order is that of MountGauges, with free before used, while the samples above put used
    // first.
    const std::array<metrics::Gauge*, 8> g = gauges.Of(e.device, e.mount_point);
    g[0]->Set(static_cast<double>(du.blocks_free));
    g[1]->Set(static_cast<double>(du.blocks_used));
    g[2]->Set(du.blocks_free_percent);
    g[3]->Set(du.blocks_used_percent);
    g[4]->Set(static_cast<double>(du.inodes_free));
    g[5]->Set(static_cast<double>(du.inodes_used));
    g[6]->Set(du.inodes_free_percent);
    g[7]->Set(du.inodes_used_percent);
  }
  // Reached with an empty mount list, and also when each mount either failed or reported no
  // blocks.
  if (out.empty()) return std::nullopt;
  return out;
}

CollectorResult DfMetricsFrom(const host::HostFs& fs,
                              const std::expected<host::MountList, std::string>& mounts,
                              host::StatfsGuard& guard, DfGauges& gauges) {
  // Lives for this call only, so each mount's labels are looked up again next time. The gauges
  // belong to the DfGauges and keep their values.
  DfGaugeCache cache(gauges);
  return DfMetricsFrom(fs, mounts, guard, cache);
}

// ---- open files ----

CollectorResult OpenFileNumFrom(const host::HostFs& fs) {
  auto nr = host::OpenFileNr(fs);
  if (!nr) {
    core::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s", nr.error());
    return std::nullopt;
  }
  // The first field of file-nr is the number of allocated file handles. Example: "1216 0 65536"
  // gives 1216.
  auto used = ParseFloat(FirstField(*nr));
  if (!used) {
    core::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: %s", used.error());
    return std::nullopt;
  }

  auto max_fields = host::OpenFileMax(fs);
  if (!max_fields) {
    core::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s",
                 max_fields.error());
    return std::nullopt;
  }
  auto global = ParseFloat(FirstField(*max_fields));
  if (!global) {
    core::ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: %s", global.error());
    return std::nullopt;
  }

  // Starts at the system-wide maximum, so that without a hard limit the minimum below is simply
  // that maximum.
  double local = *global;
  auto limit = host::OpenFileHardLimit(fs);
  if (!limit) {
    // kLimitUnable is the one error that doesn't end the tick: local then keeps the global value.
    if (limit.error() != host::kLimitUnable) {
      core::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
                   limit.error());
      return std::nullopt;
    }
  } else {
    // Index 3 is the value column of a limits.conf line (domain, type, item, value), so the result
    // must hold at least four fields. A value that isn't a number ends the tick without samples.
    auto parsed = ParseFloat((*limit)[3]);
    if (!parsed) {
      core::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s", parsed.error());
      return std::nullopt;
    }
    local = *parsed;
  }

  // The lower limit takes effect first. Example: global 1000000 and local 65536 give max 65536,
  // and with 16384 handles in use the ratio is 0.25.
  const double max = std::min(*global, local);
  return std::vector<sample::MetricValue>{
      sample::NewMetricValue("sys.host.open.file.used", kGauge, {}, *used),
      sample::NewMetricValue("sys.host.open.file.used.percent", kGauge, {}, *used / max),
      sample::NewMetricValue("sys.host.open.file.max", kGauge, {}, max),
  };
}

}  // namespace collect
