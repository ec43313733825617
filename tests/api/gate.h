// Holds callers until opened, and lets a test wait until a number of them are held: for
// handlers that must be seen blocked while other requests are served.
#pragma once

#include <condition_variable>
#include <mutex>

namespace apitest {

class Gate {
 public:
  // Blocks until Open.
  void Pass() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --held_;
  }
  void WaitHeld(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

}  // namespace apitest
