#include "core/clock.h"

#include <random>

#include "core/mutex.h"

namespace core {

bool RealClock::SleepUntil(std::stop_token stop, SteadyTime t) {
  core::Mutex mu;
  std::condition_variable_any cv;
  core::MutexLock lock(mu);
  cv.wait_until(lock, stop, t, [] { return false; });
  return !stop.stop_requested();
}

int64_t RealClock::RandInt(int64_t n) {
  static core::Mutex mu;  // guards gen
  static std::mt19937_64 gen;
  if (n < 1) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  core::MutexLock lock(mu);
  gen.seed(static_cast<uint64_t>(ns));
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace core
