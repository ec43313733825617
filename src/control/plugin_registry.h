// The running plugins: one scheduler task per registered item, keyed by the item's whole
// ScriptMD5 text, so a changed sum replaces the plugin.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "control/plugin_runner.h"
#include "control/plugin_stats.h"
#include "core/clock.h"
#include "telvar3.pb.h"

namespace control {

// Seconds between runs when the item gives 0 or less.
inline constexpr int64_t kDefaultPluginFrequency = 60;

// Runs one plugin every Frequency seconds on its own thread "plg-<Id>", after a start offset
// drawn uniformly from 0..Frequency-1 through the clock. Runs never overlap; of the ticks that
// fall due during a long run one waits and the rest are dropped. Stop is heard during the
// offset and between runs; a run in progress completes first.
class PluginScheduler {
 public:
  // Replaces a Frequency of 0 or less by 60 and one above core::kMaxWait by that in the kept
  // item. runner and clock must outlive the scheduler.
  PluginScheduler(telvar3::MonitorItem item, PluginRunner& runner, core::Clock& clock);
  // Stops and joins the task.
  ~PluginScheduler();
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  // Starts the task and returns. Once only.
  void Schedule();
  // Asks the task to end and returns at once.
  void Stop();
  // Waits for the task to end; Stop first, or this waits for ever.
  void Join();
  // True once the task has returned (or was never started), so Join will not block.
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  const telvar3::MonitorItem& plugin() const { return plugin_; }

 private:
  void Task(std::stop_token stop);

  telvar3::MonitorItem plugin_;
  PluginRunner& runner_;
  core::Clock& clock_;
  std::atomic<bool> finished_{true};
  std::jthread thread_;
};

// Not thread-safe: the plugin sync task is its only caller (tests aside). Schedulers that are
// removed are stopped at once and joined later without blocking the caller: finished ones at
// every operation, the rest by ClearAllPlugins and the destructor, so no plugin thread
// outlives the registry.
class PluginRegistry final : public PluginControl {
 public:
  // runner and clock must outlive the registry.
  PluginRegistry(PluginRunner& runner, core::Clock& clock);
  ~PluginRegistry() override;
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  void AddNewPlugins(const MonitorItemMap& items) override;
  void DelNoUsePlugins(const MonitorItemMap& items) override;
  // Stops every plugin and waits for their tasks, a run in progress included.
  void ClearAllPlugins() override;

  // The registered items, as kept (Frequency 0 replaced by 60).
  const MonitorItemMap& Plugins() const { return plugins_; }
  // The scheduler under key, or null.
  const PluginScheduler* SchedulerFor(const std::string& key) const;
  // Schedulers stopped but not yet joined.
  size_t Stopping() const { return stopping_.size(); }

 private:
  void DeletePlugin(const std::string& key);
  // Joins the stopped schedulers whose task has ended.
  void ReapFinished();

  PluginRunner& runner_;
  core::Clock& clock_;
  MonitorItemMap plugins_;
  std::map<std::string, std::unique_ptr<PluginScheduler>> schedulers_;
  std::vector<std::unique_ptr<PluginScheduler>> stopping_;
};

}  // namespace control
