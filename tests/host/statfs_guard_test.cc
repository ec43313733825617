#include "host/statfs_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Threads of this process; a guard that leaves a thread behind shows here.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count to come back to. Starts and joins one thread first, so
// that a runtime's helper thread made on the first thread start (sanitizers)
// is already counted.
size_t BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

// Waits until the thread count is back at `want` (a joined thread may take a
// moment to leave /proc).
bool ThreadCountReturnsTo(size_t want) {
  for (int i = 0; i < 500; ++i) {
    if (ThreadCount() == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A statfs stand-in: answers at once, except for the mount point "/hung",
// whose calls wait until `release` is counted down, and mount points starting
// with "/slow", whose calls take `slow`. Shared by pointer so a call that
// outlives the test body still finds it.
struct FakeFs {
  std::latch release{1};
  std::chrono::milliseconds slow{0};
  std::mutex mu;  // guards calls and order
  std::map<std::string, int> calls;
  std::vector<std::string> order;  // mount points in the order they were called
  std::atomic<int> returned_hung{0};

  int Calls(const std::string& mp) {
    std::lock_guard lock(mu);
    return calls[mp];
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu);
    return order;
  }

  static StatfsFn Fn(const std::shared_ptr<FakeFs>& fs) {
    return [fs](const std::string& mp) -> std::expected<FsStat, std::string> {
      {
        std::lock_guard lock(fs->mu);
        ++fs->calls[mp];
        fs->order.push_back(mp);
      }
      if (mp.starts_with("/slow")) std::this_thread::sleep_for(fs->slow);
      if (mp == "/hung") {
        fs->release.wait();
        fs->returned_hung.fetch_add(1);
      }
      if (mp == "/gone") return std::unexpected(std::string("statfs /gone: No such file"));
      return FsStat{
          .frsize = 4096, .blocks = mp.size(), .bfree = 1, .bavail = 1, .files = 10, .ffree = 5};
    };
  }
};

TEST(StatfsGuardTest, CallsRunOnANamedWorker) {
  std::string name;
  StatfsGuard guard([&name](const std::string&) -> std::expected<FsStat, std::string> {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    return FsStat{};
  });
  ASSERT_TRUE(guard.Stat("/").has_value());
  EXPECT_EQ(name, "statfs");
}

TEST(StatfsGuardTest, StuckMountIsBoundedNotRetriedAndReadAgainOnceItAnswers) {
  const size_t threads_before = BaselineThreadCount();
  auto fs = std::make_shared<FakeFs>();
  {
    StatfsGuard guard(FakeFs::Fn(fs), 100ms);

    auto ok = guard.Stat("/data");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->blocks, 5u);
    auto gone = guard.Stat("/gone");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "statfs /gone: No such file");  // the call's own error, unchanged

    auto hung = guard.Stat("/hung");
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error(), "statfs /hung: no answer within 100 ms");
    EXPECT_TRUE(guard.Stuck("/hung"));
    EXPECT_FALSE(guard.Stuck("/data"));

    // While stuck: refused without a new call; other mounts are still served.
    auto again = guard.Stat("/hung");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "statfs /hung: skipped, an earlier call has not returned");
    EXPECT_EQ(fs->Calls("/hung"), 1);
    ok = guard.Stat("/data");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(fs->Calls("/data"), 2);
    EXPECT_FALSE(guard.WaitStuck(10ms));

    fs->release.count_down();
    EXPECT_TRUE(guard.WaitStuck(10s));
    EXPECT_FALSE(guard.Stuck("/hung"));
    auto back = guard.Stat("/hung");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->blocks, 5u);
    EXPECT_EQ(fs->Calls("/hung"), 2);
  }
  EXPECT_TRUE(ThreadCountReturnsTo(threads_before));
}

