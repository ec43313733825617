#include "host/statfs_guard.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "core/error.h"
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
    return std::unexpected(core::ErrnoText("statfs", mount_point, errno));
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
  // Keys (mount points) whose call timed out and has not returned yet.
  std::set<std::string, std::less<>> stuck ABSL_GUARDED_BY(mu);
};

// The mailbox between one worker thread and the guard. Fields guarded by
// State::mu.
struct StatfsGuard::Slot {
  core::CondVar cv;         // wakes the worker: a batch came, or stop
  std::vector<Item> batch;  // the calls to make, in order
  size_t next = 0;          // index of the item the worker takes next
  size_t done = 0;          // items answered so far
  // When the worker started its current call; the hand-off time until it
  // takes the first item.
  std::chrono::steady_clock::time_point started_at;
  bool abandoned = false;  // the caller stopped waiting: end after this call
  bool stop = false;       // no more batches will come
  bool exited = false;     // the thread has left its loop
};

namespace {

// The error text of a refusal of the call named what; detail is the thread error of kNoWorker.
std::string RefusalText(const std::string& what, StatfsGuard::Refusal why,
                        std::chrono::nanoseconds wait, const std::string& detail = {}) {
  switch (why) {
    case StatfsGuard::Refusal::kTimedOut:
      return core::Sprintf("%s: no answer within %d ms", what,
                           std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    case StatfsGuard::Refusal::kSkipped:
      return core::Sprintf("%s: skipped, an earlier call has not returned", what);
    case StatfsGuard::Refusal::kNoWorker:
      break;
  }
  return core::Sprintf("%s: no worker thread: %s", what, detail);
}

void Refuse(const auto& item, StatfsGuard::Refusal why, const std::string& detail = {}) {
  item.fail(StatfsGuard::CallError{why, RefusalText(item.what, why, item.wait, detail)});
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
          // Copies: a stuck call returns long after the batch is gone.
          const std::string key = slot->batch[i].key;
          const std::function<std::function<void()>()> call = slot->batch[i].call;
          slot->started_at = std::chrono::steady_clock::now();
          lock.unlock();
          std::function<void()> store = call();
          lock.lock();
          if (slot->abandoned) {
            // A fresh worker took the rest; this one only frees the key.
            state->stuck.erase(key);
            abandoned = true;
            break;
          }
          store();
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
  std::vector<Item> items;
  items.reserve(mount_points.size());
  for (size_t i = 0; i < mount_points.size(); ++i) {
    Result* const answer = &out[i];
    items.push_back(Item{
        mount_points[i], "statfs " + mount_points[i], wait_,
        [state = state_, mount_point = mount_points[i], answer]() -> std::function<void()> {
          return [answer, r = state->statfs(mount_point)]() mutable { *answer = std::move(r); };
        },
        [answer](CallError e) { *answer = std::unexpected(std::move(e.text)); }});
  }
  RunItems(items);
  return out;
}

void StatfsGuard::RunItems(std::vector<Item>& items) {
  core::MutexLock call(call_mu_);
  Reap();
  todo_.clear();
  {
    core::MutexLock lock(state_->mu);
    for (Item& item : items) {
      if (state_->stuck.contains(item.key)) {
        Refuse(item, Refusal::kSkipped);
      } else {
        todo_.push_back(std::move(item));
      }
    }
  }
  while (!todo_.empty()) {
    if (!slot_) {
      if (auto started = StartWorker(); !started) {
        for (const Item& item : todo_) Refuse(item, Refusal::kNoWorker, started.error());
        todo_.clear();
        break;
      }
    }
    RunBatch();
  }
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
  // Each call has its own wait, counted from its start (the hand-off for the first).
  auto deadline = [&] { return slot.started_at + slot.batch[slot.done].wait; };
  for (;;) {
    if (state_->cv.wait_until(lock, deadline(), [&] { return slot.done == n; })) {
      slot.batch.clear();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline()) break;
  }

  const size_t late = slot.done;
  Refuse(slot.batch[late], Refusal::kTimedOut);
  if (slot.next == late) {
    // The worker never got the CPU to start the batch: no call hangs, so
    // nothing is marked or abandoned, and the rest share this one wait.
    for (size_t i = late + 1; i < n; ++i) Refuse(slot.batch[i], Refusal::kTimedOut);
    slot.batch.clear();
    slot.next = slot.done = 0;
    return;
  }
  state_->stuck.insert(slot.batch[late].key);
  slot.abandoned = true;
  for (size_t i = late + 1; i < n; ++i) {
    Item& rest = slot.batch[i];
    // The same key again after its call got stuck: no second thread on it.
    if (state_->stuck.contains(rest.key)) {
      Refuse(rest, Refusal::kSkipped);
    } else {
      todo_.push_back(std::move(rest));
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
