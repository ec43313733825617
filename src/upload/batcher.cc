#include "upload/batcher.h"

#include <fmt/printf.h>

#include <cstdio>

#include "core/clock.h"
#include "core/log.h"
#include "upload/stats.h"

namespace upload {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

int64_t SystemNow() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t SplitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void PrintStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int64_t RandInt(int64_t n) {
  if (n < 1) return 0;
  // The counter keeps two calls in the same nanosecond apart.
  static std::atomic<uint64_t> calls{0};
  const auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  const uint64_t r = SplitMix64(static_cast<uint64_t>(ns) ^ SplitMix64(calls.fetch_add(1)));
  return static_cast<int64_t>(r % static_cast<uint64_t>(n));
}

int64_t NextSleepTime(int64_t current) {
  if (current < 30) return 30;
  if (current < 60) return 60;
  if (current < 120) return 120;
  return 300;
}

ReceiveData::ReceiveData(int64_t queuelen, BatcherOptions options)
    : receiveQueue(static_cast<size_t>(std::max<int64_t>(queuelen, 0))),
      options_(std::move(options)) {
  if (!options_.senders.update || !options_.senders.update_gary) {
    Senders real = TransferSenders();
    if (!options_.senders.update) options_.senders.update = std::move(real.update);
    if (!options_.senders.update_gary) options_.senders.update_gary = std::move(real.update_gary);
  }
  if (!options_.store) {
    options_.store = [](SampleSpan batch, const std::string& dir) {
      DefaultSpool().startToStore(batch, dir);
    };
  }
  if (!options_.now) options_.now = SystemNow;
  if (!options_.rand) options_.rand = RandInt;
  if (!options_.sleep) {
    options_.sleep = [](std::stop_token stop, milliseconds d) { return core::SleepFor(stop, d); };
  }
  if (!options_.config) options_.config = core::Config;
  if (!options_.print) options_.print = PrintStdout;
}

ReceiveData::~ReceiveData() { Stop(); }

void ReceiveData::Stop() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
}

bool ReceiveData::Pause(std::stop_token stop, milliseconds d) {
  if (stop.stop_requested()) return false;
  if (d <= milliseconds(0)) return true;
  return options_.sleep(stop, d);
}

void ReceiveData::StoreMetricValue(int64_t queuelen) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back([this, queuelen](std::stop_token stop) {
    if (!Pause(stop, seconds(options_.rand(10)))) return;
    options_.print("[cache][PackageDataTimer] start consumer data.\n");
    // Samples are taken a batch's room at a time: one queue lock and one
    // batch lock per batch instead of per sample.
    std::vector<Sample> taken;
    for (;;) {
      const int64_t room = Cfg()->package.size - static_cast<int64_t>(BatchLen());
      const auto waiting = receiveQueue.TakeMany(
          taken, static_cast<size_t>(std::clamp<int64_t>(room, 1, kMaxTake)), stop);
      if (!waiting) return;
      ConsumeMany(taken, *waiting, queuelen, stop);
    }
  });
}

void ReceiveData::PackageDataTimer(milliseconds period) {
  // The configuration refuses a period of 0 or less; a ticker needs one.
  if (period <= milliseconds(0)) period = seconds(1);
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back([this, period](std::stop_token stop) {
    // A ticker: ticks keep their rhythm however long a send takes, and the
    // ticks missed during a long send are not made up.
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      auto wait = std::chrono::duration_cast<milliseconds>(next - std::chrono::steady_clock::now());
      if (!Pause(stop, std::max(wait, milliseconds(0)))) return;
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += period;
      if (BatchLen() > 0) sendData(stop);
    }
  });
}

void ReceiveData::Consume(Sample&& sample, size_t waiting, int64_t queuelen, std::stop_token stop) {
  // With a capacity of 0 the queue only hands over one sample at a time and
  // is never "refilled to its length", so nothing is dropped.
  if (queuelen > 0 && waiting >= static_cast<size_t>(queuelen)) {
    core::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
    return;
  }
  int64_t sent_at = 0;
  {
    std::unique_lock lock(mu);
    items.push_back(std::move(sample));
    items_len_.store(items.size());
    if (static_cast<int64_t>(items.size()) >= Cfg()->package.size) sent_at = SendLocked(stop);
  }
  if (sent_at != 0) Evaluate(sent_at);
}

void ReceiveData::ConsumeMany(std::vector<Sample>& taken, size_t waiting, int64_t queuelen,
                              std::stop_token stop) {
  auto dropped = [&](size_t i) {
    return queuelen > 0 && waiting >= i && waiting - i >= static_cast<size_t>(queuelen);
  };
  size_t i = 0;
  while (i < taken.size()) {
    int64_t sent_at = 0;
    {
      std::unique_lock lock(mu);
      const int64_t size = Cfg()->package.size;
      if (i == 0 && items.empty() && !dropped(0) &&
          static_cast<int64_t>(taken.size()) <= std::max<int64_t>(size, 1)) {
        // The whole take starts a batch: hand its storage over instead of
        // moving the samples one by one.
        items.swap(taken);
        i = items.size();
      }
      for (; i < taken.size(); ++i) {
        if (dropped(i)) {
          core::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
          continue;
        }
        items.push_back(std::move(taken[i]));
        if (static_cast<int64_t>(items.size()) >= size) {
          ++i;
          break;
        }
      }
      items_len_.store(items.size());
      if (static_cast<int64_t>(items.size()) >= size) sent_at = SendLocked(stop);
    }
    if (sent_at != 0) Evaluate(sent_at);
  }
  taken.clear();
}

