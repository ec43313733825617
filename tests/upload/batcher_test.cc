#include "upload/batcher.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "support/fake_clock.h"
#include "support/pipeline.h"
#include "support/poll.h"
#include "upload/stats.h"

namespace upload {
namespace {

using namespace support;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- pieces ----

TEST(RandInt, StaysInRangeAndCoversIt) {
  core::RealClock clock;
  std::set<int64_t> seen;
  // 2000 draws make it practically certain that each of the five values turns up.
  for (int i = 0; i < 2000; ++i) {
    int64_t v = clock.RandInt(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);
  // Bounds of 1 or less leave nothing to choose and give 0, the same rule that ScriptedClock
  // follows.
  EXPECT_EQ(clock.RandInt(1), 0);
  EXPECT_EQ(clock.RandInt(0), 0);
  EXPECT_EQ(clock.RandInt(-3), 0);
}

TEST(NextSleepTime, WidensThirtySixtyOneTwentyThreeHundredAndStays) {
  // 300 maps to itself, so a window that keeps widening stays at that length.
  const std::map<int64_t, int64_t> cases = {{0, 30}, {30, 60}, {60, 120}, {120, 300}, {300, 300}};
  for (auto [from, to] : cases) EXPECT_EQ(NextSleepTime(from), to) << from;
}

TEST(BoundedQueue, KeepsOrderAndMakesProducersWaitWhileFull) {
  BoundedQueue<int> q(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Put(i));
  // Needs its own thread, because the queue is full and Put would block this one. Without the wait
  // on BlockedPuts below, Take could run first and report 2 waiting instead of 3.
  auto blocked = std::async(std::launch::async, [&] { return q.Put(3); });
  while (q.BlockedPuts() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(q.Size(), 3u);

  // The take frees a slot that the waiting producer fills at once: the queue
  // counts as back at its length.
  auto t = q.Take();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value, 0);
  EXPECT_EQ(t->waiting, 3u);
  EXPECT_TRUE(blocked.get());
  // blocked.get() has returned, so 3 is in the queue: taking 1, 2 and 3 leaves 2, 1 and 0 behind.
  for (int want = 1; want <= 3; ++want) {
    auto next = q.Take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->value, want);
    EXPECT_EQ(next->waiting, static_cast<size_t>(3 - want));
  }
}

TEST(BoundedQueue, StopEndsWaitingPutsAndTakes) {
  BoundedQueue<int> q(1);
  std::stop_source stop;
  auto take = std::async(std::launch::async, [&] {
    // A queue of its own: a Take on q would find the item put there and succeed.
    BoundedQueue<int> empty(1);
    return empty.Take(stop.get_token()).has_value();
  });
  ASSERT_TRUE(q.Put(1));
  auto put = std::async(std::launch::async, [&] { return q.Put(2, stop.get_token()); });
  while (q.BlockedPuts() == 0) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  EXPECT_FALSE(take.get());
  EXPECT_FALSE(put.get());
  // The stopped Put left nothing behind; only the first item is queued.
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedQueue, PutManyQueuesInOrderWaitsWhileFullAndKeepsWhatStopLeft) {
  BoundedQueue<int> q(3);
  std::vector<int> first{0, 1};
  ASSERT_TRUE(q.PutMany(first));
  // PutMany removes from the vector what it has queued, so an empty vector means that everything
  // went in.
  EXPECT_TRUE(first.empty());
  // Two more than fit: the producer waits, and each take lets one more in.
  std::vector<int> second{2, 3, 4};
  auto blocked = std::async(std::launch::async, [&] { return q.PutMany(second); });
  while (q.BlockedPuts() == 0) std::this_thread::sleep_for(1ms);
  // 2 took the last free place beside 0 and 1; 3 and 4 are still with the producer.
  EXPECT_EQ(q.Size(), 3u);
  auto t = q.Take();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value, 0);
  EXPECT_EQ(t->waiting, 3u) << "refilled at once by the waiting producer, as with Put";
  // Take waits when the producer has not yet refilled the queue, so this loop may run before
  // blocked.get().
  for (int want = 1; want <= 4; ++want) EXPECT_EQ(q.Take()->value, want);
  EXPECT_TRUE(blocked.get());
  EXPECT_TRUE(second.empty());

