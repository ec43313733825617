// A clock for tests of code that pauses often: pauses are recorded and return at once, random
// draws give their largest value, and the wall time is a counter the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/clock.h"

namespace support {

// WallNow is the test's counter of Unix seconds (it moves only when the test moves it);
// SteadyNow moves on by every pause, so tickers keep their rhythm. A pause of real_below or
// less really waits, so that task loops do not spin; longer ones really wait at most real_cap.
// The pause hook runs before the pause returns; a pause returns false when stop was requested.
// Thread-safe.
class ScriptedClock final : public core::Clock {
 public:
  explicit ScriptedClock(std::atomic<int64_t>& unix_now) : unix_now_(unix_now) {}

  core::WallTime WallNow() override {
    return core::WallTime(std::chrono::seconds(unix_now_.load()));
  }
  core::SteadyTime SteadyNow() override {
    return core::SteadyTime(std::chrono::nanoseconds(steady_ns_.load()));
  }
  bool SleepUntil(std::stop_token stop, core::SteadyTime t) override {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyNow());
    std::function<void(std::chrono::milliseconds)> hook;
    std::chrono::milliseconds real{0};
    {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
      hook = on_pause_;
      real = d <= real_below_ ? d : std::min(d, real_cap_);
    }
    if (hook) hook(d);
    if (real > std::chrono::milliseconds(0)) (void)core::RealClock().SleepFor(stop, real);
    if (d > std::chrono::milliseconds(0)) {
      steady_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }
    return !stop.stop_requested();
  }
  int64_t RandInt(int64_t n) override {
    std::lock_guard lock(mu_);
    rand_bounds_.push_back(n);
    return n < 1 ? 0 : n - 1;
  }

  // Every pause asked for so far, in order.
  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // The bound n of every random draw so far, in order.
  std::vector<int64_t> RandBounds() {
    std::lock_guard lock(mu_);
    return rand_bounds_;
  }
  void ClearRandBounds() {
    std::lock_guard lock(mu_);
    rand_bounds_.clear();
  }
  void SetRealBelow(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    real_below_ = d;
  }
  void SetRealCap(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    real_cap_ = d;
  }
  void SetOnPause(std::function<void(std::chrono::milliseconds)> hook) {
    std::lock_guard lock(mu_);
    on_pause_ = std::move(hook);
  }

 private:
  std::atomic<int64_t>& unix_now_;
  std::atomic<int64_t> steady_ns_{0};
  std::mutex mu_;  // State below is protected by mu_
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<int64_t> rand_bounds_;
  std::chrono::milliseconds real_below_{0};
  std::chrono::milliseconds real_cap_{0};
  std::function<void(std::chrono::milliseconds)> on_pause_;
};

}  // namespace support