void ReceiveData::sendData(std::stop_token stop) {
  int64_t sent_at = 0;
  {
    std::unique_lock lock(mu);
    // The timer looks at the length without the lock; the consumer may have
    // sent the batch since. An empty batch is not a send.
    if (items.empty()) return;
    sent_at = SendLocked(stop);
  }
  Evaluate(sent_at);
}

bool ReceiveData::TryThree(bool gray, std::stop_token stop) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      (gray ? TransferGrayRetryNum : TransferRetryNum).fetch_add(1);
      // Stopping: no more tries; the batch is handled as failed, so it is
      // spooled rather than lost when resend is on.
      if (!Pause(stop, seconds(options_.rand(attempt == 1 ? 5 : 30)))) return false;
    }
    auto sent =
        gray ? options_.senders.update_gary(items) : options_.senders.update(items, attempt);
    if (sent) {
      (gray ? SuccessCountGray : SuccessCount).fetch_add(1);
      return true;
    }
    (gray ? FailedCountGray : FailedCount).fetch_add(1);
    if (gray) {
      core::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
    } else {
      core::ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry ", attempt);
    }
  }
  return false;
}

int64_t ReceiveData::SendLocked(std::stop_token stop) {
  const int64_t now = options_.now();
  ReqCount.fetch_add(1);
  auto cfg = Cfg();

  const int64_t start = StartSleepTime.load();
  const int64_t length = SleepTime.load();
  if (start > 0 && length > 0 && now - start < length) {
    options_.store(items, cfg->resend.datadir);
  } else if (!TryThree(false, stop) && cfg->resend.enabled) {
    options_.store(items, cfg->resend.datadir);
  }

  const int64_t start_gray = StartSleepTimeGray.load();
  const int64_t length_gray = SleepTimeGray.load();
  if (start_gray > 0 && length_gray > 0 && now - start_gray < length_gray) {
    options_.print(fmt::sprintf(
        "===>[gray] reqNum: %d, success: %d, failed: %d, StartSleepTime: %d, sleep time: %d\n",
        ReqCount.load(), SuccessCountGray.load(), FailedCountGray.load(), start_gray, length_gray));
    options_.store(items, cfg->resend.datadirgray);
  } else if (!cfg->transfer.gray.empty()) {
    if (!TryThree(true, stop) && cfg->resend.enabled) {
      options_.store(items, cfg->resend.datadirgray);
    }
  }

  // The senders and the spool are done with the batch; its storage is kept
  // for the next one.
  items.clear();
  items_len_.store(0);
  return now;
}

void ReceiveData::Evaluate(int64_t now) {
  std::lock_guard lock(eval_mu_);
  if (ReqCount.load() < kEvaluateEvery) return;
  auto judge = [now](std::atomic<int64_t>& failed, std::atomic<int64_t>& succeeded,
                     std::atomic<int64_t>& start, std::atomic<int64_t>& length) {
    if (failed.load() <= 0 || length.load() >= now - start.load()) return;
    if (succeeded.load() == 0) {
      start.store(now);
      length.store(NextSleepTime(length.load()));
    } else {
      start.store(0);
      length.store(0);
    }
  };
  judge(FailedCount, SuccessCount, StartSleepTime, SleepTime);
  judge(FailedCountGray, SuccessCountGray, StartSleepTimeGray, SleepTimeGray);
  ReqCount.store(0);
  SuccessCount.store(0);
  FailedCount.store(0);
  SuccessCountGray.store(0);
  FailedCountGray.store(0);
}

BackoffState ReceiveData::Backoff() const {
  return BackoffState{ReqCount.load(),         SuccessCount.load(),       FailedCount.load(),
                      SuccessCountGray.load(), FailedCountGray.load(),    StartSleepTime.load(),
                      SleepTime.load(),        StartSleepTimeGray.load(), SleepTimeGray.load()};
}

void ReceiveData::SetBackoff(const BackoffState& s) {
  ReqCount.store(s.ReqCount);
  SuccessCount.store(s.SuccessCount);
  FailedCount.store(s.FailedCount);
  SuccessCountGray.store(s.SuccessCountGray);
  FailedCountGray.store(s.FailedCountGray);
  StartSleepTime.store(s.StartSleepTime);
  SleepTime.store(s.SleepTime);
  StartSleepTimeGray.store(s.StartSleepTimeGray);
  SleepTimeGray.store(s.SleepTimeGray);
}

// ---------------------------------------------------------------------------
// Process-wide

namespace {
std::atomic<ReceiveData*> g_receive_data{nullptr};
}  // namespace

void InitReceiveDataCache(int64_t queuelen) {
  // Lives until the process ends; its tasks run as long.
  auto* rd = new ReceiveData(queuelen);
  ReceiveData* expected = nullptr;
  if (!g_receive_data.compare_exchange_strong(expected, rd)) delete rd;
}

ReceiveData& ReceiveDataCache() { return *g_receive_data.load(); }

void StoreMetricValue(int64_t queuelen) { ReceiveDataCache().StoreMetricValue(queuelen); }

void PackageDataTimer(int64_t seconds_period) {
  ReceiveDataCache().PackageDataTimer(seconds(seconds_period));
}

}  // namespace upload