  // Stopped while waiting: what was not queued stays with the caller.
  std::stop_source stop;
  std::vector<int> third{5, 6, 7, 8, 9};
  auto stopped = std::async(std::launch::async, [&] { return q.PutMany(third, stop.get_token()); });
  while (q.BlockedPuts() == 0) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  // 5, 6 and 7 filled the three places, so 8 and 9 remain. third belongs to the producer thread
  // until stopped.get() returns and may be read only after that.
  EXPECT_EQ(third, (std::vector<int>{8, 9}));
  for (int want = 5; want <= 7; ++want) EXPECT_EQ(q.Take()->value, want);
}

TEST(BoundedQueue, CapacityZeroHandsOverOneAtATime) {
  BoundedQueue<int> q(0);
  // Even with capacity 0 the first Put succeeds without a taker; it is the second one that waits.
  ASSERT_TRUE(q.Put(1));
  auto second = std::async(std::launch::async, [&] { return q.Put(2); });
  while (q.BlockedPuts() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(q.Take()->value, 1);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(q.Take()->value, 2);
}

TEST(BoundedQueue, GrowsPastItsFirstStorageUpToTheCapacity) {
  BoundedQueue<std::string> q(1000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.Put(std::to_string(i)));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(q.Take()->value, std::to_string(i));
  // 500 items are left and 500 more fill the queue to its capacity again, now with an oldest item
  // that was not the first one put. Order has to survive both the growth and the reuse of freed
  // places.
  for (int i = 1000; i < 1500; ++i) ASSERT_TRUE(q.Put(std::to_string(i)));
  for (int i = 500; i < 1500; ++i) ASSERT_EQ(q.Take()->value, std::to_string(i));
}

TEST(BoundedQueue, TakeManyTakesUpToMaxInOrderButOneWhileProducersWait) {
  BoundedQueue<int> q(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Put(i));
  std::vector<int> out{-1};
  // Appended after what out holds; the first item has Take's waiting, the
  // next ones one less each.
  EXPECT_EQ(q.TakeMany(out, 3), std::optional<size_t>(3));
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2}));
  out.clear();
  EXPECT_EQ(q.TakeMany(out, 0), std::optional<size_t>(0)) << "at least one is taken";
  EXPECT_EQ(out, std::vector<int>{3});

  // Full with a producer waiting: one item, counted as refilled at once.
  for (int i = 4; i < 8; ++i) ASSERT_TRUE(q.Put(i));
  auto blocked = std::async(std::launch::async, [&] { return q.Put(8); });
  while (q.BlockedPuts() == 0) std::this_thread::sleep_for(1ms);
  out.clear();
  // One item despite a maximum of 10. The result is 4 because three items stay and the producer's
  // 8 counts as queued already.
  EXPECT_EQ(q.TakeMany(out, 10), std::optional<size_t>(4));
  EXPECT_EQ(out, std::vector<int>{4});
  EXPECT_TRUE(blocked.get());
  out.clear();
  // No producer waits any more, so all four items come at once; the first leaves 3 behind.
  EXPECT_EQ(q.TakeMany(out, 10), std::optional<size_t>(3));
  EXPECT_EQ(out, (std::vector<int>{5, 6, 7, 8}));

  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    std::vector<int> none;
    // The queue is empty here, so the call waits until the stop ends it with no value and an
    // untouched vector.
    auto r = q.TakeMany(none, 10, stop.get_token());
    return !r.has_value() && none.empty();
  });
  std::this_thread::sleep_for(5ms);
  stop.request_stop();
  EXPECT_TRUE(waiting.get());
}

// The batcher's take waits on its clock for an item or for the flush time, whichever comes
// first; a put, the clock reaching the time and a stop each end the wait.
TEST(BoundedQueue, TakeManyUntilEndsAtAPutAtItsTimeOnTheClockOrAtAStop) {
  enum class End { kPut, kTime, kStop };
  for (End end : {End::kPut, End::kTime, End::kStop}) {
    SCOPED_TRACE(static_cast<int>(end));
    BoundedQueue<int> q(4);
    FakeClock clock;
    std::stop_source stop;
    std::vector<int> out{-1};
    auto taken = std::async(std::launch::async, [&] {
      return q.TakeManyUntil(out, 10, clock, clock.SteadyNow() + seconds(5), stop.get_token());
    });
    ASSERT_TRUE(PollUntil([&] { return clock.Waiting() == 1; }));
    clock.Advance(seconds(4));  // short of the time: the take sleeps on
    ASSERT_TRUE(PollUntil([&] { return clock.Waiting() == 1; }));
    switch (end) {
      case End::kPut: {
        ASSERT_TRUE(q.Put(7));
        const bool woken = taken.wait_for(seconds(10)) == std::future_status::ready;
        stop.request_stop();  // a take that slept on must not hold the test
        ASSERT_TRUE(woken);
        EXPECT_EQ(taken.get(), std::optional<size_t>(0));
        EXPECT_EQ(out, (std::vector<int>{-1, 7}));
        break;
      }
      case End::kTime:
        clock.Advance(seconds(1));
        EXPECT_EQ(taken.get(), std::nullopt);
        EXPECT_EQ(out, std::vector<int>{-1});
        break;
      case End::kStop:
        stop.request_stop();
        EXPECT_EQ(taken.get(), std::nullopt);
        EXPECT_EQ(out, std::vector<int>{-1});
        break;
    }
  }
  // Items already queued are taken at once, even past the time.
  BoundedQueue<int> q(4);
  FakeClock clock;
  ASSERT_TRUE(q.Put(1));
  std::vector<int> out;
  EXPECT_EQ(q.TakeManyUntil(out, 10, clock, clock.SteadyNow()), std::optional<size_t>(0));
  EXPECT_EQ(out, std::vector<int>{1});
}

