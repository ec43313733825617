// Host file roots and the interruptible sleeper every periodic task waits in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace core {

// Every read of /proc, /sys, /etc and /var goes through these, so tests and
// containers can point the agent at another tree (HOST_PROC, HOST_SYS,
// HOST_ETC, HOST_VAR; each defaults to the real directory).
// Example: HostEtc("ssh/sshd_config") -> "$HOST_ETC/ssh/sshd_config".
std::string HostProc(std::string_view rel);
std::string HostSys(std::string_view rel);
std::string HostEtc(std::string_view rel);
std::string HostVar(std::string_view rel);

// Sleeps for d or until stop is requested. Returns false when woken by a stop.
// All loops wait here rather than in a bare sleep so tests can join them.
template <typename Rep, typename Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace core
