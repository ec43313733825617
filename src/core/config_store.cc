/*
 * Publishes new snapshots by pointer swap; both writers take the same lock, so a Set cannot fall
 * between the load and the store of an Update.
 */
#include "core/config_store.h"

#include "core/mutex.h"

namespace core {

void ConfigStore::Set(std::shared_ptr<const GlobalConfig> cfg) {
  core::MutexLock lock(writer_mu_);
  current_.store(std::move(cfg), std::memory_order_release);
}

void ConfigStore::Update(const std::function<void(GlobalConfig&)>& edit) {
  core::MutexLock lock(writer_mu_);
  // The edit works on a copy, so readers still holding the old snapshot see no change.
  auto next = std::make_shared<GlobalConfig>(*current_.load(std::memory_order_acquire));
  edit(*next);
  current_.store(std::move(next), std::memory_order_release);
}

std::string ConfigStore::File() const {
  core::MutexLock lock(file_mu_);
  return file_;
}

}  // namespace core