// ---- the batcher against loopback servers ----

class BatcherTest : public ::testing::Test {
 protected:
  // One call of the store callback. It holds its own copy of the samples, so that they can be
  // compared after the call has returned.
  struct Stored {
    std::string dir;
    std::vector<Sample> batch;
  };

  // The batch size of 100 is what the expected sizes and remainders in the cases below are worked
  // out from.
  BatcherTest() {
    cfg_ = PipelineConfig(root_.path(), net_.server.address());
    cfg_->package.size = 100;
    config_.Set(cfg_);
  }

  BatcherOptions Options() {
    BatcherOptions o;
    o.store = [this](SampleSpan batch, const std::string& dir) {
      std::lock_guard lock(mu_);
      stored_.push_back(Stored{dir, std::vector<Sample>(batch.begin(), batch.end())});
    };
    o.print = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      printed_ += s;
    };
    return o;
  }

  // Publishes an edited copy of the current configuration. cfg_ keeps pointing at the first one,
  // so a test may read from it only values that no Edit changes, such as the spool directories.
  void Edit(const std::function<void(core::GlobalConfig&)>& edit) {
    auto next = std::make_shared<core::GlobalConfig>(*config_.Get());
    edit(*next);
    config_.Set(next);
  }

  std::vector<Stored> StoredBatches() {
    std::lock_guard lock(mu_);
    return stored_;
  }
  std::string Printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }

  // The consumer step on one sample already taken, with `waiting` samples still queued.
  static void ConsumeOne(ReceiveData& rd, Sample&& s, size_t waiting, int64_t queuelen) {
    std::vector<Sample> taken;
    taken.push_back(std::move(s));
    rd.ConsumeMany(taken, waiting, queuelen);
  }

  // Appends n samples through the consumer step (no queue, no task).
  void Feed(ReceiveData& rd, size_t n, const std::string& metric = "m") {
    for (auto& s : MakeSamples(n, metric)) ConsumeOne(rd, std::move(s), 0, 1000);
  }

  // One batch send of one sample.
  void SendOne(ReceiveData& rd) {
    // A single sample stays below package.size, so the batch leaves through SendData and not
    // through Feed.
    Feed(rd, 1);
    rd.SendData();
  }

  TempRoot root_;
  // The order of these members matters: net_ is built from config_ and stats_, and clock_ keeps a
  // reference to now_, so those must be declared first.
  core::ConfigStore config_;
  TransferStats stats_;
  Loopback net_{config_, stats_};
  std::shared_ptr<core::GlobalConfig> cfg_;
  std::atomic<int64_t> now_{kT0};
  ScriptedClock clock_{now_};
  std::mutex mu_;
  std::vector<Stored> stored_;
  std::string printed_;
};

TEST_F(BatcherTest, BatchLeavesAtExactlyPackageSize) {
  ReceiveData rd(config_, clock_, stats_, net_.client, 1000, Options());
  Feed(rd, 99);
  EXPECT_EQ(net_.server.transfer().update.CallCount(), 0u);
  EXPECT_EQ(rd.BatchLen(), 99u);
  Feed(rd, 1);
  EXPECT_EQ(net_.UpdateSizes(), std::vector<size_t>{100});
  EXPECT_EQ(rd.BatchLen(), 0u);
  Feed(rd, 150);
  EXPECT_EQ(net_.UpdateSizes(), (std::vector<size_t>{100, 100}));
  EXPECT_EQ(rd.BatchLen(), 50u);
}

