#include "collect/sys_metrics.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "core/file.h"
#include "core/host.h"
#include "core/log.h"

namespace collect {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kGauge = "gauge";

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t at = line.find_first_not_of(kSpace);
  while (at != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, at);
    if (end == std::string_view::npos) end = line.size();
    out.emplace_back(line.substr(at, end - at));
    at = line.find_first_not_of(kSpace, end);
  }
  return out;
}

// A decimal floating-point number filling the whole text, or why it is not.
std::expected<double, std::string> ParseFloat(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(core::Sprintf("parsing \"%s\": value out of range", text));
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::unexpected(core::Sprintf("parsing \"%s\": invalid syntax", text));
  }
  return v;
}

// The first field of a line, or "" (which does not parse) when it has none.
std::string_view FirstField(const std::vector<std::string>& fields) {
  return fields.empty() ? std::string_view() : std::string_view(fields.front());
}

// 100 * part / whole to one decimal; 0 when whole is 0.
double Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return RoundOneDecimal(100 * static_cast<double>(part) / static_cast<double>(whole));
}

// The whole file through a small buffer: /proc/sys files are zeroed by the
// kernel for as much as a read asks for.
std::expected<std::string, std::string> ReadSmallFile(const std::string& path) {
  auto reader = core::BufReader::Open(path, 512);
  if (!reader) return std::unexpected(std::move(reader.error().text));
  std::string text;
  for (;;) {
    auto slice = reader->ReadSlice();
    if (!slice) {
      if (slice.error().eof) break;
      return std::unexpected(std::move(slice.error().text));
    }
    text.append(*slice);
  }
  return text;
}

}  // namespace

// ---- memory ----

CollectorResult MemMetricsFrom(const std::expected<Mem, std::string>& mem, HostGauges& gauges) {
  if (!mem) {
    core::ERROR("[funcs][MemMetrics] get memory info failed:", mem.error());
    return std::nullopt;
  }
  const Mem& m = *mem;
  const uint64_t free_kb = m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  // A meminfo without MemTotal (or with a free figure above it) would wrap
  // the unsigned difference to about 1.8e19 kB; such a host reports 0 used.
  const uint64_t used_kb = m.MemTotal > free_kb ? m.MemTotal - free_kb : 0;
  const double free_percent = Percent(free_kb, m.MemTotal);
  const double used_percent = Percent(used_kb, m.MemTotal);
  const double swap_free_percent = Percent(m.SwapFree, m.SwapTotal);
  const double swap_used_percent = Percent(m.SwapUsed, m.SwapTotal);

  gauges.memory_used.Set(static_cast<double>(used_kb));
  gauges.memory_free.Set(static_cast<double>(free_kb));
  gauges.memory_used_percent.Set(used_percent);
  gauges.memory_free_percent.Set(free_percent);
  gauges.RegisterMemoryGauges();  // once per HostGauges; later calls do nothing

  return std::vector<MetricValue>{
      NewMetricValue("sys.host.memory.used", kGauge, {}, static_cast<double>(used_kb)),
      NewMetricValue("sys.host.memory.free", kGauge, {}, static_cast<double>(free_kb)),
      NewMetricValue("sys.host.memory.swap.used", kGauge, {}, static_cast<double>(m.SwapUsed)),
      NewMetricValue("sys.host.memory.swap.free", kGauge, {}, static_cast<double>(m.SwapFree)),
      NewMetricValue("sys.host.memory.free.percent", kGauge, {}, free_percent),
      NewMetricValue("sys.host.memory.used.percent", kGauge, {}, used_percent),
      NewMetricValue("sys.host.memory.swap.free.percent", kGauge, {}, swap_free_percent),
      NewMetricValue("sys.host.memory.swap.used.percent", kGauge, {}, swap_used_percent),
  };
}

CollectorResult MemMetrics() { return MemMetricsFrom(MemInfo(), Gauges()); }

// ---- load ----

CollectorResult LoadAvgMetricsFrom(const std::expected<Loadavg, std::string>& load,
                                   HostGauges& gauges) {
  if (!load) {
    core::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.error());
    return std::nullopt;
  }
  gauges.loadavg1min.Set(load->Avg1min);
  gauges.loadavg5min.Set(load->Avg5min);
  gauges.loadavg15min.Set(load->Avg15min);
  return std::vector<MetricValue>{
      NewMetricValue("sys.host.loadavg1min", kGauge, {}, load->Avg1min),
      NewMetricValue("sys.host.loadavg5min", kGauge, {}, load->Avg5min),
      NewMetricValue("sys.host.loadavg15min", kGauge, {}, load->Avg15min),
  };
}

CollectorResult LoadAvgMetrics() { return LoadAvgMetricsFrom(LoadAvg(), Gauges()); }

// ---- file systems ----