// Another call that a hung disk holds (the spool walk) shares the worker with its own bound: a
// stuck one holds one thread, is refused while stuck, and neither it nor a hung mount keeps the
// other kind of call from being answered.
TEST(StatfsGuardTest, OtherCallsShareTheWorkerEachWithItsOwnBound) {
  const size_t threads_before = BaselineThreadCount();
  auto fs = std::make_shared<FakeFs>();
  auto walk = std::make_shared<std::latch>(1);
  std::atomic<int> walks{0};
  {
    StatfsGuard guard(FakeFs::Fn(fs), 1s);
    std::function<uint64_t()> hung_walk = [walk, &walks] {
      walks.fetch_add(1);
      walk->wait();
      return uint64_t{7};
    };
    EXPECT_EQ(guard.Call<uint64_t>("du /spool", 10s, [] { return uint64_t{3}; }).value(), 3u);

    const auto started = std::chrono::steady_clock::now();
    auto hung = guard.Call<uint64_t>("du /spool", 100ms, hung_walk);
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().why, StatfsGuard::Refusal::kTimedOut);
    EXPECT_EQ(hung.error().text, "du /spool: no answer within 100 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // its own bound, not the statfs one
    EXPECT_TRUE(guard.Stuck("du /spool"));

    // The mounts are still stated; a hung one is abandoned as well, and the walk is refused at
    // once on every later call rather than given a thread each.
    EXPECT_TRUE(guard.Stat("/data").has_value());
    EXPECT_FALSE(guard.Stat("/hung").has_value());
    for (int tick = 0; tick < 3; ++tick) {
      auto again = guard.Call<uint64_t>("du /spool", 100ms, hung_walk);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().why, StatfsGuard::Refusal::kSkipped);
      EXPECT_EQ(again.error().text, "du /spool: skipped, an earlier call has not returned");
      EXPECT_TRUE(guard.Stat("/data").has_value());
    }
    EXPECT_EQ(walks.load(), 1);
    EXPECT_EQ(ThreadCount(), threads_before + 3);  // the worker and the two stuck calls

    walk->count_down();
    fs->release.count_down();
    EXPECT_TRUE(guard.WaitStuck(10s));
    EXPECT_EQ(guard.Call<uint64_t>("du /spool", 1s, hung_walk).value(), 7u);
  }
  EXPECT_TRUE(ThreadCountReturnsTo(threads_before));
}

TEST(StatfsGuardTest, GuardDestroyedWhileACallIsStuck) {
  const size_t threads_before = BaselineThreadCount();
  auto fs = std::make_shared<FakeFs>();
  {
    StatfsGuard guard(FakeFs::Fn(fs), 50ms);
    EXPECT_FALSE(guard.Stat("/hung").has_value());
    EXPECT_TRUE(guard.Stat("/data").has_value());
  }  // one worker joined, the stuck one left running
  EXPECT_EQ(fs->returned_hung.load(), 0);
  fs->release.count_down();
  // The stuck thread returns into state it owns (a use after free here is
  // what the sanitizer build would catch) and ends on its own.
  EXPECT_TRUE(ThreadCountReturnsTo(threads_before));
  EXPECT_EQ(fs->returned_hung.load(), 1);
}

TEST(StatfsGuardTest, CallsFromSeveralThreadsAreAllAnswered) {
  auto fs = std::make_shared<FakeFs>();
  StatfsGuard guard(FakeFs::Fn(fs), 10s);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        const std::string mp = "/m" + std::to_string(t);
        for (int i = 0; i < 50; ++i) {
          auto r = guard.Stat(mp);
          if (!r || r->blocks != mp.size()) failures.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(fs->Calls("/m" + std::to_string(t)), 50);
}

// What a batch answer should be: the fake's value for the mount point (its
// blocks are the length of the name), or an error with this text.
struct Want {
  std::string error;  // empty: a value
};

void ExpectAnswers(const std::vector<std::string>& batch,
                   const std::vector<std::expected<FsStat, std::string>>& got,
                   const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), batch.size());
  ASSERT_EQ(want.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(batch[i]);
    if (want[i].error.empty()) {
      ASSERT_TRUE(got[i].has_value()) << got[i].error();
      EXPECT_EQ(got[i]->blocks, batch[i].size());
    } else {
      ASSERT_FALSE(got[i].has_value());
      EXPECT_EQ(got[i].error(), want[i].error);
    }
  }
}

TEST(StatfsGuardTest, BatchGoesOnPastAHungMountWhichIsRefusedUntilItAnswers) {
  const size_t threads_before = BaselineThreadCount();
  auto fs = std::make_shared<FakeFs>();
  {
    StatfsGuard guard(FakeFs::Fn(fs), 1s);
    const std::vector<std::string> batch = {"/a", "/bb", "/hung", "/cccc", "/gone"};
    const Want ok{};
    const Want gone{"statfs /gone: No such file"};

    const auto start = std::chrono::steady_clock::now();
    auto first = guard.StatMany(batch);
    const auto took = std::chrono::steady_clock::now() - start;
    ExpectAnswers(batch, first, {ok, ok, {"statfs /hung: no answer within 1000 ms"}, ok, gone});
    EXPECT_EQ(fs->Order(), batch);  // in order, each once
    // The hung mount costs the batch one wait; the ones after it do not wait
    // for it a second time (generous bound: the machine is shared).
    EXPECT_LT(took, 1900ms);
    EXPECT_TRUE(guard.Stuck("/hung"));

    // While stuck: refused without a new call, the others read as usual.
    auto second = guard.StatMany(batch);
    ExpectAnswers(batch, second,
                  {ok, ok, {"statfs /hung: skipped, an earlier call has not returned"}, ok, gone});
    EXPECT_EQ(fs->Calls("/hung"), 1);
    EXPECT_EQ(fs->Calls("/cccc"), 2);

    fs->release.count_down();
    EXPECT_TRUE(guard.WaitStuck(10s));
    EXPECT_FALSE(guard.Stuck("/hung"));
    auto third = guard.StatMany(batch);
    ExpectAnswers(batch, third, {ok, ok, ok, ok, gone});
    EXPECT_EQ(fs->Calls("/hung"), 2);
  }
  EXPECT_TRUE(ThreadCountReturnsTo(threads_before));
}

