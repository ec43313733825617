// The rotating file behind the agent log: one bounded write queue drained by a
// writer thread, which also follows the line count and moves to a new file when
// the current one is too big, has vanished, or belongs to another day.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/mutex.h"

namespace core {

struct RotateOptions {
  std::string dir = "log";
  std::string prefix = "kesterfold_";
  std::string suffix = ".log";
  int64_t size_bytes = 50 * 1024 * 1024;
  Level level = Level::kDebug;
  // Wall time of line headers and of the date in file names; tests move it across midnight.
  // Not owned; must outlive the logger. The machine's clock when null.
  Clock* clock = nullptr;
  // Lower bound between two existence checks of the current file. Under a
  // burst one lookup covers every line counted since the last one, so a
  // deleted or outdated file is noticed at most this long after its line.
  std::chrono::microseconds exist_check_gap = std::chrono::milliseconds(2);
};

// A job the writer thread runs between two batches of lines: first at next_due, then every
// period on that grid (a run that ends late skips the times it missed). The log sweep belongs
// here: it works on the log's own disk, so a disk that holds it holds the writer anyway.
struct WriterSweep {
  std::function<void()> pass;
  std::chrono::nanoseconds period{std::chrono::seconds(1)};
  // Its due times and the writer's wait for them; not owned, must outlive every logger that
  // holds the sweep.
  Clock* clock = nullptr;
  // Moved on by the writer that runs the pass; a logger takes it over only once the one
  // before it is closed.
  SteadyTime next_due{};
};

// "<dir>/<prefix><yyyy><mm><dd><idx><suffix>" for the local date of `t`.
std::string LogFileName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                        std::chrono::system_clock::time_point t, int64_t idx);

// Reads the index out of a log file name. Errors: "invalid log filename" when
// `file` does not contain `dir`, "parse idx failed: invalid format" otherwise.
std::expected<int32_t, std::string> ParseIdx(std::string_view file, std::string_view dir,
                                             std::string_view prefix, std::string_view suffix);

class RotateLogger {
 public:
  // Size of the write queue in lines; a caller waits for room beyond it.
  static constexpr uint64_t kQueueLines = 1000;
  // Every this many lines the size of the current file is checked.
  static constexpr uint64_t kSizeCheckEvery = 100;

  // Use NewRotateLogger.
  RotateLogger(RotateOptions opts, int64_t idx);
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;
  // Close()s.
  ~RotateLogger();

  // Counts the line, drops it below the level, else stamps the header and
  // queues it, waiting while the queue is full. Never touches the file.
  // Returns false (line not queued) once Close() has begun.
  bool Write(Level level, std::string_view message);

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

  // Waits up to `timeout` until the writer has made the checks of every line
  // counted so far and has written every line queued so far. True when done.
  bool Flush(std::chrono::milliseconds timeout);

  // Has the writer run sweep's pass when it is due (null: no sweep), after a pass that is
  // running has ended. Lines queued during a pass wait for it; those the pass writes itself
  // never wait for room. Not from within the pass.
  void SetSweep(std::shared_ptr<WriterSweep> sweep);

  // Stops the writer, which first writes what is queued; closes the file.
  // Idempotent.
  void Close();

  int64_t idx() const { return idx_.load(); }
  // Path of the file that newly queued lines go to.
  std::string CurrentPath() const;

 private:
  friend std::expected<std::unique_ptr<RotateLogger>, std::string> NewRotateLogger(
      RotateOptions opts);

  struct File;
  // Lines queued for one file; a reopen starts a new chunk.
  struct Chunk {
    std::shared_ptr<File> file;
    std::string bytes;
    uint64_t lines = 0;
  };

  std::string NameFor(int64_t idx) const;
  // Opens the file for idx_ (creating the directory) and makes it current.
  // On failure nothing changes and the error text is returned.
  std::expected<void, std::string> Reopen();
  void Start();
  // REQUIRES: mu_ held by lock; releases it. Wakes the writer for a new count or line.
  // The analysis cannot follow a lock released through the caller's MutexLock.
  void Wake(core::MutexLock& lock) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  void WriterLoop();
  void CheckSize();
  void CheckExist();

  const RotateOptions opts_;
  Clock& clock_;  // opts_.clock or the machine's clock
  std::atomic<int> level_;
  std::atomic<int64_t> idx_;

  // Line count; callers add, the writer follows. Own cache line: every caller bumps it.
  alignas(64) std::atomic<uint64_t> cnt_{0};
  // Set by the writer while it has nothing to do, so that the next caller of a line that is
  // not written wakes it. Read by every caller, written rarely.
  alignas(64) std::atomic<bool> rotate_idle_{false};
  // Owned by the writer thread (and by Reopen before it starts).
  std::shared_ptr<File> file_;

  // State below is protected by mu_.
  alignas(64) mutable core::Mutex mu_;
  core::CondVar writer_cv_;
  core::CondVar room_cv_;
  core::CondVar written_cv_;
  core::CondVar sweep_cv_;  // a pass has ended
  std::vector<Chunk> pending_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<File> current_ ABSL_GUARDED_BY(mu_);  // file that new lines go to
  std::string spare_ ABSL_GUARDED_BY(mu_);              // written-out buffer kept for its capacity
  uint64_t pending_lines_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t queued_ ABSL_GUARDED_BY(mu_) = 0;     // lines ever queued
  uint64_t written_ ABSL_GUARDED_BY(mu_) = 0;    // lines ever handed to write(2)
  uint64_t processed_ ABSL_GUARDED_BY(mu_) = 0;  // counts whose checks are done
  bool kick_ ABSL_GUARDED_BY(mu_) = false;  // a count or line came since the writer last looked
  bool writer_waiting_ ABSL_GUARDED_BY(mu_) = false;
  // Stopped to end the writer's wait on the sweep's clock; no state while it waits otherwise.
  std::stop_source writer_wake_ ABSL_GUARDED_BY(mu_){std::nostopstate};
  std::shared_ptr<WriterSweep> sweep_ ABSL_GUARDED_BY(mu_);
  bool sweeping_ ABSL_GUARDED_BY(mu_) = false;  // the writer is running sweep_'s pass
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int room_waiters_ ABSL_GUARDED_BY(mu_) = 0;
  int flush_waiters_ ABSL_GUARDED_BY(mu_) = 0;

  core::Mutex close_mu_;  // serialises Close()
  std::jthread writer_;
};

// Finds where to go on after a restart (the newest of today's files, or the
// next index when it is over the size), opens that file and starts the
// writer thread. A failure to open is returned.
std::expected<std::unique_ptr<RotateLogger>, std::string> NewRotateLogger(RotateOptions opts);

}  // namespace core
