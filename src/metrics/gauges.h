// The agent's exported gauges: the latest values of its main readings, served
// in the text exposition format. Collectors set them; only the exposition
// reads them.
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "metrics/exposition.h"

namespace metrics {

// One value. Set and Value are single relaxed atomic operations, safe from
// any thread.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double delta);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Full name namespace_subsystem_name (empty parts are left out) and help text.
struct GaugeOpts {
  std::string_view name_space;
  std::string_view subsystem;
  std::string_view name;
  std::string_view help;
};

// How many series the gauge families removed as stale and refused past their bound; read by
// the statistics.
struct SeriesCounters {
  std::atomic<int64_t> expired{0};
  std::atomic<int64_t> dropped{0};
};

// A gauge family. With label names its children are made on first use by
// their label values; without, it has one child, exposed from the start.
// Children live as long as the family or until Remove, so a returned Gauge& may be kept by
// callers that never remove. At most kMaxSeries children: past that, new label values get a
// gauge that is never exposed. Safe for concurrent use.
class GaugeVec final : public Collector {
 public:
  // Label values that change at every sync would otherwise grow the family, and the exposition,
  // without end.
  static constexpr size_t kMaxSeries = 10000;

  GaugeVec(const GaugeOpts& opts, std::initializer_list<std::string_view> label_names);
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  // One value per label name, in order. A call with the wrong number of
  // values is a programming error: it is logged and gets a child that is
  // never exposed.
  Gauge& WithLabelValues(std::span<const std::string_view> values);
  Gauge& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  // Removes the child of these label values; references to it must no longer be used. False
  // when there is none.
  bool Remove(std::span<const std::string_view> values);
  bool Remove(std::initializer_list<std::string_view> values) {
    return Remove(std::span<const std::string_view>(values.begin(), values.end()));
  }
  // Counts removed and refused series into counters, which must outlive the family.
  void CountInto(SeriesCounters& counters) { counters_ = &counters; }

  // The child of a family without labels (a plain store, no lookup).
  void Set(double v) { single_->Set(v); }
  double Value() const { return single_->Value(); }

  const std::string& name() const { return name_; }
  size_t label_count() const { return label_names_.size(); }

  std::string_view SortKey() const override { return name_; }
  void Write(std::string& out) const override;

 private:
  struct Child {
    Gauge gauge;
    std::string prefix;  // `name{label="value",...} `, rendered once
  };
  // Orders children by their label values, compared value by value, and finds
  // them by a span of views without building a key.
  struct LabelsLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };

  std::string name_;
  std::string header_;  // HELP and TYPE lines
  std::vector<std::string> label_names_;
  Gauge discard_;  // handed out for calls with a wrong label count
  // The only child when there are no labels; otherwise &discard_, so that a
  // misused Set on a labelled family is harmless and never exposed.
  Gauge* single_ = &discard_;
  SeriesCounters* counters_ = nullptr;

  mutable core::SharedMutex mu_;  // guards children_ (not the values inside)
  std::map<std::vector<std::string>, std::unique_ptr<Child>, LabelsLess> children_
      ABSL_GUARDED_BY(mu_);
};

// The fixed set of 40 gauges. Building it registers all but the four memory
// gauges, which the memory collector registers on its first run.
class HostGauges {
 public:
  explicit HostGauges(Registry& registry);
  HostGauges(const HostGauges&) = delete;
  HostGauges& operator=(const HostGauges&) = delete;

  // Registers the four memory gauges; later calls do nothing.
  void RegisterMemoryGauges();

  // Series removed and refused by all the families below.
  SeriesCounters series;

  // Labels: cpu.
  GaugeVec cpu_usage, cpu_iowait, cpu_irq, cpu_softirq, cpu_idle, cpu_user, cpu_nice, cpu_system,
      cpu_steal, cpu_guest;
  // No labels.
  GaugeVec memory_used, memory_free, memory_used_percent, memory_free_percent;
  // Labels: device.
  GaugeVec disk_io_read_requests, disk_io_write_requests, disk_io_util, disk_io_read_bytes,
      disk_io_write_bytes;
  // Labels: device, mount.
  GaugeVec disk_df_free, disk_df_used, disk_df_free_percent, disk_df_used_percent, disk_inodes_free,
      disk_inodes_used, disk_inodes_free_percent, disk_inodes_used_percent;
  // Labels: iface.
  GaugeVec net_in_bytes, net_out_bytes, net_in_percent, net_out_percent;
  // No labels.
  GaugeVec loadavg1min, loadavg5min, loadavg15min;
  // Labels: plugin.
  GaugeVec plugin_current_latency, plugin_max_latency, plugin_fail_num;
  // Labels: process, pid.
  GaugeVec process_alive;
  // Labels: connections.
  GaugeVec transfer_conn_create_nums, hbs_conn_create_nums;

 private:
  Registry& registry_;
  std::once_flag memory_once_;
};

}  // namespace metrics