CollectorResult DfMetricsFrom(const std::expected<MountList, std::string>& mounts,
                              StatfsGuard& guard, HostGauges& gauges) {
  if (!mounts) {
    core::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.error());
    return std::nullopt;
  }
  std::vector<MetricValue> out;
  for (const MountEntry& e : *mounts) {
    auto st = guard.Stat(e.mount_point);
    if (!st) {
      core::ERROR("[funcs][DfMetrics] collect disk capacity failed:", st.error(), e.device,
                  e.mount_point);
      continue;
    }
    const DeviceUsage du = DeviceUsageFrom(e.device, e.mount_point, e.read_only, *st);
    if (du.BlocksAll == 0) continue;  // proc, sysfs and the like

    const std::string tags = core::Sprintf("device=%s,mount=%s", e.device, e.mount_point);
    const TagList tag_list{std::string_view(tags)};
    auto add = [&](std::string_view metric, double v) {
      out.push_back(NewMetricValue(metric, kGauge, tag_list, v));
    };
    add("sys.host.disk.df.used", static_cast<double>(du.BlocksUsed));
    add("sys.host.disk.df.free", static_cast<double>(du.BlocksFree));
    add("sys.host.disk.df.used.percent", du.BlocksUsedPercent);
    add("sys.host.disk.df.free.percent", du.BlocksFreePercent);
    add("sys.host.disk.fs.ro", du.ReadOnly);
    if (du.InodesAll == 0) continue;  // tmpfs and others that report no inodes
    add("sys.host.disk.inodes.used", static_cast<double>(du.InodesUsed));
    add("sys.host.disk.inodes.free", static_cast<double>(du.InodesFree));
    add("sys.host.disk.inodes.used.percent", du.InodesUsedPercent);
    add("sys.host.disk.inodes.free.percent", du.InodesFreePercent);

    const std::string_view labels[] = {e.device, e.mount_point};
    gauges.disk_df_free.WithLabelValues(labels).Set(static_cast<double>(du.BlocksFree));
    gauges.disk_df_used.WithLabelValues(labels).Set(static_cast<double>(du.BlocksUsed));
    gauges.disk_df_free_percent.WithLabelValues(labels).Set(du.BlocksFreePercent);
    gauges.disk_df_used_percent.WithLabelValues(labels).Set(du.BlocksUsedPercent);
    gauges.disk_inodes_free.WithLabelValues(labels).Set(static_cast<double>(du.InodesFree));
    gauges.disk_inodes_used.WithLabelValues(labels).Set(static_cast<double>(du.InodesUsed));
    gauges.disk_inodes_free_percent.WithLabelValues(labels).Set(du.InodesFreePercent);
    gauges.disk_inodes_used_percent.WithLabelValues(labels).Set(du.InodesUsedPercent);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

StatfsGuard& DfStatfsGuard() {
  static auto* guard = new StatfsGuard();
  return *guard;
}

CollectorResult DfMetrics() { return DfMetricsFrom(ListMountPoint(), DfStatfsGuard(), Gauges()); }

// ---- open files ----

std::expected<std::vector<std::string>, std::string> ParseSysOpenFileStat(std::string_view text,
                                                                          int mode) {
  if (mode != 0 && mode != 1) return std::unexpected(std::string("bad mode"));
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::vector<std::string> fields = Fields(line);
    if (mode == 0) return fields;
    // Only a hard limit for every user counts; "#*" (commented) and named
    // users such as root do not.
    if (fields.size() == 4 && fields[0] == "*" && fields[1] == "hard" && fields[2] == "nofile") {
      return fields;
    }
  }
  if (mode == 0) return std::unexpected(std::string("bad mode"));
  return std::unexpected(std::string(LimitUnable));
}

std::expected<std::vector<std::string>, std::string> getSysOpenFileStat(const std::string& path,
                                                                        int mode) {
  auto text = ReadSmallFile(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return ParseSysOpenFileStat(*text, mode);
}

CollectorResult OpenFileNumFrom(const OpenFilePaths& paths) {
  auto nr = getSysOpenFileStat(paths.file_nr, 0);
  if (!nr) {
    core::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s", nr.error());
    return std::nullopt;
  }
  auto used = ParseFloat(FirstField(*nr));
  if (!used) {
    core::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: %s", used.error());
    return std::nullopt;
  }

  auto max_fields = getSysOpenFileStat(paths.file_max, 0);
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

  double local = *global;
  auto limit = getSysOpenFileStat(paths.limits_conf, 1);
  if (!limit) {
    if (limit.error() != LimitUnable) {
      core::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
                   limit.error());
      return std::nullopt;
    }
  } else {
    auto parsed = ParseFloat((*limit)[3]);
    if (!parsed) {
      core::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s", parsed.error());
      return std::nullopt;
    }
    local = *parsed;
  }

  const double max = std::min(*global, local);
  return std::vector<MetricValue>{
      NewMetricValue("sys.host.open.file.used", kGauge, {}, *used),
      NewMetricValue("sys.host.open.file.used.percent", kGauge, {}, *used / max),
      NewMetricValue("sys.host.open.file.max", kGauge, {}, max),
  };
}

CollectorResult OpenFileNum() {
  return OpenFileNumFrom({core::HostProc("sys/fs/file-nr"), core::HostProc("sys/fs/file-max"),
                          core::HostEtc("security/limits.conf")});
}

}  // namespace collect
