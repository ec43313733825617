// The process-wide agent log: a front that hands every line to the current
// RotateLogger, opened lazily with defaults if a line comes before InitLogger.
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/log_line.h"
#include "core/mutex.h"
#include "core/rotate_logger.h"

namespace core {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The current logger. Replaced only under InitMu(); callers read it without a
// lock. gen is bumped after every replacement so that a caller that met a
// closed logger can wait for its successor.
std::atomic<RotateLogger*> g_log{nullptr};
std::atomic<uint64_t> g_gen{0};
// The lowest level sent to standard error by LogToStderr; 0 while lines go to the file.
std::atomic<int> g_stderr_level{0};
// Set when the last opening failed (the old logger is closed by then): lines go to standard
// error, so that no caller waits for a successor. Cleared by the next successful opening.
std::atomic<bool> g_open_failed{false};

// Serialises opening and reopening.
core::Mutex& InitMu() {
  static core::Mutex mu;
  return mu;
}

// The sweep that every logger opened from now on takes over. Guarded by InitMu().
std::shared_ptr<WriterSweep>& Sweep() {
  static auto* sweep = new std::shared_ptr<WriterSweep>();
  return *sweep;
}

// Loggers replaced by a reload: closed, but never freed, because a caller may
// still hold a pointer to one (it then sees it closed and moves on). One small
// object per reload; never destroyed at exit while callers may still run.
std::vector<std::unique_ptr<RotateLogger>>& Retired() {
  static auto* retired = new std::vector<std::unique_ptr<RotateLogger>>();
  return *retired;
}

std::expected<void, std::string> InitLocked(const std::string& dir, const std::string& prefix,
                                            const std::string& suffix, int64_t size_mib,
                                            const std::string& level)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(InitMu()) {
  RotateOptions opts;
  if (!dir.empty()) opts.dir = dir;
  if (!prefix.empty()) opts.prefix = prefix;
  if (!suffix.empty()) opts.suffix = suffix;
  opts.size_bytes = size_mib > 0 ? size_mib * kMiB : 50 * kMiB;
  opts.level = ParseLevel(level.empty() ? "DEBUG" : level);

  // The old logger writes out what it has queued before the new one looks at
  // the files, so the resumed index sees their real sizes and the lines keep
  // their order.
  if (RotateLogger* old = g_log.load()) old->Close();
  auto made = NewRotateLogger(std::move(opts));
  g_open_failed.store(!made);
  if (made) {
    // Taken over with its due time: the old writer, which moved it on, has ended.
    (*made)->SetSweep(Sweep());
    if (RotateLogger* old = g_log.exchange(made->release())) Retired().emplace_back(old);
  }
  g_gen.fetch_add(1);
  g_gen.notify_all();
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

// Null when the log could not be opened.
RotateLogger* Current() {
  if (RotateLogger* log = g_log.load(std::memory_order_acquire)) return log;
  core::MutexLock lock(InitMu());
  if (!g_log.load() && !g_open_failed.load()) {
    if (auto opened = InitLocked("", "", "", 0, "DEBUG"); !opened) {
      std::printf("Init Logger fail: %s\n", opened.error().c_str());
      std::fflush(stdout);
    }
  }
  return g_log.load();
}

// Replaces the sweep of the current logger and of those opened later.
void InstallSweep(std::shared_ptr<WriterSweep> sweep) {
  core::MutexLock lock(InitMu());
  Sweep() = sweep;
  if (RotateLogger* log = g_log.load()) log->SetSweep(std::move(sweep));
}

}  // namespace

Level ParseLevel(std::string_view level) {
  if (level == "DEBUG" || level == "debug") return Level::kDebug;
  if (level == "INFO" || level == "info") return Level::kInfo;
  if (level == "WARN" || level == "warn") return Level::kWarn;
  if (level == "ERROR" || level == "error") return Level::kError;
  return Level::kInfo;
}

std::expected<void, std::string> InitLogger(const std::string& dir, const std::string& prefix,
                                            const std::string& suffix, int64_t size_mib,
                                            const std::string& level) {
  core::MutexLock lock(InitMu());
  return InitLocked(dir, prefix, suffix, size_mib, level);
}

void SetLogLevel(std::string_view level) {
  if (RotateLogger* log = Current()) log->SetLevel(ParseLevel(level));
}

void LogToStderr(Level level) { g_stderr_level.store(static_cast<int>(level)); }

bool LogEnabled(Level level) {
  if (const int to_stderr = g_stderr_level.load(std::memory_order_relaxed); to_stderr != 0) {
    return static_cast<int>(level) >= to_stderr;
  }
  // Not open yet: it will open at level DEBUG, which takes every line.
  RotateLogger* log = g_log.load(std::memory_order_acquire);
  return log == nullptr || static_cast<int>(level) >= static_cast<int>(log->level());
}

void LogWrite(Level level, std::string message) {
  if (const int to_stderr = g_stderr_level.load(std::memory_order_relaxed); to_stderr != 0) {
    if (static_cast<int>(level) >= to_stderr) StdWrite(level, std::move(message));
    return;
  }
  for (;;) {
    const uint64_t gen = g_gen.load();
    if (g_open_failed.load()) {
      StdWrite(level, std::move(message));
      return;
    }
    RotateLogger* log = Current();
    if (log != nullptr && log->Write(level, message)) return;
    if (log == nullptr) continue;  // the opening failed: standard error, above
    g_gen.wait(gen);               // met a logger closed by a reload; wait for its successor
  }
}

void StdWrite(Level level, std::string message) {
  // Written at once rather than queued: standard error is not rotated, and a
  // direct write loses nothing when the process ends.
  std::string line;
  AppendHeader(line, std::chrono::system_clock::now(), level);
  AppendMessage(line, message);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void SetLogSweep(std::function<void()> pass, Clock& clock, SteadyTime first_due,
                 std::chrono::nanoseconds period) {
  if (!pass) return ClearLogSweep();
  InstallSweep(std::make_shared<WriterSweep>(WriterSweep{
      .pass = std::move(pass), .period = period, .clock = &clock, .next_due = first_due}));
}

void ClearLogSweep() { InstallSweep(nullptr); }

void FlushLog(int timeout_ms) {
  if (RotateLogger* log = g_log.load(std::memory_order_acquire)) {
    (void)log->Flush(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0));
  }
}

}  // namespace core
