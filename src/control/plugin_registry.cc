#include "control/plugin_registry.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/log.h"
#include "core/task_group.h"

namespace control {

PluginScheduler::PluginScheduler(telvar3::MonitorItem item, PluginRunner& runner,
                                 core::Clock& clock)
    : plugin_(std::move(item)), runner_(runner), clock_(clock) {
  // Capped so that the period and the tick sums of a huge Frequency stay in the clock's range;
  // the kept value is what the samples report as their frequency.
  plugin_.set_frequency(core::SecondsOr(plugin_.frequency(), kDefaultPluginFrequency).count());
}

PluginScheduler::~PluginScheduler() {
  Stop();
  Join();
}

void PluginScheduler::Schedule() {
  if (thread_.joinable()) return;
  // Cleared before the thread exists; done afterwards, it could overwrite the true set by a task
  // that ended quickly, and the scheduler would not be reaped.
  finished_.store(false, std::memory_order_release);
  thread_ = std::jthread([this](std::stop_token stop) {
    core::NameThisThread("plg-" + std::to_string(plugin_.id()));
    Task(stop);
    finished_.store(true, std::memory_order_release);
  });
}

void PluginScheduler::Stop() { thread_.request_stop(); }

void PluginScheduler::Join() {
  if (thread_.joinable()) thread_.join();
}

void PluginScheduler::Task(std::stop_token stop) {
  const std::chrono::seconds period(plugin_.frequency());
  const int64_t offset = clock_.RandInt(plugin_.frequency());
  core::INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", plugin_.scriptname(), offset);
  // The offset sleep hears the stop too, so a plugin removed early does not linger.
  if (!clock_.SleepFor(stop, std::chrono::seconds(offset))) return;

  core::SteadyTime next = clock_.SteadyNow() + period;
  while (clock_.SleepUntil(stop, next)) {
    runner_.PluginRun(plugin_);
    next += period;
    const core::SteadyTime now = clock_.SteadyNow();
    // With period 60, a run begun at 60 and ending at 250 has `next` at 120; adding two periods
    // gives 240, which is due at once, and then 300 follows.
    if (next <= now) {
      // Ticks passed during the run: the last of them is still due and runs at once, the
      // others are dropped, and the period keeps its phase.
      next += ((now - next) / period) * period;
    }
  }
}

PluginRegistry::PluginRegistry(PluginRunner& runner, core::Clock& clock)
    : runner_(runner), clock_(clock) {}

PluginRegistry::~PluginRegistry() { ClearAllPlugins(); }

void PluginRegistry::AddNewPlugins(const MonitorItemMap& items) {
  ReapFinished();
  for (const auto& [key, item] : items) {
    if (plugins_.contains(key)) continue;
    auto scheduler = std::make_unique<PluginScheduler>(item, runner_, clock_);
    // Copied from the scheduler, not from `item`, so the kept frequency is the corrected one.
    plugins_[key] = scheduler->plugin();
    scheduler->Schedule();
    schedulers_[key] = std::move(scheduler);
  }
}

void PluginRegistry::DelNoUsePlugins(const MonitorItemMap& items) {
  ReapFinished();
  // Keys are gathered first because DeletePlugin erases from the map being walked.
  std::vector<std::string> gone;
  for (const auto& [key, item] : plugins_) {
    if (!items.contains(key)) gone.push_back(key);
  }
  for (const std::string& key : gone) DeletePlugin(key);
}

void PluginRegistry::ClearAllPlugins() {
  std::vector<std::string> keys;
  for (const auto& [key, item] : plugins_) keys.push_back(key);
  // All are asked to stop before any is joined, so their last runs finish side by side rather than
  // in turn.
  for (const std::string& key : keys) DeletePlugin(key);
  for (auto& s : stopping_) s->Join();
  stopping_.clear();
}

const PluginScheduler* PluginRegistry::SchedulerFor(const std::string& key) const {
  auto it = schedulers_.find(key);
  return it == schedulers_.end() ? nullptr : it->second.get();
}

void PluginRegistry::DeletePlugin(const std::string& key) {
  if (auto it = schedulers_.find(key); it != schedulers_.end()) {
    it->second->Stop();
    stopping_.push_back(std::move(it->second));
    schedulers_.erase(it);
  }
  plugins_.erase(key);
}

void PluginRegistry::ReapFinished() {
  std::erase_if(stopping_, [](const std::unique_ptr<PluginScheduler>& s) {
    if (!s->Finished()) return false;
    s->Join();
    return true;
  });
}

}  // namespace control
