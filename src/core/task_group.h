// A set of named long-running tasks that stop together.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace core {

// Names the calling thread for top -H, /proc/PID/task/*/comm and debuggers; cut to the 15
// characters the kernel keeps.
void NameThisThread(std::string_view name);

// Owns tasks started with Start; each runs body(stop) on its own named thread until its stop
// token fires. Stop() requests stop on all and joins them; the destructor calls it. Start after
// Stop starts nothing. Thread-safe.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False (and nothing started) once Stop has begun.
  bool Start(std::string name, std::function<void(std::stop_token)> body);
  // Requests stop on every task and joins them. Idempotent; must not be called from a task of
  // this group.
  void Stop();
  // Requests stop on every task and waits until each has returned or deadline has passed.
  // True (and the tasks joined) when all returned; false leaves the late ones running, joined
  // by Stop(). For a stop that must not wait on a task stuck in a call.
  bool StopWithin(std::chrono::steady_clock::time_point deadline);
  // Fires when Stop begins; for waits outside the tasks (a start pause).
  std::stop_token StopToken() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  core::Mutex mu_;  // guards tasks_, stopped_ and running_
  core::CondVar ended_;
  std::vector<std::jthread> tasks_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  size_t running_ ABSL_GUARDED_BY(mu_) = 0;  // bodies that have not returned yet
};

}  // namespace core
