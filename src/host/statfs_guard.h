// A statfs with a bounded wait. A hung network mount blocks statfs in the
// kernel, and nothing can interrupt it; without a bound one such mount would
// stall the file-system group for good. The call therefore runs on a worker
// thread and the caller waits at most a fixed time for the answer. Other calls that a hung disk
// holds (the spool volume's walk) run on the same worker, each with its own bound.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "host/host_readers.h"

namespace host {

using StatfsFn = std::function<std::expected<FsStat, std::string>(const std::string& mount_point)>;

// statfs(2) of the mount point; EINTR is retried, any other failure returned
// as "statfs <mount point>: <reason>".
[[nodiscard]] std::expected<FsStat, std::string> SystemStatfs(const std::string& mount_point);

// Runs statfs calls on a worker thread and waits for each at most `wait`,
// counted from the moment the worker starts that call. A batch of mount points
// is handed to the worker in one go and stated in order, so a collection pays
// for one hand-off, not one per mount. A call that does not answer in time is
// left running on its thread (it cannot be cancelled), a fresh worker takes
// the rest of the batch, and that mount point is refused at once, without a
// new call, until the stuck call returns; so a hung mount holds one thread,
// never a growing pile of them. The thread of a stuck call owns the state it
// touches, so destroying the guard while a call is stuck is safe: the thread
// ends on its own when the call returns.
//
// Thread-safe; calls from several threads are served one at a time.
class StatfsGuard {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{5000};

  // How a bounded call ended without an answer.
  enum class Refusal {
    kTimedOut,  // no answer within its wait
    kSkipped,   // an earlier call under the same key has not returned
    kNoWorker,  // no thread could be made
  };
  struct CallError {
    Refusal why;
    std::string text;  // "<key>: no answer within <n> ms" and the like
  };

  explicit StatfsGuard(StatfsFn statfs = SystemStatfs,
                       std::chrono::nanoseconds wait = kDefaultWait);
  ~StatfsGuard();
  StatfsGuard(const StatfsGuard&) = delete;
  StatfsGuard& operator=(const StatfsGuard&) = delete;

  // The statfs answer for mount_point, or an error: the call's own, a
  // time-out ("statfs <mp>: no answer within <n> ms"), or a refusal while an
  // earlier call on the same mount point is stuck ("statfs <mp>: skipped, an
  // earlier call has not returned").
  [[nodiscard]] std::expected<FsStat, std::string> Stat(const std::string& mount_point);

  // Stat of every mount point, answers in the same order; one hand-off to
  // the worker for all of them. A stuck call costs the batch one wait; the
  // mount points after it are still stated, each with its own wait. A mount
  // point that appears twice after its first call got stuck is refused.
  [[nodiscard]] std::vector<std::expected<FsStat, std::string>> StatMany(
      const std::vector<std::string>& mount_points);

  // fn() on the worker, waited for at most `wait` from its start, as a statfs is: its answer, or
  // why not. A call under a key whose earlier call is stuck is refused at once, so a hung disk
  // holds one thread per key. key names the call in the errors and must not be a mount point
  // (the statfs calls' keys). fn runs on after a time-out, so it must own what it uses.
  template <class T>
  [[nodiscard]] std::expected<T, CallError> Call(const std::string& key,
                                                 std::chrono::nanoseconds wait,
                                                 std::function<T()> fn) {
    std::expected<T, CallError> out = std::unexpected(CallError{Refusal::kNoWorker, key});
    std::vector<Item> items;
    items.push_back(Item{key, key, wait,
                         [fn = std::move(fn), &out]() -> std::function<void()> {
                           return [&out, answer = fn()]() mutable { out = std::move(answer); };
                         },
                         [&out](CallError e) { out = std::unexpected(std::move(e)); }});
    RunItems(items);
    return out;
  }

  // True while a timed-out call on mount_point (or under a Call's key) has not returned.
  [[nodiscard]] bool Stuck(const std::string& mount_point) const;

  // Waits up to `timeout` for every stuck call to return and joins their
  // threads; true when none is left. For orderly shutdowns and tests.
  bool WaitStuck(std::chrono::nanoseconds timeout);

 private:
  using Result = std::expected<FsStat, std::string>;
  struct State;
  struct Slot;
  // One call of a batch. Its answer goes to the caller's frame, so only the worker of a batch
  // still being waited for may run the store that call returns.
  struct Item {
    std::string key;   // refused while a call under it is stuck
    std::string what;  // names the call in its errors: "statfs <mount point>"
    std::chrono::nanoseconds wait;
    // The blocking work, on the worker; returns the store of its answer. A copy of it runs on
    // after a time-out, so it holds no reference it would follow.
    std::function<std::function<void()>()> call;
    std::function<void(CallError)> fail;  // stores a refusal; on the caller's thread only
  };
  struct Abandoned {
    std::thread thread;
    std::shared_ptr<Slot> slot;
  };

  // The body of Stat and StatMany.
  std::vector<Result> StatSpan(std::span<const std::string> mount_points);
  // Runs items in order on the worker, each answered or failed.
  void RunItems(std::vector<Item>& items);
  // Hands todo_ to the worker and waits; what a timed-out call leaves over
  // is put back into todo_. A worker must be running.
  void RunBatch() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // Starts the worker that serves the next calls; fails when no thread can
  // be made.
  std::expected<void, std::string> StartWorker() ABSL_EXCLUSIVE_LOCKS_REQUIRED(call_mu_);
  // Joins the threads of stuck calls that have returned.
  void Reap();

  const std::shared_ptr<State> state_;
  const std::chrono::nanoseconds wait_;  // of each statfs

  core::Mutex call_mu_;  // one call at a time; guards the fields below
  std::thread worker_ ABSL_GUARDED_BY(call_mu_);
  std::shared_ptr<Slot> slot_
      ABSL_GUARDED_BY(call_mu_);  // the worker's mailbox; null when no worker runs
  std::vector<Item> todo_ ABSL_GUARDED_BY(call_mu_);  // calls not yet handed to a worker

  core::Mutex abandoned_mu_;  // guards abandoned_
  std::vector<Abandoned> abandoned_ ABSL_GUARDED_BY(abandoned_mu_);
};

}  // namespace host
