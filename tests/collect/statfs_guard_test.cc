#include "collect/statfs_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

namespace collect {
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
// whose calls wait until `release` is counted down. Shared by pointer so a
// call that outlives the test body still finds it.
struct FakeFs {
  std::latch release{1};
  std::mutex mu;  // guards calls
  std::map<std::string, int> calls;
  std::atomic<int> returned_hung{0};

  int Calls(const std::string& mp) {
    std::lock_guard lock(mu);
    return calls[mp];
  }

  static StatfsFn Fn(const std::shared_ptr<FakeFs>& fs) {
    return [fs](const std::string& mp) -> std::expected<FsStat, std::string> {
      {
        std::lock_guard lock(fs->mu);
        ++fs->calls[mp];
      }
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
}  // namespace collect
