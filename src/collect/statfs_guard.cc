#include "collect/statfs_guard.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/log.h"

namespace collect {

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
  std::mutex mu;               // guards `stuck` and the fields of every Slot
  std::condition_variable cv;  // signalled on every change of a Slot
  // Mount points whose call timed out and has not returned yet.
  std::set<std::string, std::less<>> stuck;
};

// The mailbox between one worker thread and the guard. Fields guarded by
// State::mu.
struct StatfsGuard::Slot {
  std::optional<std::string> request;  // mount point to stat
  std::optional<std::expected<FsStat, std::string>> result;
  bool abandoned = false;  // the caller stopped waiting: end after this call
  bool stop = false;       // no more requests will come
  bool exited = false;     // the thread has left its loop
};

StatfsGuard::StatfsGuard(StatfsFn statfs, std::chrono::nanoseconds wait)
    : state_(std::make_shared<State>(std::move(statfs))), wait_(wait) {}

StatfsGuard::~StatfsGuard() {
  {
    std::lock_guard call(call_mu_);
    if (slot_) {
      {
        std::lock_guard lock(state_->mu);
        slot_->stop = true;
      }
      state_->cv.notify_all();
      worker_.join();  // idle between calls: ends at once
      slot_.reset();
    }
  }
  Reap();
  // Calls still stuck keep their thread; it ends when the call returns.
  std::lock_guard lock(abandoned_mu_);
  for (Abandoned& a : abandoned_) a.thread.detach();
  abandoned_.clear();
}

std::expected<void, std::string> StatfsGuard::StartWorker() {
  auto slot = std::make_shared<Slot>();
  // The thread holds its own references, never the guard's.
  try {
    worker_ = std::thread([state = state_, slot] {
      std::unique_lock lock(state->mu);
      for (;;) {
        state->cv.wait(lock, [&] { return slot->stop || slot->request.has_value(); });
        if (!slot->request) break;
        const std::string mount_point = *slot->request;
        lock.unlock();
        auto answer = state->statfs(mount_point);
        lock.lock();
        slot->request.reset();
        if (slot->abandoned) {
          // A fresh worker serves the later calls; this one only frees the mount point.
          state->stuck.erase(mount_point);
          break;
        }
        slot->result = std::move(answer);
        state->cv.notify_all();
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
  std::lock_guard call(call_mu_);
  Reap();
  {
    std::lock_guard lock(state_->mu);
    if (state_->stuck.contains(mount_point)) {
      return std::unexpected(
          core::Sprintf("statfs %s: skipped, an earlier call has not returned", mount_point));
    }
  }
  if (!slot_) {
    if (auto started = StartWorker(); !started) {
      return std::unexpected(
          core::Sprintf("statfs %s: no worker thread: %s", mount_point, started.error()));
    }
  }

  std::unique_lock lock(state_->mu);
  slot_->result.reset();
  slot_->request = mount_point;
  state_->cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  if (state_->cv.wait_until(lock, deadline, [&] { return slot_->result.has_value(); })) {
    auto answer = std::move(*slot_->result);
    slot_->result.reset();
    return answer;
  }
  slot_->abandoned = true;
  state_->stuck.insert(mount_point);
  lock.unlock();
  {
    std::lock_guard a(abandoned_mu_);
    abandoned_.push_back(Abandoned{std::move(worker_), std::move(slot_)});
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait_).count();
  return std::unexpected(core::Sprintf("statfs %s: no answer within %d ms", mount_point, ms));
}

bool StatfsGuard::Stuck(const std::string& mount_point) const {
  std::lock_guard lock(state_->mu);
  return state_->stuck.contains(mount_point);
}

void StatfsGuard::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard a(abandoned_mu_);
    std::lock_guard lock(state_->mu);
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
    std::lock_guard a(abandoned_mu_);
    for (const Abandoned& x : abandoned_) slots.push_back(x.slot);
  }
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] {
      return std::all_of(slots.begin(), slots.end(),
                         [](const std::shared_ptr<Slot>& s) { return s->exited; });
    });
  }
  Reap();
  std::lock_guard a(abandoned_mu_);
  return abandoned_.empty();
}

}  // namespace collect
