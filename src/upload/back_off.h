// One route's back-off window. The sends over the route count its failed tries and its
// delivered batches; each evaluation opens or widens the window when tries failed and none
// delivered, closes it when some delivered, and leaves a window that still runs alone. While
// the window covers a send's time, the batch goes to the spool without tries.
#pragma once

#include <atomic>
#include <cstdint>

namespace upload {

// The window length that follows `current`: 0 -> 30 -> 60 -> 120 -> 300 -> 300.
int64_t NextSleepTime(int64_t current);

// A window in Unix seconds: from start for length seconds; none while either is 0.
struct BackOffWindow {
  int64_t start = 0;
  int64_t length = 0;

  bool Covers(int64_t now) const { return start > 0 && length > 0 && now - start < length; }
};

// Counts and window are read and counted from any thread; the caller serializes Evaluate and
// Set.
class BackOff {
 public:
  void Failed() { failed_.fetch_add(1); }
  void Succeeded() { succeeded_.fetch_add(1); }

  // Judges the counts since the last evaluation at now, then starts them again from 0.
  void Evaluate(int64_t now);

  int64_t failed() const { return failed_.load(); }
  int64_t succeeded() const { return succeeded_.load(); }
  BackOffWindow Window() const { return {start_.load(), length_.load()}; }

  // For tests that start inside a window.
  void Set(int64_t succeeded, int64_t failed, BackOffWindow window);

 private:
  std::atomic<int64_t> succeeded_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> start_{0};
  std::atomic<int64_t> length_{0};
};

}  // namespace upload