TEST_F(BatcherTest, ConsumerTaskStartsAfterARandomWaitAndBatchesInQueueOrder) {
  FakeClock clock;
  std::vector<int64_t> bounds;  // read once the task has drawn
  clock.SetRand([&bounds](int64_t n) {
    bounds.push_back(n);
    return n - 1;
  });
  ReceiveData rd(config_, clock, stats_, net_.client, 1000, Options());
  // Producers may fill the queue before the consumer runs.
  for (auto& s : MakeSamples(250)) ASSERT_TRUE(rd.Put(std::move(s)));
  rd.StartStoreMetricValue(1000, seconds(5));
  ASSERT_TRUE(PollUntil([&] { return clock.Waiting() == 1; }));
  clock.Advance(seconds(9) - milliseconds(1));
  ASSERT_TRUE(PollUntil([&] { return clock.Waiting() == 1; }));
  EXPECT_EQ(rd.Queue().Size(), 250u) << "nothing is taken before the wait of 9 s is over";
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(net_.server.transfer().WaitForSamples(200));
  EXPECT_EQ(net_.UpdateSizes(), (std::vector<size_t>{100, 100}));
  auto got = net_.server.transfer().Samples();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].tags(), "i=" + std::to_string(i));
  ASSERT_TRUE(PollUntil([&] { return rd.BatchLen() == 50 && clock.Waiting() == 1; }));
  rd.Stop();
  EXPECT_EQ(bounds, std::vector<int64_t>{10});
  EXPECT_EQ(Printed(), "[cache][PackageDataTimer] start consumer data.\n");
}

TEST_F(BatcherTest, TimerSendsAPartialBatch) {
  clock_.SetRealBelow(milliseconds(50));
  ReceiveData rd(config_, clock_, stats_, net_.client, 1000, Options());
  rd.StartStoreMetricValue(1000, milliseconds(5));
  Feed(rd, 7);
  ASSERT_TRUE(net_.server.transfer().WaitForSamples(7));
  EXPECT_EQ(net_.UpdateSizes(), std::vector<size_t>{7});
  // An empty batch is never sent.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(net_.server.transfer().update.CallCount(), 1u);
  rd.Stop();
}

TEST_F(BatcherTest, SampleTakenWhileTheQueueIsBackAtItsLengthIsDropped) {
  ReceiveData rd(config_, clock_, stats_, net_.client, 3, Options());
  auto s = MakeSamples(3);
  ConsumeOne(rd, std::move(s[0]), 3, 3);
  ConsumeOne(rd, std::move(s[1]), 2, 3);
  // A queue of length 0 only hands samples over: nothing is dropped.
  ConsumeOne(rd, std::move(s[2]), 0, 0);
  EXPECT_EQ(rd.BatchLen(), 2u);
  EXPECT_EQ(Count(root_.Log(), "[ERROR][cache][StoreMetricValue] receiveQueue len exceed!\n"), 1u);
}

// A full queue drops samples by the thousand a second: one line a second says so, and the next
// one how many lines were left out meanwhile.
TEST_F(BatcherTest, DropsAtAFullQueueAreLoggedOnceASecondWithTheCountLeftOut) {
  clock_.SetRealCap(milliseconds(0));
  ReceiveData rd(config_, clock_, stats_, net_.client, 3, Options());
  auto taken = MakeSamples(1000, "m", 0);
  rd.ConsumeMany(taken, 1002, 3);  // waiting 1002 down to 3: every sample is dropped
  EXPECT_EQ(rd.BatchLen(), 0u);
  EXPECT_EQ(Count(root_.Log(), "receiveQueue len exceed!"), 1u);

  (void)clock_.SleepFor({}, seconds(1));
  auto s = MakeSamples(1);
  ConsumeOne(rd, std::move(s[0]), 3, 3);
  EXPECT_EQ(Count(root_.Log(), "receiveQueue len exceed!"), 2u);
  EXPECT_EQ(Count(root_.Log(),
                  "[ERROR][cache][StoreMetricValue] receiveQueue len exceed! (999 similar lines "
                  "left out)\n"),
            1u);
}

TEST_F(BatcherTest, ConsumeManyFillsBatchesInOrderAndDropsByOffset) {
  ReceiveData rd(config_, clock_, stats_, net_.client, 1000, Options());
  // Into an empty batch, short of package.size: no send.
  auto taken = MakeSamples(30, "m", 0);
  rd.ConsumeMany(taken, 0, 1000);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(rd.BatchLen(), 30u);
  // Onto a partial batch and across two batch ends.
  taken = MakeSamples(220, "m", 30);
  rd.ConsumeMany(taken, 0, 1000);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(net_.UpdateSizes(), (std::vector<size_t>{100, 100}));
  EXPECT_EQ(rd.BatchLen(), 50u);
  auto got = net_.server.transfer().Samples();
  ASSERT_EQ(got.size(), 200u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].tags(), "i=" + std::to_string(i));

  // Waiting 4, 3, 2 against a queue length of 3: the first two are dropped (logged once: the
  // same second).
  taken = MakeSamples(3, "m", 250);
  rd.ConsumeMany(taken, 4, 3);
  EXPECT_EQ(rd.BatchLen(), 51u);
  EXPECT_EQ(Count(root_.Log(), "[ERROR][cache][StoreMetricValue] receiveQueue len exceed!\n"), 1u);
  rd.SendData();
  got = net_.server.transfer().Samples();
  ASSERT_EQ(got.size(), 251u);
  EXPECT_EQ(got.back().tags(), "i=252");
}

