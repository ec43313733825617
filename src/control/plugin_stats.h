// What the plugin sync task and the statistics readers need of the plugin runner: the registry
// operations and the per-plugin run statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "core/mutex.h"
#include "telvar3.pb.h"

namespace control {

// Items of one sync answer keyed by their whole ScriptMD5 text.
using MonitorItemMap = std::map<std::string, telvar3::MonitorItem>;

// The registry of running plugins. Called by the plugin sync task only.
class PluginControl {
 public:
  virtual ~PluginControl() = default;
  // Registers and starts the keys of `items` not yet registered; registered keys are untouched.
  virtual void AddNewPlugins(const MonitorItemMap& items) = 0;
  // Stops and removes every registered key that `items` lacks.
  virtual void DelNoUsePlugins(const MonitorItemMap& items) = 0;
  // Stops and removes every plugin.
  virtual void ClearAllPlugins() = 0;
};

// Per-plugin run statistics keyed by the item's whole ScriptName; entries are never removed.
using PluginStatMap = std::map<std::string, int64_t>;

// Thread-safe. Lock order: latency_mu_ before max_latency_mu_; failed_mu_ is never held with
// another.
class PluginStats {
 public:
  // Latency of one run in milliseconds; raises the maximum when larger.
  void UpdateLatency(const std::string& script_name, int64_t latency_ms) {
    core::WriterMutexLock latency(latency_mu_);
    core::WriterMutexLock max_latency(max_latency_mu_);
    latency_[script_name] = latency_ms;
    auto [it, inserted] = max_latency_.try_emplace(script_name, latency_ms);
    if (!inserted && it->second < latency_ms) it->second = latency_ms;
  }
  void CountFailure(const std::string& script_name) {
    core::WriterMutexLock lock(failed_mu_);
    ++failed_[script_name];
  }
  void AddProcessNum(int64_t n) { process_num_.fetch_add(n, std::memory_order_relaxed); }

  // Copies taken under the map's read lock.
  PluginStatMap GetCurrentLatencyMap() const {
    core::ReaderMutexLock lock(latency_mu_);
    return latency_;
  }
  PluginStatMap GetMaxLatencyMap() const {
    core::ReaderMutexLock lock(max_latency_mu_);
    return max_latency_;
  }
  PluginStatMap GetFailedNumMap() const {
    core::ReaderMutexLock lock(failed_mu_);
    return failed_;
  }
  // Numeric samples decoded from plugin output since start.
  int64_t PluginProcessNum() const { return process_num_.load(std::memory_order_relaxed); }

 private:
  mutable core::SharedMutex latency_mu_;  // guards latency_
  PluginStatMap latency_ ABSL_GUARDED_BY(latency_mu_);
  mutable core::SharedMutex max_latency_mu_;  // guards max_latency_
  PluginStatMap max_latency_ ABSL_GUARDED_BY(max_latency_mu_);
  mutable core::SharedMutex failed_mu_;  // guards failed_
  PluginStatMap failed_ ABSL_GUARDED_BY(failed_mu_);
  std::atomic<int64_t> process_num_{0};
};

}  // namespace control
