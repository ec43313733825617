#include "core/task_group.h"

#include <pthread.h>

#include <utility>

#include "core/mutex.h"

namespace core {

void NameThisThread(std::string_view name) {
  char buf[16] = {};
  // The last byte stays zero, so a longer name is cut but still terminated.
  name.copy(buf, sizeof buf - 1);
  pthread_setname_np(pthread_self(), buf);
}

bool TaskGroup::Start(std::string name, std::function<void(std::stop_token)> body) {
  core::MutexLock lock(mu_);
  if (stopped_) return false;
  ++running_;
  tasks_.emplace_back([this, name = std::move(name), body = std::move(body)](std::stop_token stop) {
    NameThisThread(name);
    body(stop);
    core::MutexLock ended(mu_);
    --running_;
    ended_.notify_all();
  });
  return true;
}

bool TaskGroup::StopWithin(std::chrono::steady_clock::time_point deadline) {
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
    stop_.request_stop();
    for (auto& t : tasks_) t.request_stop();
    if (!ended_.wait_until(lock, deadline,
                           [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_ == 0; }))
      return false;
  }
  Stop();
  return true;
}

void TaskGroup::Stop() {
  std::vector<std::jthread> tasks;
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  stop_.request_stop();
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
}

}  // namespace core
