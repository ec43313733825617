// The send queue and the batcher. Collector groups put samples into one
// bounded queue (waiting while it is full); one batcher task appends them to
// the current batch, which it sends when it holds package.size samples and on
// every tick of the package.frequency ticker. A batch is tried three times; a batch
// that still fails goes to the spool when resend.enabled is set. After ten
// batch sends without a success a back-off window of 30, 60, 120, then 300
// seconds opens, in which batches go straight to the spool. With transfer.gray
// set, every batch also goes to the gray service under the same rules.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/config_store.h"
#include "core/mutex.h"
#include "core/repeat_limiter.h"
#include "core/task_group.h"
#include "upload/back_off.h"
#include "upload/send_retry.h"
#include "upload/sender.h"
#include "upload/stats.h"

namespace upload {

// A bounded blocking FIFO for many producers and one consumer. Storage grows
// with use up to the capacity, so a large capacity costs no memory while the
// queue stays short. A capacity of 0 holds one item: Put waits until the
// previous item was taken.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity), slots_(std::max<size_t>(capacity, 1)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Waits while the queue is full. False (and v not queued) when stop was
  // requested first.
  bool Put(T v, std::stop_token stop = {}) {
    core::MutexLock lock(mu_);
    if (count_ == slots_) {
      ++blocked_puts_;
      bool ok = not_full_.wait(
          lock, stop, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return count_ < slots_; });
      --blocked_puts_;
      if (!ok) return false;
    }
    if (count_ == ring_.size()) GrowLocked();
    ring_[Wrap(head_ + count_)] = std::move(v);
    ++count_;
    WakeTakeLocked();
    return true;
  }

  // Put of each item of items in order, under one lock and with at most one
  // wake of the consumer while they fit: a collection is queued at the cost
  // of one sample. Waits while the queue is full, as Put does, for each item
  // that does not fit. False when stop was requested first; the items not
  // yet queued stay in items (moved-from ones are cleared from it).
  bool PutMany(std::vector<T>& items, std::stop_token stop = {}) {
    core::MutexLock lock(mu_);
    size_t i = 0;
    while (i < items.size()) {
      if (count_ == slots_) {
        ++blocked_puts_;
        bool ok = not_full_.wait(
            lock, stop, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return count_ < slots_; });
        --blocked_puts_;
        if (!ok) {
          items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
          return false;
        }
      }
      const size_t room = std::min(slots_ - count_, items.size() - i);
      if (count_ + room > ring_.size()) GrowLocked(count_ + room);
      for (size_t k = 0; k < room; ++k) ring_[Wrap(head_ + count_ + k)] = std::move(items[i + k]);
      count_ += room;
      i += room;
      WakeTakeLocked();
    }
    items.clear();
    return true;
  }

  struct Taken {
    T value;
    // Items waiting after the take, counting the ones that producers blocked
    // on a full queue put in at once.
    size_t waiting = 0;
  };

  // Waits while the queue is empty; nothing when stop was requested first.
  std::optional<Taken> Take(std::stop_token stop = {}) {
    core::MutexLock lock(mu_);
    if (count_ == 0) {
      if (!WaitNotEmpty(lock, stop)) return std::nullopt;
    }
    std::optional<Taken> t(std::in_place, std::move(ring_[head_]), 0);
    head_ = Wrap(head_ + 1);
    --count_;
    const size_t refill = std::min(blocked_puts_, slots_ - count_);
    t->waiting = count_ + refill;
    if (blocked_puts_ > 0) not_full_.notify_one();
    WakeTakeLocked();
    return t;
  }

  // Waits while the queue is empty, then appends up to max items (at least
  // one) to out under one lock. While producers are blocked on a full queue
  // only one item is taken, exactly as Take does, so the refill they make at
  // once is seen by the next take. Returns what Take's `waiting` is for the
  // first item taken; the item at offset i has waiting - i (no producer was
  // waiting to refill behind them). Nothing, and out unchanged, when stop was
  // requested first.
  std::optional<size_t> TakeMany(std::vector<T>& out, size_t max, std::stop_token stop = {}) {
    core::MutexLock lock(mu_);
    if (count_ == 0) {
      if (!WaitNotEmpty(lock, stop)) return std::nullopt;
    }
    return TakeManyLocked(out, max);
  }

  // TakeMany, but the wait for an item also ends when clock reaches until: nothing then, and
  // out unchanged. The wait runs on clock, so that a fake clock's tick ends it as the machine's
  // time does; a put cuts it short. Nothing, too, when stop was requested first.
  std::optional<size_t> TakeManyUntil(std::vector<T>& out, size_t max, core::Clock& clock,
                                      core::SteadyTime until, std::stop_token stop = {}) {
    core::MutexLock lock(mu_);
    while (count_ == 0) {
      if (stop.stop_requested() || clock.SteadyNow() >= until) return std::nullopt;
      // Armed under mu_: a put after the unlock stops it, and the sleep then returns at once.
      std::stop_source woken;
      clock_wake_ = woken;
      ++blocked_takes_;
      lock.unlock();
      {
        std::stop_callback on_stop(stop, [&woken] { woken.request_stop(); });
        (void)clock.SleepUntil(woken.get_token(), until);
      }
      lock.lock();
      --blocked_takes_;
      take_woken_ = false;
      clock_wake_ = std::stop_source(std::nostopstate);
    }
    return TakeManyLocked(out, max);
  }

  // Appends every queued item to out without waiting and lets waiting producers in. Returns
  // how many were taken.
  size_t TakeAll(std::vector<T>& out) {
    core::MutexLock lock(mu_);
    const size_t n = count_;
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(ring_[head_]));
      head_ = Wrap(head_ + 1);
    }
    count_ = 0;
    if (blocked_puts_ > 0) not_full_.notify_all();
    return n;
  }

  size_t Size() const {
    core::MutexLock lock(mu_);
    return count_;
  }
  // Producers waiting in Put.
  size_t BlockedPuts() const {
    core::MutexLock lock(mu_);
    return blocked_puts_;
  }

 private:
  // One wake-up per wait: the puts that follow before the woken take runs would only make
  // system calls for nothing. A take that leaves items behind wakes the next waiting take itself.
  void WakeTakeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (count_ > 0 && blocked_takes_ > 0 && !take_woken_) {
      take_woken_ = true;
      not_empty_.notify_one();
      if (clock_wake_.stop_possible()) clock_wake_.request_stop();
    }
  }

  // The take of TakeMany from a queue that is not empty.
  size_t TakeManyLocked(std::vector<T>& out, size_t max) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (blocked_puts_ > 0) {
      out.push_back(std::move(ring_[head_]));
      head_ = Wrap(head_ + 1);
      --count_;
      const size_t waiting = count_ + std::min(blocked_puts_, slots_ - count_);
      not_full_.notify_one();
      WakeTakeLocked();
      return waiting;
    }
    const size_t n = std::min(std::max<size_t>(max, 1), count_);
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(ring_[head_]));
      head_ = Wrap(head_ + 1);
    }
    count_ -= n;
    WakeTakeLocked();
    return count_ + n - 1;
  }

  // lock holds mu_. False when stop was requested first.
  bool WaitNotEmpty(core::MutexLock& lock, std::stop_token stop)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    ++blocked_takes_;
    const bool ok = not_empty_.wait(
        lock, stop, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return count_ > 0; });
    --blocked_takes_;
    take_woken_ = false;
    return ok;
  }

  // Grows the ring to hold at least `need` items (at most slots_).
  void GrowLocked(size_t need = 0) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    size_t grown = std::max<size_t>(64, ring_.size() * 2);
    while (grown < need) grown *= 2;
    grown = std::min(slots_, grown);
    std::vector<T> next(grown);
    for (size_t i = 0; i < count_; ++i) next[i] = std::move(ring_[Wrap(head_ + i)]);
    ring_.swap(next);
    head_ = 0;
  }

  // i mod ring size for i < twice the ring size, without a division.
  size_t Wrap(size_t i) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return i >= ring_.size() ? i - ring_.size() : i;
  }

  const size_t capacity_;
  const size_t slots_;
  mutable core::Mutex mu_;  // State below is protected by mu_
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::vector<T> ring_;  // grows to slots_; items at head_ .. head_+count_ (mod size)
  size_t head_ = 0;
  size_t count_ ABSL_GUARDED_BY(mu_) = 0;
  size_t blocked_puts_ ABSL_GUARDED_BY(mu_) = 0;
  size_t blocked_takes_ ABSL_GUARDED_BY(mu_) = 0;
  bool take_woken_ ABSL_GUARDED_BY(mu_) =
      false;  // a put has woken the waiting take, which has not run yet
  // Ends the sleep of a TakeManyUntil on its clock; no state while none sleeps.
  std::stop_source clock_wake_ ABSL_GUARDED_BY(mu_){std::nostopstate};
};

