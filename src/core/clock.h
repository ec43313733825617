// Time and chance as every component sees them: wall time for stamps and file names, monotonic
// time for periods and deadlines, interruptible waits, and random draws. The agent hands one
// Clock to every component; tests hand a fake that they advance by hand.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace core {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// The longest period or time-out taken from an outside value (the configuration, the heartbeat
// server): a year is "never" in practice and, in nanoseconds, far inside the clocks' range, so
// deadlines and tick sums made from it cannot overflow.
inline constexpr std::chrono::seconds kMaxWait{int64_t{365} * 24 * 3600};

// A setting in seconds as a duration: fallback when 0 or less, at most kMaxWait.
constexpr std::chrono::seconds SecondsOr(int64_t seconds, int64_t fallback) {
  return std::chrono::seconds(seconds <= 0 ? fallback : std::min(seconds, kMaxWait.count()));
}

// The first time due + k * period (k >= 1) after now, period at least 1 ms: a job that ran late
// keeps its rhythm and skips the runs it missed.
inline SteadyTime NextOnGrid(SteadyTime due, std::chrono::nanoseconds period, SteadyTime now) {
  const auto step = std::max<SteadyTime::duration>(
      std::chrono::duration_cast<SteadyTime::duration>(period), std::chrono::milliseconds(1));
  return now < due ? due + step : due + ((now - due) / step + 1) * step;
}

class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime WallNow() = 0;
  virtual SteadyTime SteadyNow() = 0;
  // Waits until t on the steady clock (returns at once when t has passed) or until stop is
  // requested. False when stopped.
  virtual bool SleepUntil(std::stop_token stop, SteadyTime t) = 0;
  // A whole number drawn uniformly from 0 to n-1; 0 when n < 1.
  virtual int64_t RandInt(int64_t n) = 0;

  // Unix seconds of WallNow().
  int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
  }
  // Waits for d or until stop; false when stopped.
  bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
    return SleepUntil(stop, SteadyNow() + std::chrono::duration_cast<SteadyTime::duration>(d));
  }
};

// The machine's clocks. RandInt reseeds a shared generator from the wall clock's nanoseconds on
// every draw, so that agents started together across a fleet do not act in step. Thread-safe.
class RealClock final : public Clock {
 public:
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::stop_token stop, SteadyTime t) override;
  int64_t RandInt(int64_t n) override;
};

}  // namespace core
