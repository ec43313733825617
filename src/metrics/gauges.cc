#include "metrics/gauges.h"

#include "core/log.h"
#include "core/mutex.h"

namespace metrics {

void Gauge::Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }

namespace {

std::string FullName(const GaugeOpts& opts) {
  std::string name;
  for (std::string_view part : {opts.name_space, opts.subsystem, opts.name}) {
    if (part.empty()) continue;
    if (!name.empty()) name += '_';
    name += part;
  }
  return name;
}

}  // namespace

GaugeVec::GaugeVec(const GaugeOpts& opts, std::initializer_list<std::string_view> label_names)
    : name_(FullName(opts)), label_names_(label_names.begin(), label_names.end()) {
  expfmt::AppendHeader(header_, name_, opts.help, "gauge");
  if (label_names_.empty()) single_ = &WithLabelValues({});
}

Gauge& GaugeVec::WithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != label_names_.size()) {
    core::ERRORF("[metrics][WithLabelValues] %s takes %d label values, got %d\n", name_,
                 static_cast<int>(label_names_.size()), static_cast<int>(values.size()));
    return discard_;
  }
  {
    core::ReaderMutexLock lock(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return it->second->gauge;
  }
  core::WriterMutexLock lock(mu_);
  auto it = children_.find(values);
  if (it != children_.end()) return it->second->gauge;
  if (children_.size() >= kMaxSeries) {
    if (counters_ != nullptr) counters_->dropped.fetch_add(1, std::memory_order_relaxed);
    return discard_;
  }
  auto child = std::make_unique<Child>();
  child->prefix = name_;
  if (!values.empty()) {
    child->prefix += '{';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) child->prefix += ',';
      child->prefix += label_names_[i];
      child->prefix += "=\"";
      expfmt::AppendLabelValue(child->prefix, values[i]);
      child->prefix += '"';
    }
    child->prefix += '}';
  }
  child->prefix += ' ';
  Gauge& gauge = child->gauge;
  children_.emplace(std::vector<std::string>(values.begin(), values.end()), std::move(child));
  return gauge;
}

