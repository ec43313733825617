// The agent's own counters in the exposition: what happened to the samples (collected, sent,
// spooled, resent, dropped), what waits (the queue, the spool of each route) and how each
// collector group's last tick went. Every family has its help text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/scheduler.h"
#include "control/plugin_stats.h"
#include "metrics/exposition.h"
#include "upload/stats.h"

namespace api {

struct SelfMetricsSources {
  const upload::TransferStats* transfer = nullptr;
  const collect::SchedulerCounters* builtin = nullptr;
  const control::PluginStats* plugins = nullptr;
  // Samples in the send queue and the current batch; none when empty.
  std::function<size_t()> queued;
  // The spool directories by route ("regular", "gray"), read at each exposition.
  std::function<std::vector<std::pair<std::string, std::string>>()> spool_dirs;
};

// The files directly in a spool directory and their sizes; 0 and 0 when it cannot be listed.
struct SpoolUsage {
  int64_t files = 0;
  int64_t bytes = 0;
};
SpoolUsage SpoolDirUsage(const std::string& dir);

// Registered in the agent's registry; the sources must outlive it. Thread-safe.
class SelfMetrics final : public metrics::Collector {
 public:
  explicit SelfMetrics(SelfMetricsSources sources) : sources_(std::move(sources)) {}
  std::string_view SortKey() const override { return "telvar3_agent_"; }
  void Write(std::string& out) const override;

 private:
  SelfMetricsSources sources_;
};

}  // namespace api