// A snapshot of the back-off state.
struct BackoffState {
  int64_t req_count = 0;
  int64_t success_count = 0;
  int64_t failed_count = 0;
  int64_t success_count_gray = 0;
  int64_t failed_count_gray = 0;
  int64_t start_sleep_time = 0;
  int64_t sleep_time = 0;
  int64_t start_sleep_time_gray = 0;
  int64_t sleep_time_gray = 0;
  bool operator==(const BackoffState&) const = default;
};

// One route of the batcher's sends: the service it calls, where its failed batches are
// spooled, the line logged with the attempt after a failed try, and its back-off.
struct SendRoute {
  Route route;
  std::string core::ResenderConfig::*dir;
  std::string_view retry_failed;
  BackOff back_off;
};

// Where the batcher's batches go.
struct BatcherOptions {
  // Required: appends a batch to a spool directory (the spool's StartToStore).
  std::function<void(SampleSpan, const std::string& dir)> store;
  // Lines for standard output; defaults to stdout.
  std::function<void(std::string_view)> print;
};

// `ReceiveData`: the queue, the current batch and the back-off state. Time,
// pauses and random draws come from the clock; batches leave through sender.
// Config, clock, stats and sender must outlive it.
class ReceiveData {
 public:
  static constexpr int64_t kEvaluateEvery = 10;

