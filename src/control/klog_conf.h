// The kernel-log keyword rules fetched from the heartbeat server, kept for the kernel-log
// watcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "telvar3.pb.h"

namespace control {

// One keyword rule.
struct KlogConf {
  int64_t id = 0;
  std::string name;        // the pattern searched for in kernel messages
  std::string content;     // kept, not used
  std::string short_name;  // the label of the watcher's samples

  bool operator==(const KlogConf&) const = default;
};

using KlogConfList = std::vector<KlogConf>;

// `KlogConfCache`: the ordered rule list, replaced whole, plus the flag that the watcher waits
// for. Empty and not inited at start. Thread-safe.
class KlogConfCache {
 public:
  // Stores the answer's rules in its order, replacing the list whole, and returns how many it
  // stored. An answer without rules keeps the stored list, logs so and returns 0.
  size_t UpdateKlogConfCache(const telvar3::KernelLogConfResponse& resp);

  // The current list; never null. The list itself is never changed, so a reader may keep it as
  // long as it likes.
  std::shared_ptr<const KlogConfList> Rules() const;

  // `KlogConfInited`: true once a non-empty list was stored after the keyword-rule task began.
  bool KlogConfInited() const { return inited_.load(std::memory_order_acquire); }
  void SetKlogConfInited(bool v) {
    {
      core::MutexLock lock(inited_mu_);
      inited_.store(v, std::memory_order_release);
    }
    inited_cv_.notify_all();
  }
  // Waits until KlogConfInited is true; false when stop was requested first.
  bool WaitKlogConfInited(std::stop_token stop) const {
    core::MutexLock lock(inited_mu_);
    return inited_cv_.wait(lock, stop, [this] { return KlogConfInited(); });
  }

 private:
  mutable core::SharedMutex mu_;  // guards rules_ (the pointer, not the list it points to)
  std::shared_ptr<const KlogConfList> rules_ ABSL_GUARDED_BY(mu_) =
      std::make_shared<const KlogConfList>();
  std::atomic<bool> inited_{false};
  // Set under inited_mu_, so that a waiter cannot miss the notification.
  mutable core::Mutex inited_mu_;
  mutable std::condition_variable_any inited_cv_;
};

}  // namespace control