TEST_F(BatcherTest, ThreeTriesThenSpooledWhenResendIsOnAndDroppedOtherwise) {
  net_.server.transfer().update.FailWith(support::Unavailable());
  for (bool enabled : {true, false}) {
    Edit([enabled](core::GlobalConfig& c) { c.resend.enabled = enabled; });
    ReceiveData rd(config_, clock_, stats_, net_.client, 1000, Options());
    clock_.ClearRandBounds();
    const size_t calls = net_.server.transfer().update.CallCount();
    const int64_t retries = stats_.transfer_retry_num.load();
    const size_t stored = StoredBatches().size();
    SendOne(rd);
    EXPECT_EQ(net_.server.transfer().update.CallCount() - calls, 3u);
    EXPECT_EQ(stats_.transfer_retry_num.load() - retries, 2);
    EXPECT_EQ(clock_.RandBounds(), (std::vector<int64_t>{5, 30}));
    auto backoff = rd.Backoff();
    EXPECT_EQ(backoff.req_count, 1);
    EXPECT_EQ(backoff.failed_count, 3);
    EXPECT_EQ(backoff.success_count, 0);
    auto all = StoredBatches();
    if (enabled) {
      ASSERT_EQ(all.size(), stored + 1);
      EXPECT_EQ(all.back().dir, cfg_->resend.datadir);
      EXPECT_EQ(all.back().batch, MakeSamples(1, "m"));
    } else {
      EXPECT_EQ(all.size(), stored);
    }
  }
  const std::string log = root_.Log();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        Count(log, "[ERROR][cache][sendData] ReceiveData， sender to transfer failed, retry  " +
                       std::to_string(i) + "\n"),
        2u);
  }
}

// The counts the exposition and the readiness check read: delivered, spooled and dropped
// samples, and since when samples have waited to be delivered (0 while every send delivered).
TEST_F(BatcherTest, CountsWhatBecameOfTheSamplesAndSinceWhenNoneWasDelivered) {
  Edit([](core::GlobalConfig& c) { c.resend.enabled = true; });
  ReceiveData rd(config_, clock_, stats_, net_.client, 3, Options());
  Feed(rd, 5);
  rd.SendData();
  EXPECT_EQ(stats_.batch_samples_sent.load(), 5);
  EXPECT_EQ(stats_.undelivered_since_ms.load(), 0);

  net_.server.transfer().update.FailWith(support::Unavailable());
  Feed(rd, 4);
  rd.SendData();
  const int64_t since = stats_.undelivered_since_ms.load();
  EXPECT_GT(since, 0);
  EXPECT_EQ(stats_.batch_samples_sent.load(), 5);
  EXPECT_EQ(stats_.batch_samples_spooled.load(), 4);
  Feed(rd, 2);
  rd.SendData();  // still failing: the wait counts from the first failed send
  EXPECT_EQ(stats_.undelivered_since_ms.load(), since);
  EXPECT_EQ(stats_.batch_samples_spooled.load(), 6);

  net_.server.transfer().update.FailWith(grpc::Status::OK);
  Feed(rd, 1);
  rd.SendData();
  EXPECT_EQ(stats_.batch_samples_sent.load(), 6);
  EXPECT_EQ(stats_.undelivered_since_ms.load(), 0);

  auto dropped = MakeSamples(10, "m", 0);
  rd.ConsumeMany(dropped, 12, 3);  // waiting 12 down to 3: every sample is dropped
  EXPECT_EQ(stats_.samples_dropped.load(), 10);
}

TEST_F(BatcherTest, TenFailedSendsOpenAWindowThatWidensAndSpoolsWithoutTries) {
  Edit([](core::GlobalConfig& c) { c.resend.enabled = false; });
  net_.server.transfer().update.FailWith(support::Unavailable());
  ReceiveData rd(config_, clock_, stats_, net_.client, 1000, Options());
  int sends = 10;  // the send inside each window counts towards the next ten
  for (int64_t want : {30, 60, 120, 300, 300}) {
    for (int i = 0; i < sends - 1; ++i) SendOne(rd);
    EXPECT_EQ(rd.Backoff().req_count, 9);
    SendOne(rd);
    auto b = rd.Backoff();
    EXPECT_EQ(b.sleep_time, want);
    EXPECT_EQ(b.start_sleep_time, now_.load());
    EXPECT_EQ(b.req_count, 0);

    // Inside the window: no tries, straight to the spool though resend is off.
    const size_t calls = net_.server.transfer().update.CallCount();
    const size_t stored = StoredBatches().size();
    now_ += want - 1;
    SendOne(rd);
    EXPECT_EQ(net_.server.transfer().update.CallCount(), calls);
    ASSERT_EQ(StoredBatches().size(), stored + 1);
    EXPECT_EQ(StoredBatches().back().dir, cfg_->resend.datadir);
    now_ += 2;
    sends = 9;
  }
  // Past the window the batcher tries again.
  const size_t calls = net_.server.transfer().update.CallCount();
  SendOne(rd);
  EXPECT_EQ(net_.server.transfer().update.CallCount(), calls + 3);
}