  // The queue's capacity is fixed here.
  ReceiveData(core::ConfigStore& config, core::Clock& clock, TransferStats& stats, Sender& sender,
              int64_t queuelen, BatcherOptions options);
  // Stops and joins the batcher task. Samples still queued or batched are dropped.
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Producer side: waits while the queue is full. False when stopped first.
  bool Put(Sample sample, std::stop_token stop = {}) {
    return receive_queue_.Put(std::move(sample), stop);
  }
  // Put of each sample in order, at the cost of one (see BoundedQueue::PutMany).
  bool PutMany(std::vector<Sample>& samples, std::stop_token stop = {}) {
    return receive_queue_.PutMany(samples, stop);
  }

  // Starts the batcher task ("batcher") and returns. After a random 0 to 9 second wait it
  // moves queued samples into the batch, sending a full batch, and sends the batch every
  // flush_period. queuelen is the drop threshold: a sample taken while the queue is back at
  // this length at once (producers are waiting) is dropped.
  void StartStoreMetricValue(int64_t queuelen, std::chrono::milliseconds flush_period);

  // One consumer step for each sample of taken in order, the one at offset i with waiting - i
  // samples still queued: append it (sending a full batch) or drop it by the rule above. One lock
  // per batch. Leaves taken empty (its storage may be swapped with the batch's).
  void ConsumeMany(std::vector<Sample>& taken, size_t waiting, int64_t queuelen,
                   std::stop_token stop = {});
  // Sends the current batch when it is not empty: the batch, its tries, the
  // spooling and the back-off evaluation.
  void SendData(std::stop_token stop = {});

  // Length of the current batch; safe from any thread.
  size_t BatchLen() const { return items_len_.load(); }
  BackoffState Backoff() const;
  // Sets the window values, for tests that start inside a window.
  void SetBackoff(const BackoffState& s);

  // Stops the tasks and waits for them.
  void Stop();

