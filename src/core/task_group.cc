/*
 * Runs named jthreads as one group; Stop marks the group stopped and takes the threads out under
 * the lock, then requests stop and joins without it, so a task calling Start meanwhile is refused
 * instead of deadlocking.
 */
#include "core/task_group.h"

#include <pthread.h>

#include <utility>

namespace core {

void NameThisThread(std::string_view name) {
  char buf[16] = {};
  // The last byte stays zero, so a longer name is cut but still terminated.
  name.copy(buf, sizeof buf - 1);
  pthread_setname_np(pthread_self(), buf);
}

bool TaskGroup::Start(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  tasks_.emplace_back([name = std::move(name), body = std::move(body)](std::stop_token stop) {
    NameThisThread(name);
    body(stop);
  });
  return true;
}

void TaskGroup::Stop() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  stop_.request_stop();
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
}

}  // namespace core
