// A map whose entries expire a fixed time after they were last stored.
#pragma once

#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace core {

// Entries live `ttl` after their last Set; an expired entry reads as absent at once and its
// memory is reclaimed by a sweep that runs inside Set or Get at most once per `sweep_every`.
// No thread of its own: callers pass the time, so tests drive it with any clock. Thread-safe.
template <typename K, typename V, typename Hash = std::hash<K>>
class ExpiringCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  ExpiringCache(Duration ttl, Duration sweep_every) : ttl_(ttl), sweep_every_(sweep_every) {}

  void Set(const K& key, V value, TimePoint now) {
    core::MutexLock lock(mu_);
    MaybeSweep(now);
    entries_.insert_or_assign(key, Entry{std::move(value), now + ttl_});
  }

  // The value when present and not expired; the expiry is not renewed.
  std::optional<V> Get(const K& key, TimePoint now) {
    core::MutexLock lock(mu_);
    MaybeSweep(now);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  bool Contains(const K& key, TimePoint now) { return Get(key, now).has_value(); }

  // Live entries, in no fixed order.
  std::vector<std::pair<K, V>> Items(TimePoint now) {
    core::MutexLock lock(mu_);
    MaybeSweep(now);
    std::vector<std::pair<K, V>> out;
    for (const auto& [k, e] : entries_) {
      if (e.expires > now) out.emplace_back(k, e.value);
    }
    return out;
  }

  // Entries held in memory, expired ones not yet swept included.
  size_t StoredCount() const {
    core::MutexLock lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    TimePoint expires;
  };

  void MaybeSweep(TimePoint now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!next_sweep_) {
      next_sweep_ = now + sweep_every_;
      return;
    }
    if (now < *next_sweep_) return;
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
    next_sweep_ = now + sweep_every_;
  }

  const Duration ttl_;
  const Duration sweep_every_;
  mutable core::Mutex mu_;  // guards entries_ and next_sweep_
  std::unordered_map<K, Entry, Hash> entries_ ABSL_GUARDED_BY(mu_);
  std::optional<TimePoint> next_sweep_ ABSL_GUARDED_BY(mu_);
};

}  // namespace core