TEST_F(BatcherTest, NineFailuresAndOneSuccessCloseTheWindow) {
  ReceiveData rd(config_, clock_, stats_, net_.client, 1000, Options());
  // A window that has run out.
  rd.SetBackoff(BackoffState{0, 0, 0, 0, 0, kT0 - 1000, 120, 0, 0});
  net_.server.transfer().update.FailNext(27, support::Unavailable());
  for (int i = 0; i < 10; ++i) SendOne(rd);
  EXPECT_EQ(rd.Backoff(), BackoffState{});

  // Only successes: the window values stay as they are.
  rd.SetBackoff(BackoffState{0, 0, 0, 0, 0, kT0 - 1000, 120, 0, 0});
  for (int i = 0; i < 10; ++i) SendOne(rd);
  EXPECT_EQ(rd.Backoff(), (BackoffState{0, 0, 0, 0, 0, kT0 - 1000, 120, 0, 0}));
}

TEST_F(BatcherTest, NoGrayTryAndNoGrayLineWithoutGrayService) {
  net_.server.transfer().update.FailWith(support::Unavailable());
  ReceiveData rd(config_, clock_, stats_, net_.client, 1000, Options());
  const int64_t gray_retries = stats_.transfer_gray_retry_num.load();
  for (int i = 0; i < 11; ++i) SendOne(rd);
  EXPECT_EQ(net_.gray.transfer().update.CallCount(), 0u);
  EXPECT_EQ(stats_.transfer_gray_retry_num.load(), gray_retries);
  EXPECT_EQ(Printed().find("[gray]"), std::string::npos);
  EXPECT_EQ(Count(root_.Log(), "[grpc][sendData]"), 0u);
  for (const auto& s : StoredBatches()) EXPECT_EQ(s.dir, cfg_->resend.datadir);
}

TEST_F(BatcherTest, GrayServiceHasItsOwnTriesSpoolAndWindow) {
  Edit([](core::GlobalConfig& c) { c.transfer.gray = "on"; });
  net_.gray.transfer().update.FailWith(support::Unavailable());
  ReceiveData rd(config_, clock_, stats_, net_.client, 1000, Options());
  const int64_t gray_retries = stats_.transfer_gray_retry_num.load();
  SendOne(rd);
  EXPECT_EQ(net_.server.transfer().update.CallCount(), 1u);
  EXPECT_EQ(net_.gray.transfer().update.CallCount(), 3u);
  EXPECT_EQ(stats_.transfer_gray_retry_num.load() - gray_retries, 2);
  ASSERT_EQ(StoredBatches().size(), 1u);
  EXPECT_EQ(StoredBatches()[0].dir, cfg_->resend.datadirgray);
  EXPECT_EQ(Count(root_.Log(), "[grpc][sendData] sender to transfer gray failed, retry  2\n"), 1u);

  for (int i = 0; i < 9; ++i) SendOne(rd);
  auto b = rd.Backoff();
  EXPECT_EQ(b.sleep_time_gray, 30);
  EXPECT_EQ(b.start_sleep_time_gray, kT0);
  EXPECT_EQ(b.sleep_time, 0) << "the regular service succeeded throughout";

  const size_t gray_calls = net_.gray.transfer().update.CallCount();
  SendOne(rd);
  EXPECT_EQ(net_.gray.transfer().update.CallCount(), gray_calls);
  EXPECT_EQ(StoredBatches().back().dir, cfg_->resend.datadirgray);
  EXPECT_EQ(Printed(),
            "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: 1700000000, sleep "
            "time: 30\n");
}

// ---- the stop ----

