/*
 * Tests the lock types and the condition variable of core/mutex.h, with the state of a lock judged
 * from outside. Two helpers start a short thread that tries the lock, gives it back at once if it
 * got it, and reports the outcome. The tests compare that outcome with what the lock objects say
 * through owns_lock. Box bundles a mutex, the number it guards and two kinds of condition variable
 * for the waiting tests.
 */
#include "core/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <thread>

namespace core {
namespace {

using std::chrono::milliseconds;

// Whether another thread finds the lock free (a try_lock by the holder itself is undefined).
template <typename M>
bool FreeElsewhere(M& mu) {
  // No atomic is needed: the temporary thread is joined in the same statement, so its write
  // happens before the return reads the value.
  bool free = false;
  std::jthread([&] {
    free = mu.try_lock();
    if (free) mu.unlock();
  }).join();
  return free;
}

bool SharedFreeElsewhere(SharedMutex& mu) {
  bool free = false;
  std::jthread([&] {
    // Shared and exclusive probes differ on purpose: while readers hold the lock this one succeeds
    // and FreeElsewhere fails.
    free = mu.try_lock_shared();
    if (free) mu.unlock_shared();
  }).join();
  return free;
}

struct Box {
  Mutex mu;
  int n ABSL_GUARDED_BY(mu) = 0;
  CondVar cv;
  std::condition_variable_any any;
};

TEST(CondVar, WaitsUntilTheGuardedStateChangesAndTimesOutOtherwise) {
  Box box;
  // Either thread may get the lock first. If the setter wins, its notify finds no waiter, and the
  // wait returns at once because it checks the predicate before it sleeps.
  std::jthread setter([&] {
    MutexLock lock(box.mu);
    box.n = 1;
    box.cv.notify_all();
  });
  MutexLock lock(box.mu);
  box.cv.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.n == 1; });
  EXPECT_EQ(box.n, 1);
  // Nothing sets n to 2, so the wait runs out its 5 ms and returns the predicate's value, false.
  EXPECT_FALSE(box.cv.wait_for(lock, milliseconds(5),
                               [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.n == 2; }));
  EXPECT_FALSE(box.cv.wait_until(lock, std::chrono::steady_clock::now() + milliseconds(5),
                                 [&]()
                                     ABSL_EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.n == 2; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_FALSE(FreeElsewhere(box.mu));
}

// The wait lends the std::mutex and must hand it back held: the MutexLock alone lets it go, once.
TEST(CondVar, APredicateThatThrowsLeavesTheLockToItsMutexLock) {
  Box box;
  {
    MutexLock lock(box.mu);
    EXPECT_THROW(box.cv.wait(lock, []() -> bool { throw std::runtime_error("pred"); }),
                 std::runtime_error);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(FreeElsewhere(box.mu));
  }
  EXPECT_TRUE(FreeElsewhere(box.mu));
}

TEST(MutexLock, LetsGoAndRetakesAndWaitsOnAStopToken) {
  Box box;
  {
    MutexLock lock(box.mu, std::defer_lock);
    EXPECT_FALSE(lock.owns_lock());
    ASSERT_TRUE(lock.try_lock());
    box.n = 3;
    lock.unlock();
    EXPECT_TRUE(FreeElsewhere(box.mu));
    lock.lock();
    EXPECT_EQ(box.n, 3);
  }
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  MutexLock lock(box.mu);
  // n stays 3, so only the stop can end this wait. A stop requested before the wait begins is not
  // lost, since the token remembers it.
  EXPECT_FALSE(box.any.wait(lock, stop.get_token(),
                            [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.n == 4; }));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(SharedMutex, ReadersShareAndAWriterExcludesThem) {
  SharedMutex mu;
  {
    ReaderMutexLock a(mu);
    ReaderMutexLock b(mu);
    EXPECT_TRUE(SharedFreeElsewhere(mu));
    EXPECT_FALSE(FreeElsewhere(mu));
    // One reader is left, which is enough to keep a writer out.
    b.unlock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  {
    WriterMutexLock w(mu);
    EXPECT_FALSE(SharedFreeElsewhere(mu));
    w.unlock();
    EXPECT_TRUE(SharedFreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

}  // namespace
}  // namespace core
