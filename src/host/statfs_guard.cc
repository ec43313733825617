#include "host/statfs_guard.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/mutex.h"
#include "core/task_group.h"

namespace host {

std::expected<FsStat, std::string> SystemStatfs(const std::string& mount_point) {
  struct statfs st {};
  int rc = 0;
  do {
    rc = ::statfs(mount_point.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(core::Sprintf("statfs %s: %s", mount_point, std::strerror(errno)));
  }
  FsStat out;
  out.frsize = static_cast<uint64_t>(st.f_frsize);
  out.blocks = static_cast<uint64_t>(st.f_blocks);
  out.bfree = static_cast<uint64_t>(st.f_bfree);
  out.bavail = static_cast<uint64_t>(st.f_bavail);
  out.files = static_cast<uint64_t>(st.f_files);
  out.ffree = static_cast<uint64_t>(st.f_ffree);
  return out;
}

// Shared by the guard and every worker thread, so a worker whose call outlives
// the guard still has it.
struct StatfsGuard::State {
  explicit State(StatfsFn fn) : statfs(std::move(fn)) {}

  const StatfsFn statfs;
  core::Mutex mu;  // guards `stuck` and the fields of every Slot
  // Waited on by the caller of a batch and by WaitStuck; signalled when a
  // batch is answered and when a worker leaves its loop.
  core::CondVar cv;
  // Mount points whose call timed out and has not returned yet.
  std::set<std::string, std::less<>> stuck ABSL_GUARDED_BY(mu);
};

// The mailbox between one worker thread and the guard. Fields guarded by
// State::mu.
struct StatfsGuard::Slot {
  core::CondVar cv;            // wakes the worker: a batch came, or stop
  std::vector<Item> batch;     // the mount points to stat, in order
  size_t next = 0;             // index of the item the worker takes next
  size_t done = 0;             // items answered so far
  // When the worker started its current call; the hand-off time until it
  // takes the first item.
  std::chrono::steady_clock::time_point started_at;
  bool abandoned = false;  // the caller stopped waiting: end after this call
  bool stop = false;       // no more batches will come
  bool exited = false;     // the thread has left its loop
};

namespace {

std::string SkippedError(const std::string& mount_point) {
  return core::Sprintf("statfs %s: skipped, an earlier call has not returned", mount_point);
}

}  // namespace

StatfsGuard::StatfsGuard(StatfsFn statfs, std::chrono::nanoseconds wait)
    : state_(std::make_shared<State>(std::move(statfs))), wait_(wait) {}

StatfsGuard::~StatfsGuard() {
  {
    core::MutexLock call(call_mu_);
    if (slot_) {
      {
        core::MutexLock lock(state_->mu);
        slot_->stop = true;
      }
      slot_->cv.notify_all();
      worker_.join();  // idle between calls: ends at once
      slot_.reset();
    }
  }
  Reap();
  // Calls still stuck keep their thread; it ends when the call returns.
  core::MutexLock lock(abandoned_mu_);
  for (Abandoned& a : abandoned_) a.thread.detach();
  abandoned_.clear();
}

std::expected<void, std::string> StatfsGuard::StartWorker() {
  auto slot = std::make_shared<Slot>();
  // The thread holds its own references, never the guard's.
  try {
    worker_ = std::thread([state = state_, slot] {
      core::NameThisThread("statfs");
      core::MutexLock lock(state->mu);
      bool abandoned = false;
      while (!abandoned) {
        slot->cv.wait(lock, [&] { return slot->stop || slot->next < slot->batch.size(); });
        if (slot->next >= slot->batch.size()) break;
        do {
          const size_t i = slot->next++;
          // A copy: a stuck call returns long after the caller's string is gone.
          const std::string mount_point = *slot->batch[i].mount_point;
          slot->started_at = std::chrono::steady_clock::now();
          lock.unlock();
          Result answer = state->statfs(mount_point);
          lock.lock();
          if (slot->abandoned) {
            // A fresh worker took the rest; this one only frees the mount point.
            state->stuck.erase(mount_point);
            abandoned = true;
            break;
          }
          *slot->batch[i].answer = std::move(answer);
          slot->done = i + 1;
        } while (slot->next < slot->batch.size());
        // Only the end of a batch wakes the caller; it finds a later start
        // of the current call by itself when its deadline passes.
        if (!abandoned) state->cv.notify_all();
      }
      slot->exited = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error& e) {  // out of threads: this call fails, the next tries again
    return std::unexpected(std::string(e.what()));
  }
  slot_ = std::move(slot);
  return {};
}

std::expected<FsStat, std::string> StatfsGuard::Stat(const std::string& mount_point) {
  return std::move(StatSpan(std::span(&mount_point, 1)).front());
}

std::vector<std::expected<FsStat, std::string>> StatfsGuard::StatMany(
    const std::vector<std::string>& mount_points) {
  return StatSpan(mount_points);
}

std::vector<StatfsGuard::Result> StatfsGuard::StatSpan(std::span<const std::string> mount_points) {
  std::vector<Result> out(mount_points.size());
  core::MutexLock call(call_mu_);
  Reap();
  todo_.clear();
  {
    core::MutexLock lock(state_->mu);
    for (size_t i = 0; i < mount_points.size(); ++i) {
      if (state_->stuck.contains(mount_points[i])) {
        out[i] = std::unexpected(SkippedError(mount_points[i]));
      } else {
        todo_.push_back(Item{&mount_points[i], &out[i]});
      }
    }
  }
  while (!todo_.empty()) {
    if (!slot_) {
      if (auto started = StartWorker(); !started) {
        for (const Item& item : todo_) {
          *item.answer = std::unexpected(
              core::Sprintf("statfs %s: no worker thread: %s", *item.mount_point, started.error()));
        }
        todo_.clear();
        break;
      }
    }
    RunBatch();
  }
  return out;
}

void StatfsGuard::RunBatch() {
  core::MutexLock lock(state_->mu);
  Slot& slot = *slot_;
  slot.batch.swap(todo_);
  todo_.clear();
  slot.next = 0;
  slot.done = 0;
  slot.started_at = std::chrono::steady_clock::now();
  slot.cv.notify_one();
  const size_t n = slot.batch.size();
  for (;;) {
    if (state_->cv.wait_until(lock, slot.started_at + wait_, [&] { return slot.done == n; })) {
      slot.batch.clear();
      return;
    }
    if (std::chrono::steady_clock::now() >= slot.started_at + wait_) break;
  }

  const size_t late = slot.done;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait_).count();
  auto timed_out = [ms](const Item& item) {
    *item.answer =
        std::unexpected(core::Sprintf("statfs %s: no answer within %d ms", *item.mount_point, ms));
  };
  timed_out(slot.batch[late]);
  if (slot.next == late) {
    // The worker never got the CPU to start the batch: no call hangs, so
    // nothing is marked or abandoned, and the rest share this one wait.
    for (size_t i = late + 1; i < n; ++i) timed_out(slot.batch[i]);
    slot.batch.clear();
    slot.next = slot.done = 0;
    return;
  }
  state_->stuck.insert(*slot.batch[late].mount_point);
  slot.abandoned = true;
  for (size_t i = late + 1; i < n; ++i) {
    const Item& rest = slot.batch[i];
    // The same mount point again after its call got stuck: no second thread on it.
    if (state_->stuck.contains(*rest.mount_point)) {
      *rest.answer = std::unexpected(SkippedError(*rest.mount_point));
    } else {
      todo_.push_back(rest);
    }
  }
  slot.batch.clear();
  lock.unlock();
  core::MutexLock a(abandoned_mu_);
  abandoned_.push_back(Abandoned{std::move(worker_), std::move(slot_)});
}

bool StatfsGuard::Stuck(const std::string& mount_point) const {
  core::MutexLock lock(state_->mu);
  return state_->stuck.contains(mount_point);
}

void StatfsGuard::Reap() {
  std::vector<std::thread> done;
  {
    core::MutexLock a(abandoned_mu_);
    if (abandoned_.empty()) return;
    core::MutexLock lock(state_->mu);
    auto rest = std::stable_partition(abandoned_.begin(), abandoned_.end(),
                                      [](const Abandoned& x) { return !x.slot->exited; });
    for (auto it = rest; it != abandoned_.end(); ++it) done.push_back(std::move(it->thread));
    abandoned_.erase(rest, abandoned_.end());
  }
  // Each has left its loop; joining waits only for the thread to end.
  for (std::thread& t : done) t.join();
}

bool StatfsGuard::WaitStuck(std::chrono::nanoseconds timeout) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    core::MutexLock a(abandoned_mu_);
    for (const Abandoned& x : abandoned_) slots.push_back(x.slot);
  }
  {
    core::MutexLock lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] {
      return std::all_of(slots.begin(), slots.end(),
                         [](const std::shared_ptr<Slot>& s) { return s->exited; });
    });
  }
  Reap();
  core::MutexLock a(abandoned_mu_);
  return abandoned_.empty();
}

}  // namespace host
