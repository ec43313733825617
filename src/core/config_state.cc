/*
 * Holds the process-wide configuration as an atomically swapped pointer to a const snapshot.
 * Readers load it without the writer mutex; SetConfig and UpdateConfig take turns under it.
 */
#include <atomic>
#include <mutex>

#include "core/config.h"

namespace core {
namespace {

std::atomic<std::shared_ptr<const GlobalConfig>>& Current() {
  static std::atomic<std::shared_ptr<const GlobalConfig>> current{
      std::make_shared<const GlobalConfig>()};
  return current;
}

// Serialises copy-modify-swap writers so that no edit is lost.
std::mutex& WriterMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::shared_ptr<const GlobalConfig> Config() { return Current().load(std::memory_order_acquire); }

void SetConfig(std::shared_ptr<const GlobalConfig> cfg) {
  std::lock_guard lock(WriterMu());
  Current().store(std::move(cfg), std::memory_order_release);
}

void UpdateConfig(const std::function<void(GlobalConfig&)>& edit) {
  std::lock_guard lock(WriterMu());
  // The edit works on a private copy, so a snapshot that a reader already holds does not change.
  auto next = std::make_shared<GlobalConfig>(*Current().load(std::memory_order_acquire));
  edit(*next);
  Current().store(std::move(next), std::memory_order_release);
}

}  // namespace core
