#include "upload/batcher.h"

#include <fmt/printf.h>

#include <cstdio>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/mutex.h"
#include "upload/stats.h"

namespace upload {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Never 0, which the readiness counter reads as "nothing undelivered".
int64_t SteadyMs(core::SteadyTime t) {
  return std::max<int64_t>(1,
                           std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
}

void PrintStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

ReceiveData::ReceiveData(core::ConfigStore& config, core::Clock& clock, TransferStats& stats,
                         Sender& sender, int64_t queuelen, BatcherOptions options)
    : config_(config),
      clock_(clock),
      stats_(stats),
      sender_(sender),
      options_(std::move(options)),
      receive_queue_(static_cast<size_t>(std::max<int64_t>(queuelen, 0))) {
  if (!options_.print) options_.print = PrintStdout;
}

ReceiveData::~ReceiveData() { Stop(); }

void ReceiveData::Stop() { tasks_.Stop(); }

bool ReceiveData::Pause(std::stop_token stop, milliseconds d) {
  return PauseOrStop(clock_, stop, d);
}

void ReceiveData::StartStoreMetricValue(int64_t queuelen, milliseconds flush_period) {
  // The configuration refuses a period of 0 or less; a ticker needs one.
  if (flush_period <= milliseconds(0)) flush_period = seconds(1);
  tasks_.Start("batcher", [this, queuelen, flush_period](std::stop_token stop) {
    // The flush ticker counts from the start; the ticks of the start wait find an empty batch.
    auto next_flush = clock_.SteadyNow() + flush_period;
    if (!Pause(stop, seconds(clock_.RandInt(10)))) return;
    options_.print("[cache][PackageDataTimer] start consumer data.\n");
    // Samples are taken a batch's room at a time: one queue lock and one
    // batch lock per batch instead of per sample.
    std::vector<Sample> taken;
    // Stopping: what is still queued stays in the queue, for SpoolAtStop.
    while (!stop.stop_requested()) {
      // The tick comes first, so that samples that keep coming cannot put the flush off. Ticks
      // keep their rhythm however long a send takes; the ones missed meanwhile are not made up.
      const auto now = clock_.SteadyNow();
      if (next_flush <= now) {
        while (next_flush <= now) next_flush += flush_period;
        if (BatchLen() > 0) SendData(stop);
        continue;
      }
      const int64_t room = Cfg()->package.size - static_cast<int64_t>(BatchLen());
      const auto waiting = receive_queue_.TakeManyUntil(
          taken, static_cast<size_t>(std::clamp<int64_t>(room, 1, kMaxTake)), clock_, next_flush,
          stop);
      if (waiting) ConsumeMany(taken, *waiting, queuelen, stop);
    }
  });
}

void ReceiveData::QueueFull() {
  stats_.samples_dropped.fetch_add(1, std::memory_order_relaxed);
  core::LogLimited(repeats_, "receiveQueue", clock_.SteadyNow(), core::Level::kError,
                   "[cache][StoreMetricValue] receiveQueue len exceed!");
}

void ReceiveData::ConsumeMany(std::vector<Sample>& taken, size_t waiting, int64_t queuelen,
                              std::stop_token stop) {
  // With a capacity of 0 the queue only hands over one sample at a time and is never "refilled
  // to its length", so nothing is dropped.
  auto dropped = [&](size_t i) {
    return queuelen > 0 && waiting >= i && waiting - i >= static_cast<size_t>(queuelen);
  };
  size_t i = 0;
  while (i < taken.size()) {
    int64_t sent_at = 0;
    {
      core::MutexLock lock(mu_);
      const int64_t size = Cfg()->package.size;
      if (i == 0 && items_.empty() && !dropped(0) &&
          static_cast<int64_t>(taken.size()) <= std::max<int64_t>(size, 1)) {
        // The whole take starts a batch: hand its storage over instead of
        // moving the samples one by one.
        items_.swap(taken);
        i = items_.size();
      }
      for (; i < taken.size(); ++i) {
        if (dropped(i)) {
          QueueFull();
          continue;
        }
        items_.push_back(std::move(taken[i]));
        if (static_cast<int64_t>(items_.size()) >= size) {
          ++i;
          break;
        }
      }
      items_len_.store(items_.size());
      if (static_cast<int64_t>(items_.size()) >= size) sent_at = SendLocked(stop);
    }
    if (sent_at != 0) Evaluate(sent_at);
  }
  taken.clear();
}

void ReceiveData::SendData(std::stop_token stop) {
  int64_t sent_at = 0;
  {
    core::MutexLock lock(mu_);
    // An empty batch is not a send.
    if (items_.empty()) return;
    sent_at = SendLocked(stop);
  }
  Evaluate(sent_at);
}

bool ReceiveData::TryThree(SendRoute& route, std::stop_token stop) {
  // Stopping: no call is begun that the stop would have to wait for. A stop during a pause
  // ends the tries; the batch is handled as failed, so it is spooled rather than lost when
  // resend is on.
  if (stop.stop_requested()) return false;
  const bool sent =
      SendWithRetries(sender_, route.route, items_, clock_, stats_, stop, [&](int attempt) {
        route.back_off.Failed();
        core::ERROR(route.retry_failed, attempt);
      });
  if (sent) route.back_off.Succeeded();
  return sent;
}

void ReceiveData::Settle(Route route, bool store, const std::string& dir) {
  core::MutexLock lock(store_mu_);
  if (taken_over_) return;
  if (store) {
    options_.store(items_, dir);
    stats_.batch_samples_spooled.fetch_add(static_cast<int64_t>(items_.size()),
                                           std::memory_order_relaxed);
  }
  if (store && stopping_ && !counted_) {
    stored_at_stop_ += items_.size();
    counted_ = true;
  }
  reached_[RouteIndex(route)] = true;
}

int64_t ReceiveData::SendLocked(std::stop_token stop) {
  const int64_t now = clock_.UnixNow();
  req_count_.fetch_add(1);
  auto cfg = Cfg();
  {
    core::MutexLock lock(store_mu_);
    in_flight_ = true;
    reached_[RouteIndex(Route::kRegular)] = reached_[RouteIndex(Route::kGray)] = false;
    counted_ = false;
  }

  const int64_t sent_ms = SteadyMs(clock_.SteadyNow());
  int64_t unset = 0;
  (void)stats_.undelivered_since_ms.compare_exchange_strong(unset, sent_ms);
  for (SendRoute& route : routes_) {
    const std::string& dir = cfg->resend.*route.dir;
    const BackOffWindow window = route.back_off.Window();
    const bool gray = route.route == Route::kGray;
    if (window.Covers(now)) {
      if (gray) {
        options_.print(fmt::sprintf(
            "===>[gray] reqNum: %d, success: %d, failed: %d, StartSleepTime: %d, sleep time: %d\n",
            req_count_.load(), route.back_off.succeeded(), route.back_off.failed(), window.start,
            window.length));
      }
      Settle(route.route, true, dir);
      continue;
    }
    // The gray service is only tried while one is set; its open window spools regardless.
    if (gray && cfg->transfer.gray.empty()) continue;
    const bool delivered = TryThree(route, stop);
    // Delivery counts and readiness follow the transfer service alone.
    if (delivered && !gray) {
      stats_.batch_samples_sent.fetch_add(static_cast<int64_t>(items_.size()),
                                          std::memory_order_relaxed);
      stats_.undelivered_since_ms.store(0);
    }
    Settle(route.route, !delivered && cfg->resend.enabled, dir);
  }

  // The senders and the spool are done with the batch; its storage is kept
  // for the next one.
  core::MutexLock lock(store_mu_);
  in_flight_ = false;
  items_.clear();
  items_len_.store(0);
  return now;
}

size_t ReceiveData::SpoolAtStop(core::SteadyTime deadline) {
  {
    core::MutexLock lock(store_mu_);
    stopping_ = true;
  }
  (void)tasks_.StopWithin(deadline);
  // mu_ is free once the tasks have ended. Otherwise a send is in flight (the one long hold of
  // mu_), or a task is between two short steps under mu_ and lets it go at once.
  core::MutexLock batch_lock(mu_, std::defer_lock);
  core::MutexLock store_lock(store_mu_, std::defer_lock);
  const auto give_up = std::max(deadline, std::chrono::steady_clock::now()) + milliseconds(500);
  while (!batch_lock.owns_lock() && !batch_lock.try_lock()) {
    store_lock.lock();
    if (in_flight_ || std::chrono::steady_clock::now() >= give_up) break;
    store_lock.unlock();
    // On the machine's clock, like give_up: the stop must end whatever clock the batcher has.
    std::this_thread::sleep_for(milliseconds(1));
  }
  if (!store_lock.owns_lock()) store_lock.lock();
  taken_over_ = true;

  auto cfg = Cfg();
  std::vector<Sample> kept;
  SampleSpan in_flight;
  if (batch_lock.owns_lock()) {
    kept.swap(items_);
    items_len_.store(0);
  } else if (in_flight_) {
    in_flight = items_;
  }
  receive_queue_.TakeAll(kept);
  bool abandoned = false;
  for (const SendRoute& route : routes_) {
    // The gray spool keeps samples only while a gray service is set.
    if (route.route == Route::kGray && cfg->transfer.gray.empty()) continue;
    const std::string& dir = cfg->resend.*route.dir;
    if (!in_flight.empty() && !reached_[RouteIndex(route.route)]) {
      options_.store(in_flight, dir);
      abandoned = true;
    }
    if (!kept.empty()) options_.store(kept, dir);
  }
  const size_t in_flight_kept = abandoned && !counted_ ? in_flight.size() : 0;
  const size_t total = kept.size() + in_flight_kept + stored_at_stop_;
  core::INFOF("[cache][SpoolAtStop] kept %d samples in the spool at stop (%d of a send in flight)",
              total, in_flight_kept);
  return total;
}

void ReceiveData::Evaluate(int64_t now) {
  core::MutexLock lock(eval_mu_);
  if (req_count_.load() < kEvaluateEvery) return;
  for (SendRoute& route : routes_) route.back_off.Evaluate(now);
  req_count_.store(0);
}

BackoffState ReceiveData::Backoff() const {
  const BackOff& regular = RouteOf(Route::kRegular).back_off;
  const BackOff& gray = RouteOf(Route::kGray).back_off;
  const BackOffWindow window = regular.Window();
  const BackOffWindow gray_window = gray.Window();
  return BackoffState{req_count_.load(), regular.succeeded(), regular.failed(),
                      gray.succeeded(),  gray.failed(),       window.start,
                      window.length,     gray_window.start,   gray_window.length};
}

void ReceiveData::SetBackoff(const BackoffState& s) {
  req_count_.store(s.req_count);
  RouteOf(Route::kRegular)
      .back_off.Set(s.success_count, s.failed_count, {s.start_sleep_time, s.sleep_time});
  RouteOf(Route::kGray)
      .back_off.Set(s.success_count_gray, s.failed_count_gray,
                    {s.start_sleep_time_gray, s.sleep_time_gray});
}

}  // namespace upload
