// Mutexes and scoped locks that carry clang's capability annotations, so that -Wthread-safety
// checks every ABSL_GUARDED_BY member and ABSL_EXCLUSIVE_LOCKS_REQUIRED function; libstdc++'s
// own carry none. Members keep std::mutex's and std::unique_lock's lower-case names, so that a
// conversion changes types only and std::condition_variable_any and std::scoped_lock take them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "core/thread_annotations.h"

namespace core {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  // Tells the checker that the caller holds the lock where it cannot see it (a callback).
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Exclusive (lock) or shared (lock_shared) holders; see WriterMutexLock and ReaderMutexLock.
class ABSL_LOCKABLE SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  bool try_lock_shared() ABSL_SHARED_TRYLOCK_FUNCTION(true) { return mu_.try_lock_shared(); }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope, as std::unique_lock does: it may be let go and taken again, or
// made with std::defer_lock and taken later. A BasicLockable, for std::condition_variable_any.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(&mu), owns_(true) {
    mu.lock();
  }
  MutexLock(Mutex& mu, std::defer_lock_t) ABSL_LOCKS_EXCLUDED(mu) : mu_(&mu), owns_(false) {}
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {
    if (owns_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mu_->lock();
    owns_ = true;
  }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return owns_ = mu_->try_lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() {
    owns_ = false;
    mu_->unlock();
  }
  bool owns_lock() const { return owns_; }
  Mutex* mutex() const { return mu_; }

 private:
  Mutex* mu_;
  bool owns_;
};

// Holds a SharedMutex exclusively for its scope, as std::unique_lock does; it may be let go early.
class ABSL_SCOPED_LOCKABLE WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu.lock();
  }
  ~WriterMutexLock() ABSL_UNLOCK_FUNCTION() {
    if (owns_) mu_.unlock();
  }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

  void unlock() ABSL_UNLOCK_FUNCTION() {
    owns_ = false;
    mu_.unlock();
  }

 private:
  SharedMutex& mu_;
  bool owns_ = true;
};

// Holds a SharedMutex shared for its scope, as std::shared_lock does; it may be let go early.
class ABSL_SCOPED_LOCKABLE ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu), owns_(true) {
    mu.lock_shared();
  }
  ~ReaderMutexLock() ABSL_UNLOCK_FUNCTION() {
    if (owns_) mu_.unlock_shared();
  }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

  void unlock() ABSL_UNLOCK_FUNCTION() {
    owns_ = false;
    mu_.unlock_shared();
  }

 private:
  SharedMutex& mu_;
  bool owns_;
};

// std::condition_variable over a MutexLock. The predicates run with the lock held; a lambda
// that reads guarded members says so with ABSL_EXCLUSIVE_LOCKS_REQUIRED, as the checker cannot
// see through the wait.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) {
    Adopted native(lock);
    cv_.wait(native.lock);
  }
  template <typename Pred>
  void wait(MutexLock& lock, Pred pred) {
    Adopted native(lock);
    cv_.wait(native.lock, std::move(pred));
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(MutexLock& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    Adopted native(lock);
    return cv_.wait_until(native.lock, deadline);
  }
  template <typename Clock, typename Duration, typename Pred>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Pred pred) {
    Adopted native(lock);
    return cv_.wait_until(native.lock, deadline, std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Pred pred) {
    Adopted native(lock);
    return cv_.wait_for(native.lock, timeout, std::move(pred));
  }

 private:
  // The held std::mutex lent to std::condition_variable for one wait, and handed back held
  // even when a predicate throws, so that the MutexLock alone lets it go.
  struct Adopted {
    explicit Adopted(MutexLock& held) : lock(held.mutex()->mu_, std::adopt_lock) {}
    ~Adopted() { (void)lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace core
