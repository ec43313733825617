// A clock that tests move by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <stop_token>

#include "core/clock.h"

namespace support {

// Wall time starts at kWallStart Unix seconds plus wall_offset, steady time at the steady
// epoch; both move only by Advance (or, with auto_advance, by a sleep that jumps to its end).
// SleepUntil blocks until the time reaches its target or stop is requested, so a task's
// periods pass as fast as the test advances them. RandInt answers with rand(n) (0 unless set).
class FakeClock final : public core::Clock {
 public:
  static constexpr int64_t kWallStart = 1700000000;

  explicit FakeClock(bool auto_advance = false,
                     std::chrono::nanoseconds wall_offset = std::chrono::nanoseconds(0))
      : auto_advance_(auto_advance), wall_offset_(wall_offset) {}

  core::WallTime WallNow() override {
    std::lock_guard lock(mu_);
    return core::WallTime(std::chrono::seconds(kWallStart)) +
           std::chrono::duration_cast<core::WallTime::duration>(wall_offset_ +
                                                                (now_ - core::SteadyTime()));
  }
  core::SteadyTime SteadyNow() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(std::stop_token stop, core::SteadyTime t) override {
    std::unique_lock lock(mu_);
    ++sleepers_;
    ++sleeps_;
    const auto target = targets_.insert(t);
    if (auto_advance_ && t > now_) {
      now_ = t;
      cv_.notify_all();
    }
    cv_.wait(lock, stop, [&] { return now_ >= t; });
    targets_.erase(target);
    --sleepers_;
    return !stop.stop_requested();
  }
  int64_t RandInt(int64_t n) override {
    std::lock_guard lock(mu_);
    if (n < 1) return 0;
    return rand_ ? rand_(n) : 0;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<core::SteadyTime::duration>(d);
    cv_.notify_all();
  }
  // Sets the wall time to Unix seconds (plus nanos), keeping the steady time.
  void SetWall(int64_t unix_seconds, std::chrono::nanoseconds extra = {}) {
    std::lock_guard lock(mu_);
    wall_offset_ = std::chrono::seconds(unix_seconds - kWallStart) + extra -
                   std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - core::SteadyTime());
  }
  // Sets the wall time to t, keeping the steady time.
  void SetWallTime(core::WallTime t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    SetWall(secs.count(), since - secs);
  }
  void SetRand(std::function<int64_t(int64_t)> rand) {
    std::lock_guard lock(mu_);
    rand_ = std::move(rand);
  }
  // Threads blocked in SleepUntil right now; lets a test wait until a task has gone to sleep.
  int Sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_;
  }
  // Threads blocked in SleepUntil on a time still ahead. Unlike Sleepers, a thread whose time
  // an Advance reached no longer counts, even before it has woken: once this is back to the
  // number of tasks after an Advance, every task due has taken its turn and gone back to sleep.
  int Waiting() {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::distance(targets_.upper_bound(now_), targets_.end()));
  }
  // Calls of SleepUntil so far, finished or not: how often the tasks on this clock woke.
  int64_t Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Seconds of steady time since the clock began.
  double Elapsed() {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(now_ - core::SteadyTime()).count();
  }

 private:
  const bool auto_advance_;
  std::mutex mu_;  // State below is protected by mu_
  std::condition_variable_any cv_;
  core::SteadyTime now_{};
  std::chrono::nanoseconds wall_offset_;
  std::function<int64_t(int64_t)> rand_;
  int sleepers_ = 0;
  int64_t sleeps_ = 0;
  std::multiset<core::SteadyTime> targets_;  // the times the sleepers wait for
};

}  // namespace support