TEST_F(BatcherTest, SpoolAtStopKeepsTheBatchAndTheQueueForEachServiceAndLaterSendsStoreNothing) {
  for (bool gray : {false, true}) {
    SCOPED_TRACE(gray ? "gray" : "regular only");
    Edit([gray](core::GlobalConfig& c) { c.transfer.gray = gray ? "on" : ""; });
    {
      std::lock_guard lock(mu_);
      stored_.clear();
    }
    ReceiveData rd(config_, clock_, stats_, net_.client, 1000, Options());
    Feed(rd, 30, "batched");
    for (auto& s : MakeSamples(50, "queued")) ASSERT_TRUE(rd.Put(std::move(s)));
    const size_t before = Count(root_.Log(), "[cache][SpoolAtStop] kept 80 samples");
    EXPECT_EQ(rd.SpoolAtStop(std::chrono::steady_clock::now() + 1s), 80u);
    EXPECT_EQ(rd.BatchLen(), 0u);
    EXPECT_EQ(rd.Queue().Size(), 0u);
    std::vector<Sample> want = MakeSamples(30, "batched");
    for (auto& s : MakeSamples(50, "queued")) want.push_back(s);
    auto stored = StoredBatches();
    ASSERT_EQ(stored.size(), gray ? 2u : 1u);
    EXPECT_EQ(stored[0].dir, cfg_->resend.datadir);
    EXPECT_EQ(stored[0].batch, want);
    if (gray) {
      EXPECT_EQ(stored[1].dir, cfg_->resend.datadirgray);
      EXPECT_EQ(stored[1].batch, want);
    }
    EXPECT_EQ(Count(root_.Log(),
                    "[cache][SpoolAtStop] kept 80 samples in the spool at stop (0 of a send in "
                    "flight)"),
              before + 1);
    EXPECT_EQ(net_.server.transfer().update.CallCount(), 0u) << "nothing is sent at the stop";

    // The stop owns the spool from here on.
    net_.server.transfer().update.FailWith(support::Unavailable());
    SendOne(rd);
    EXPECT_EQ(StoredBatches().size(), stored.size());
    net_.server.transfer().update.Reset();
    net_.server.transfer().ClearRecord();
  }
}

// A call in flight at the stop either ends before the deadline (its samples are delivered and
// not spooled again) or is abandoned (its samples are spooled for each service it had not
// reached, and a later answer stores nothing more).
TEST_F(BatcherTest, SpoolAtStopLetsAShortCallEndAndTakesOverOneThatDoesNot) {
  Edit([](core::GlobalConfig& c) {
    c.transfer.timeout = 60;
    c.transfer.gray = "on";
  });
  struct Case {
    std::string name;
    milliseconds stall;
    milliseconds wait;
    bool abandoned;
  };
  const Case cases[] = {
      {"ends in time", milliseconds(300), milliseconds(10000), false},
      {"abandoned", support::kStallForever, milliseconds(200), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      stored_.clear();
    }
    net_.server.transfer().ClearRecord();
    net_.server.transfer().update.Stall(c.stall);
    // No pause and no tick: the batch of 100 leaves full, as its hundredth sample comes.
    FakeClock clock;
    ReceiveData rd(config_, clock, stats_, net_.client, 1000, Options());
    rd.StartStoreMetricValue(1000, seconds(5));
    for (auto& s : MakeSamples(100, "sent")) ASSERT_TRUE(rd.Put(std::move(s)));
    ASSERT_TRUE(net_.server.transfer().update.WaitForCalls(1));
    for (auto& s : MakeSamples(20, "queued")) ASSERT_TRUE(rd.Put(std::move(s)));

    const auto t0 = std::chrono::steady_clock::now();
    const size_t kept = rd.SpoolAtStop(t0 + c.wait);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, c.wait + 2s);
    net_.server.transfer().update.ReleaseStalls();
    net_.server.transfer().update.Stall(milliseconds(0));
    rd.Stop();

    std::map<std::string, std::multiset<std::string>> by_dir;  // dir -> metrics of its batches
    for (const auto& st : StoredBatches()) {
      for (const auto& s : st.batch) by_dir[st.dir].insert(s.metric);
    }
    for (const auto& dir : {cfg_->resend.datadir, cfg_->resend.datadirgray}) {
      EXPECT_EQ(by_dir[dir].count("queued"), 20u) << dir;
    }
    // The gray service is never called once the stop has begun: the batch goes to its spool
    // either way, from the send itself when its regular call ended in time.
    EXPECT_EQ(by_dir[cfg_->resend.datadirgray].count("sent"), 100u);
    EXPECT_EQ(net_.gray.transfer().update.CallCount(), 0u);
    EXPECT_EQ(kept, 120u);
    if (c.abandoned) {
      EXPECT_EQ(by_dir[cfg_->resend.datadir].count("sent"), 100u);
      EXPECT_EQ(
          Count(root_.Log(), "kept 120 samples in the spool at stop (100 of a send in flight)"),
          1u);
    } else {
      EXPECT_EQ(by_dir[cfg_->resend.datadir].count("sent"), 0u) << "delivered, not spooled again";
      EXPECT_EQ(net_.server.transfer().Samples().size(), 100u);
      EXPECT_EQ(Count(root_.Log(), "kept 120 samples in the spool at stop (0 of a send in flight)"),
                1u);
    }
  }
}

