// The current configuration: an immutable snapshot that readers take without a lock, and the
// one writer lock under which the few fields written while the agent runs are changed.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/mutex.h"

namespace core {

// Readers keep the pointer Get() gave them for as long as they need a consistent view. The
// agent owns one store and hands it to every component that reads settings. Thread-safe.
class ConfigStore {
 public:
  ConfigStore() = default;
  explicit ConfigStore(GlobalConfig initial)
      : current_(std::make_shared<const GlobalConfig>(std::move(initial))) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Never null; an all-empty configuration before the first Set or Load.
  std::shared_ptr<const GlobalConfig> Get() const {
    return current_.load(std::memory_order_acquire);
  }
  // Makes cfg the current snapshot (one atomic pointer swap).
  void Set(std::shared_ptr<const GlobalConfig> cfg);
  // Copy-modify-swap under the writer lock, so that no concurrent edit is lost.
  void Update(const std::function<void(GlobalConfig&)>& edit);

  // Loads the JSON file at path and makes it the current snapshot. A failure changes nothing
  // and returns the console line that the caller writes before it ends the process with
  // status 1. With report on, a success line goes to the console. When the file gives no
  // address the current one is kept, so a reload does not blank the endpoint that an earlier
  // InitLocalIp found.
  [[nodiscard]] std::expected<void, std::string> Load(const std::string& path, bool report);
  // Makes a freshly read file the current snapshot in one swap under the writer lock; when the
  // file gives no address, the one a concurrent or earlier InitLocalIp stored is kept.
  void Replace(GlobalConfig cfg);
  // The path Load last read (kept for the reload route); empty before the first load.
  std::string File() const;

 private:
  std::atomic<std::shared_ptr<const GlobalConfig>> current_{std::make_shared<const GlobalConfig>()};
  core::Mutex writer_mu_;        // serialises Set and Update
  mutable core::Mutex file_mu_;  // guards file_
  std::string file_ ABSL_GUARDED_BY(file_mu_);
};

}  // namespace core
