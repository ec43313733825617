// Lets one line of each kind through per window and counts the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/mutex.h"

namespace core {

// For chatty sources (a library that logs every reconnect attempt): the first line of a kind in
// each window passes, later ones in the window are dropped and counted; the next line that passes
// reports how many of its kind were left out. The caller passes the time. Thread-safe.
class RepeatLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RepeatLimiter(std::chrono::steady_clock::duration window) : window_(window) {}

  // Nothing when the line is to be dropped; else the number of its kind dropped since the last
  // line that passed.
  std::optional<int64_t> Admit(std::string_view kind, TimePoint now) {
    core::MutexLock lock(mu_);
    auto [it, fresh] = kinds_.try_emplace(std::string(kind));
    State& st = it->second;
    if (!fresh && now < st.window_end) {
      ++st.dropped;
      return std::nullopt;
    }
    st.window_end = now + window_;
    const int64_t dropped = st.dropped;
    st.dropped = 0;
    return dropped;
  }

 private:
  struct State {
    TimePoint window_end;
    int64_t dropped = 0;
  };
  const std::chrono::steady_clock::duration window_;
  core::Mutex mu_;  // guards kinds_
  std::unordered_map<std::string, State> kinds_ ABSL_GUARDED_BY(mu_);
};

// Writes message to the agent log at level when limiter admits kind at now; the first line
// after dropped ones ends with "(N similar lines left out)". kind names the call site, so that
// lines differing only in the process or error they name count as repeats.
inline void LogLimited(RepeatLimiter& limiter, std::string_view kind, RepeatLimiter::TimePoint now,
                       Level level, std::string message) {
  if (!LogEnabled(level)) return;
  const std::optional<int64_t> dropped = limiter.Admit(kind, now);
  if (!dropped) return;
  if (*dropped > 0) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    message += fmt::format(" ({} similar lines left out)\n", *dropped);
  }
  LogWrite(level, std::move(message));
}

}  // namespace core
