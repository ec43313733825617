// Periodic jobs that share one thread. Every thread that wakes each second costs a
// wake-up and two context switches, which on a small host cost more than the short
// reads the jobs make; jobs whose due times coincide are run in one wake-up.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace collect {

// Jobs run one after another in the loop's thread, so a job must never wait on
// anything outside the process for long: one that may (a shell-out, a statfs)
// belongs in a task of its own.
class TickLoop {
 public:
  // Runs once when due (given the due time it runs for); returns its next due
  // time, or nothing to leave the loop.
  using Job = std::function<std::optional<core::SteadyTime>(std::stop_token, core::SteadyTime)>;

  // clock is not owned and must outlive the loop.
  explicit TickLoop(core::Clock& clock) : clock_(clock) {}

  // Before Run only.
  void Add(core::SteadyTime first_due, Job job) {
    jobs_.push_back(Entry{first_due, jobs_.size(), std::move(job)});
  }
  bool Empty() const { return jobs_.empty(); }

  // Until stop is requested or no job is left: waits for the earliest due time,
  // then runs every job due by the time it woke, earliest first (jobs due at the
  // same time in the order they were added), then after (when given), which
  // returns false to leave the loop. A stop in the middle of a pass leaves at once.
  void Run(std::stop_token stop, const std::function<bool(std::stop_token)>& after = {});

 private:
  struct Entry {
    core::SteadyTime due;
    size_t seq;
    Job job;
  };
  core::Clock& clock_;
  std::vector<Entry> jobs_;
};

}  // namespace collect