TEST(StatfsGuardTest, HungMountAnywhereInABatch) {
  const Want ok{};
  const Want timed_out{"statfs /hung: no answer within 100 ms"};
  const Want skipped{"statfs /hung: skipped, an earlier call has not returned"};
  struct Case {
    const char* name;
    std::vector<std::string> batch;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"first", {"/hung", "/a", "/bb"}, {timed_out, ok, ok}},
      {"last", {"/a", "/bb", "/hung"}, {ok, ok, timed_out}},
      // A second thread on the hung mount would be the start of a pile-up.
      {"twice", {"/hung", "/a", "/hung", "/bb"}, {timed_out, ok, skipped, ok}},
  };
  const size_t threads_before = BaselineThreadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = std::make_shared<FakeFs>();
    {
      StatfsGuard guard(FakeFs::Fn(fs), 100ms);
      ExpectAnswers(c.batch, guard.StatMany(c.batch), c.want);
      EXPECT_LE(fs->Calls("/hung"), 1);
      fs->release.count_down();
      EXPECT_TRUE(guard.WaitStuck(10s));
      // The worker that took over after the hung call still serves.
      ExpectAnswers({"/a", "/hung"}, guard.StatMany({"/a", "/hung"}), {ok, ok});
    }
    EXPECT_TRUE(ThreadCountReturnsTo(threads_before));
  }
}

// Each mount point gets the whole wait from the start of its own call, not
// from the start of the batch: three calls of 0.4 s each under a 1 s wait.
TEST(StatfsGuardTest, EachCallOfABatchHasItsOwnWait) {
  auto fs = std::make_shared<FakeFs>();
  fs->slow = 400ms;
  StatfsGuard guard(FakeFs::Fn(fs), 1s);
  const std::vector<std::string> batch = {"/slow1", "/slow22", "/slow333"};
  ExpectAnswers(batch, guard.StatMany(batch), {{}, {}, {}});
  EXPECT_FALSE(guard.Stuck("/slow333"));
}

TEST(StatfsGuardTest, GuardDestroyedWhileABatchCallIsStuck) {
  const size_t threads_before = BaselineThreadCount();
  auto fs = std::make_shared<FakeFs>();
  {
    StatfsGuard guard(FakeFs::Fn(fs), 50ms);
    const std::vector<std::string> batch = {"/a", "/hung", "/bb"};
    ExpectAnswers(batch, guard.StatMany(batch), {{}, {"statfs /hung: no answer within 50 ms"}, {}});
  }  // the answers and the batch are gone before the stuck call returns
  fs->release.count_down();
  EXPECT_TRUE(ThreadCountReturnsTo(threads_before));
  EXPECT_EQ(fs->returned_hung.load(), 1);
}

TEST(StatfsGuardTest, BatchesAndSingleCallsFromSeveralThreads) {
  auto fs = std::make_shared<FakeFs>();
  StatfsGuard guard(FakeFs::Fn(fs), 10s);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        const std::string mp = "/m" + std::to_string(t);
        const std::vector<std::string> batch = {mp, mp + "x", mp + "xx"};
        for (int i = 0; i < 50; ++i) {
          if (t % 2 == 0) {
            auto r = guard.Stat(mp);
            if (!r || r->blocks != mp.size()) failures.fetch_add(1);
            continue;
          }
          auto r = guard.StatMany(batch);
          for (size_t k = 0; k < batch.size(); ++k) {
            if (r.size() != batch.size() || !r[k] || r[k]->blocks != batch[k].size()) {
              failures.fetch_add(1);
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fs->Calls("/m0"), 50);
  EXPECT_EQ(fs->Calls("/m1xx"), 50);
}

TEST(StatfsGuardTest, SystemStatfs) {
  auto root = SystemStatfs("/");
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_GT(root->frsize, 0u);

  auto missing = SystemStatfs("/no/such/mount/point");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), HasSubstr("statfs /no/such/mount/point: "));

  // The default guard uses it.
  StatfsGuard guard;
  auto guarded = guard.Stat("/");
  ASSERT_TRUE(guarded.has_value()) << guarded.error();
  EXPECT_EQ(guarded->frsize, root->frsize);
}

}  // namespace
}  // namespace host