bool GaugeVec::Remove(std::span<const std::string_view> values) {
  core::WriterMutexLock lock(mu_);
  auto it = children_.find(values);
  if (it == children_.end()) return false;
  children_.erase(it);
  if (counters_ != nullptr) counters_->expired.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void GaugeVec::Write(std::string& out) const {
  core::ReaderMutexLock lock(mu_);
  // A labelled family that has no children yet is not shown at all.
  if (children_.empty()) return;
  out += header_;
  for (const auto& [labels, child] : children_) {
    out += child->prefix;
    expfmt::AppendValue(out, child->gauge.Value());
    out.push_back('\n');
  }
}

namespace {

constexpr std::string_view kSys = "sys";
constexpr std::string_view kHost = "host";

GaugeOpts Host(std::string_view name, std::string_view help) { return {kSys, kHost, name, help}; }

}  // namespace

HostGauges::HostGauges(Registry& registry)
    : cpu_usage(Host("cpu_usage", "node cpu usage"), {"cpu"}),
      cpu_iowait(Host("cpu_iowait", "node cpu iowait"), {"cpu"}),
      cpu_irq(Host("cpu_irq", "node cpu irq"), {"cpu"}),
      cpu_softirq(Host("cpu_softirq", "node cpu softirq"), {"cpu"}),
      cpu_idle(Host("cpu_idle", "node cpu idle"), {"cpu"}),
      cpu_user(Host("cpu_user", "node cpu user"), {"cpu"}),
      cpu_nice(Host("cpu_nice", "node cpu nice"), {"cpu"}),
      cpu_system(Host("cpu_system", "node cpu system"), {"cpu"}),
      cpu_steal(Host("cpu_steal", "node cpu steal"), {"cpu"}),
      cpu_guest(Host("cpu_guest", "node cpu guest"), {"cpu"}),
      memory_used(Host("memory_used", "node memory used"), {}),
      memory_free(Host("memory_free", "node memory free"), {}),
      memory_used_percent(Host("memory_used_percent", "node memory used percent"), {}),
      memory_free_percent(Host("memory_free_percent", "node memory free percent"), {}),
      disk_io_read_requests(Host("disk_io_read_requests", "node disk read iops"), {"device"}),
      disk_io_write_requests(Host("disk_io_write_requests", "node disk write iops"), {"device"}),
      disk_io_util(Host("disk_io_util", "node disk io util"), {"device"}),
      disk_io_read_bytes(Host("disk_io_read_bytes", "node disk io read bytes"), {"device"}),
      // The capital W is the exposed name that existing dashboards query.
      disk_io_write_bytes(Host("disk_io_Write_bytes", "node disk io write bytes"), {"device"}),
      disk_df_free(Host("disk_df_free", "node disk df free"), {"device", "mount"}),
      disk_df_used(Host("disk_df_used", "node disk df used"), {"device", "mount"}),
      disk_df_free_percent(Host("disk_df_free_percent", "node disk df free percent"),
                           {"device", "mount"}),
      disk_df_used_percent(Host("disk_df_used_percent", "node disk df used percent"),
                           {"device", "mount"}),
      disk_inodes_free(Host("disk_inodes_free", "node disk inodes free"), {"device", "mount"}),
      disk_inodes_used(Host("disk_inodes_used", "node disk inodes used"), {"device", "mount"}),
      disk_inodes_free_percent(Host("disk_inodes_free_percent", "node disk inodes free percent"),
                               {"device", "mount"}),
      disk_inodes_used_percent(Host("disk_inodes_used_percent", "node disk inodes used percent"),
                               {"device", "mount"}),
      net_in_bytes(Host("net_in_bytes", "node net in bytes"), {"iface"}),
      net_out_bytes(Host("net_out_bytes", "node net out bytes"), {"iface"}),
      net_in_percent(Host("net_in_percent", "node net in percent"), {"iface"}),
      net_out_percent(Host("net_out_percent", "node net out percent"), {"iface"}),
      loadavg1min(Host("loadavg1min", "node load avg 1 min"), {}),
      loadavg5min(Host("loadavg5min", "node load avg 5 min"), {}),
      loadavg15min(Host("loadavg15min", "node load avg 15 min"), {}),
      plugin_current_latency(Host("plugin_current_latency", "node plugin current latency"),
                             {"plugin"}),
      plugin_max_latency(Host("plugin_max_latency", "node plugin max latency"), {"plugin"}),
      plugin_fail_num(Host("plugin_fail_num", "node plugin fail number"), {"plugin"}),
      process_alive(Host("process_alive",
                         "1 while a watched process runs; 0 with an empty pid when none matched"),
                    {"process", "pid"}),
      transfer_conn_create_nums({"transfer", "connections", "create", "connections create nums"},
                                {"connections"}),
      hbs_conn_create_nums({"heartbeat", "connections", "create", "connections create nums"},
                           {"connections"}),
      registry_(registry) {
  for (GaugeVec* g : {&cpu_usage,
                      &cpu_iowait,
                      &cpu_irq,
                      &cpu_softirq,
                      &cpu_idle,
                      &cpu_user,
                      &cpu_nice,
                      &cpu_system,
                      &cpu_steal,
                      &cpu_guest,
                      &disk_io_read_requests,
                      &disk_io_write_requests,
                      &disk_io_util,
                      &disk_io_read_bytes,
                      &disk_io_write_bytes,
                      &disk_df_free,
                      &disk_df_used,
                      &disk_df_free_percent,
                      &disk_df_used_percent,
                      &disk_inodes_free,
                      &disk_inodes_used,
                      &disk_inodes_free_percent,
                      &disk_inodes_used_percent,
                      &net_in_bytes,
                      &net_out_bytes,
                      &net_in_percent,
                      &net_out_percent,
                      &loadavg1min,
                      &loadavg5min,
                      &loadavg15min,
                      &plugin_current_latency,
                      &plugin_max_latency,
                      &plugin_fail_num,
                      &process_alive,
                      &transfer_conn_create_nums,
                      &hbs_conn_create_nums}) {
    g->CountInto(series);
    registry_.Register(*g);
  }
}

void HostGauges::RegisterMemoryGauges() {
  std::call_once(memory_once_, [this] {
    for (const GaugeVec* g :
         {&memory_used, &memory_free, &memory_used_percent, &memory_free_percent}) {
      registry_.Register(*g);
    }
  });
}

}  // namespace metrics
