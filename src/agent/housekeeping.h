// The jobs that run every ten to thirty minutes (the pools' sweeps of addresses that left the
// name service, the log directory sweep) share one thread: a thread each would cost its stack
// and a wake-up for a few milliseconds of work an hour.
#pragma once

#include <chrono>
#include <functional>

#include "collect/tick_loop.h"
#include "core/clock.h"
#include "core/task_group.h"

namespace agent {

// Jobs run one after another on the "housekeeping" thread, each on its own grid of periods; a
// job that runs late (a slow disk under the log sweep) delays the others by as much and skips
// none of their runs. The clock must outlive it.
class Housekeeping {
 public:
  explicit Housekeeping(core::Clock& clock) : clock_(clock), loop_(clock) {}
  // Stop().
  ~Housekeeping() { Stop(); }
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // Before Start: job runs first_after from now, then every period.
  void Add(std::chrono::nanoseconds first_after, std::chrono::nanoseconds period,
           std::function<void()> job);
  // Starts the thread; once.
  void Start();
  // Ends the thread, interrupting its wait. Idempotent.
  void Stop() { tasks_.Stop(); }

 private:
  core::Clock& clock_;
  collect::TickLoop loop_;  // handed to the thread by Start
  core::TaskGroup tasks_;
};

}  // namespace agent