// ---- the batcher task on a fake clock ----

class BatcherTaskTest : public BatcherTest {
 protected:
  static constexpr auto kFlush = seconds(5);

  // Starts the task and waits until it sleeps towards its first tick.
  void Start(ReceiveData& rd) {
    rd.StartStoreMetricValue(1000, kFlush);
    ASSERT_TRUE(Asleep(rd, 0));
  }
  // The task has taken every queued sample, holds batch_len of them and sleeps again.
  bool Asleep(ReceiveData& rd, size_t batch_len) {
    return PollUntil([&] {
      return rd.Queue().Size() == 0 && rd.BatchLen() == batch_len && fake_.Waiting() == 1;
    });
  }

  FakeClock fake_;
};

// One sample a second: the tick still comes every 5 s, with what gathered since the last one.
TEST_F(BatcherTaskTest, FlushComesOnTimeWhileSamplesKeepArriving) {
  ReceiveData rd(config_, fake_, stats_, net_.client, 1000, Options());
  Start(rd);
  auto samples = MakeSamples(12);
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_TRUE(rd.Put(samples[i]));
    ASSERT_TRUE(Asleep(rd, i % 5 + 1)) << i;
    fake_.Advance(seconds(1));
    ASSERT_TRUE(Asleep(rd, (i + 1) % 5 == 0 ? 0 : i % 5 + 1)) << i;
  }
  EXPECT_EQ(net_.UpdateSizes(), (std::vector<size_t>{5, 5}));
  auto got = net_.server.transfer().Samples();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].tags(), "i=" + std::to_string(i));
  EXPECT_EQ(rd.BatchLen(), 2u);
}

// A full batch leaves as its last sample comes, one put at a time or many at once, with no tick.
TEST_F(BatcherTaskTest, FullBatchIsSentAtOnce) {
  ReceiveData rd(config_, fake_, stats_, net_.client, 1000, Options());
  Start(rd);
  for (auto& s : MakeSamples(100, "one")) ASSERT_TRUE(rd.Put(std::move(s)));
  ASSERT_TRUE(net_.server.transfer().WaitForSamples(100));
  auto many = MakeSamples(230, "many");
  ASSERT_TRUE(rd.PutMany(many));
  ASSERT_TRUE(net_.server.transfer().WaitForSamples(300));
  ASSERT_TRUE(Asleep(rd, 30));
  EXPECT_EQ(net_.UpdateSizes(), (std::vector<size_t>{100, 100, 100}));
  EXPECT_EQ(fake_.Elapsed(), 0.0);
}

// A send that hangs holds the task; the samples put meanwhile wait in the queue, and the ticks
// missed are not made up. A stop then ends within its bound and spools the batch in flight and
// every sample put during the send.
TEST_F(BatcherTaskTest, StopDuringAHungSendStaysBoundedAndKeepsWhatCameMeanwhile) {
  Edit([](core::GlobalConfig& c) { c.transfer.timeout = 60; });
  net_.server.transfer().update.Stall(support::kStallForever);
  ReceiveData rd(config_, fake_, stats_, net_.client, 1000, Options());
  Start(rd);
  for (auto& s : MakeSamples(3, "sent")) ASSERT_TRUE(rd.Put(std::move(s)));
  ASSERT_TRUE(Asleep(rd, 3));
  fake_.Advance(kFlush);
  ASSERT_TRUE(net_.server.transfer().update.WaitForCalls(1));
  for (auto& s : MakeSamples(30, "queued")) ASSERT_TRUE(rd.Put(std::move(s)));
  fake_.Advance(4 * kFlush);
  EXPECT_EQ(rd.Queue().Size(), 30u);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rd.SpoolAtStop(t0 + milliseconds(200)), 33u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2));
  net_.server.transfer().update.ReleaseStalls();
  net_.server.transfer().update.Stall(milliseconds(0));
  rd.Stop();

  std::multiset<std::string> spooled;
  for (const auto& st : StoredBatches()) {
    EXPECT_EQ(st.dir, cfg_->resend.datadir);
    for (const auto& s : st.batch) spooled.insert(s.metric);
  }
  EXPECT_EQ(spooled.count("sent"), 3u);
  EXPECT_EQ(spooled.count("queued"), 30u);
  EXPECT_EQ(net_.server.transfer().update.CallCount(), 1u);
  EXPECT_EQ(Count(root_.Log(), "kept 33 samples in the spool at stop (3 of a send in flight)"), 1u);
}

}  // namespace
}  // namespace upload