  // For an orderly stop with resend.enabled: stops the batcher task and hands what it held to
  // the spool as a failed send would, the current batch and every queued
  // sample, to resend.datadir and, with transfer.gray set, to resend.datadirgray. A send whose
  // call is still in flight at deadline is abandoned: its batch is spooled for the services it
  // had not reached (a call that completes after that is delivered twice, never lost). Logs
  // and returns the number of samples kept. Later sends store nothing.
  // Unchecked: it reads items_ without mu_ while in_flight_ says the sender leaves it alone.
  size_t SpoolAtStop(core::SteadyTime deadline) ABSL_NO_THREAD_SAFETY_ANALYSIS;

  // The send queue that Put fills.
  BoundedQueue<Sample>& Queue() { return receive_queue_; }

 private:
  // Sends items_, starts a new batch; returns the `now` of the send for the evaluation that
  // follows the unlock.
  int64_t SendLocked(std::stop_token stop) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Up to three tries of one service; false when all failed or when stopping.
  bool TryThree(SendRoute& route, std::stop_token stop) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // In a send. The batch has reached route (delivered, or dropped without resend); with store,
  // it is first appended to dir. Nothing once SpoolAtStop took over.
  void Settle(Route route, bool store, const std::string& dir) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_)
      ABSL_LOCKS_EXCLUDED(store_mu_);
  void Evaluate(int64_t now);
  SendRoute& RouteOf(Route route) { return routes_[RouteIndex(route)]; }
  const SendRoute& RouteOf(Route route) const { return routes_[RouteIndex(route)]; }
  std::shared_ptr<const core::GlobalConfig> Cfg() const { return config_.Get(); }
  bool Pause(std::stop_token stop, std::chrono::milliseconds d);
  // Logs a sample dropped at a full queue: once a second, with the count left out.
  void QueueFull();

  // The most samples the consumer takes from the queue at once, whatever
  // package.size says.
  static constexpr int64_t kMaxTake = 65536;

  core::ConfigStore& config_;
  core::Clock& clock_;
  TransferStats& stats_;
  Sender& sender_;
  BatcherOptions options_;

  BoundedQueue<Sample> receive_queue_;
  // A full queue drops samples by the thousand a second; one line a second says so.
  core::RepeatLimiter repeats_{std::chrono::seconds(1)};

  // Held through a whole batch send, its pauses and calls included. The send runs on the
  // batcher task, so a slow transfer service holds the takes and, through the full queue, the
  // producers.
  core::Mutex mu_;  // guards items_
  std::vector<Sample> items_ ABSL_GUARDED_BY(mu_);
  std::atomic<size_t> items_len_{0};

  // Every store runs under store_mu_ (taken after mu_), so that SpoolAtStop can take over a
  // send in flight without waiting for mu_. State below is protected by store_mu_; items_ is
  // only read under it, while in_flight_ says that the sender holding mu_ leaves it unchanged.
  core::Mutex store_mu_;
  bool in_flight_ ABSL_GUARDED_BY(store_mu_) = false;
  bool reached_[kRouteCount] ABSL_GUARDED_BY(store_mu_) = {false, false};  // by RouteIndex
  bool taken_over_ ABSL_GUARDED_BY(store_mu_) = false;
  // Samples that sends spooled themselves once SpoolAtStop had begun, each batch counted once.
  bool stopping_ ABSL_GUARDED_BY(store_mu_) = false;
  bool counted_ ABSL_GUARDED_BY(store_mu_) = false;  // the batch in flight is in stored_at_stop_
  size_t stored_at_stop_ ABSL_GUARDED_BY(store_mu_) = 0;

  core::Mutex eval_mu_;  // serializes back-off evaluations (never with mu_ held)
  std::atomic<int64_t> req_count_{0};
  // By RouteIndex, in the order a send takes them.
  SendRoute routes_[kRouteCount] = {
      {Route::kRegular, &core::ResenderConfig::datadir,
       "[cache][sendData] ReceiveData， sender to transfer failed, retry "},
      {Route::kGray, &core::ResenderConfig::datadirgray,
       "[grpc][sendData] sender to transfer gray failed, retry "},
  };

  // The batcher task; declared last, so it is stopped before the state above goes.
  core::TaskGroup tasks_;
};

}  // namespace upload
