#include "core/rotate_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/error.h"
#include "core/log_line.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "core/unique_fd.h"

namespace core {
namespace {

Clock& MachineClock() {
  // Never destroyed: loggers retired at a re-initialisation may still ask it for the time.
  static auto* clock = new RealClock();
  return *clock;
}

using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kDefaultSizeBytes = 50 * 1024 * 1024;
// A buffer that grew past this for one huge message is not kept for reuse.
constexpr size_t kMaxSpareBytes = 1 << 20;

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string DatePrefix(std::string_view dir, std::string_view prefix,
                       std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTime(t);
  return fmt::format("{}/{}{}{:02}{:02}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the lines; nothing to report them to
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The logger whose writer this thread is: the lines its sweep writes must not wait for room
// that only this thread makes.
thread_local const RotateLogger* t_writer_of = nullptr;

}  // namespace

struct RotateLogger::File {
  File(int f, std::string p) : fd(f), path(std::move(p)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  const UniqueFd fd;
  const std::string path;
};

std::string LogFileName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                        std::chrono::system_clock::time_point t, int64_t idx) {
  return fmt::format("{}{}{}", DatePrefix(dir, prefix, t), idx, suffix);
}

std::expected<int32_t, std::string> ParseIdx(std::string_view file, std::string_view dir,
                                             std::string_view prefix, std::string_view suffix) {
  if (file.find(dir) == std::string_view::npos) {
    return std::unexpected(std::string("invalid log filename"));
  }
  std::string_view rest = file.substr(std::min(file.size(), dir.size() + 1));
  // Prefix and suffix are quoted: they are literal parts of the name, and an
  // unquoted "(" or "+" would break the pattern or miss our own files.
  const RE2 re(RE2::QuoteMeta(prefix) + "[0-9]{8}(.*)" + RE2::QuoteMeta(suffix));
  std::string digits;
  int32_t idx = 0;
  if (re.ok() && RE2::PartialMatch(rest, re, &digits)) {
    const char* end = digits.data() + digits.size();
    auto [p, ec] = std::from_chars(digits.data(), end, idx);
    if (!digits.empty() && ec == std::errc() && p == end) return idx;
  }
  return std::unexpected(std::string("parse idx failed: invalid format"));
}

RotateLogger::RotateLogger(RotateOptions opts, int64_t idx)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : MachineClock()),
      level_(static_cast<int>(opts_.level)),
      idx_(idx) {}

RotateLogger::~RotateLogger() { Close(); }

std::string RotateLogger::NameFor(int64_t idx) const {
  return LogFileName(opts_.dir, opts_.prefix, opts_.suffix, clock_.WallNow(), idx);
}

std::string RotateLogger::CurrentPath() const {
  core::MutexLock lock(mu_);
  return current_ ? current_->path : std::string();
}

std::expected<void, std::string> RotateLogger::Reopen() {
  std::error_code ec;
  std::filesystem::create_directories(opts_.dir, ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", opts_.dir, ec.message()));
  std::string name = NameFor(idx_.load());
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrnoText("open", name, errno));
  file_ = std::make_shared<File>(fd, std::move(name));
  // Lines queued before this point stay bound to the old file and are
  // written there; the old file closes once they are out.
  core::MutexLock lock(mu_);
  current_ = file_;
  return {};
}

void RotateLogger::Start() {
  writer_ = std::jthread([this] {
    NameThisThread("log-writer");
    t_writer_of = this;
    WriterLoop();
  });
}

bool RotateLogger::Write(Level level, std::string_view message) {
  const uint64_t n = cnt_.fetch_add(1) + 1;
  // The writer reads the count itself; it only needs waking for a line it does not write
  // when a size check is due or it has gone idle.
  const bool kick = n % kSizeCheckEvery == 0 || rotate_idle_.load();
  if (static_cast<int>(level) < level_.load(std::memory_order_relaxed)) {
    if (kick) {
      core::MutexLock lock(mu_);
      Wake(lock);
    }
    return true;
  }

  thread_local std::string head;
  head.clear();
  AppendHeader(head, clock_.WallNow(), level);

  const bool own = t_writer_of == this;
  core::MutexLock lock(mu_);
  while (pending_lines_ >= kQueueLines && !closed_ && !own) {
    ++room_waiters_;
    room_cv_.wait(lock);
    --room_waiters_;
  }
  // The writer's own lines (its sweep's) still go out after a Close: it writes them before it
  // ends.
  if (closed_ && !own) return false;
  if (pending_.empty() || pending_.back().file != current_) {
    pending_.push_back(Chunk{current_, std::move(spare_), 0});
    spare_ = std::string();
  }
  Chunk& chunk = pending_.back();
  chunk.bytes.append(head);
  AppendMessage(chunk.bytes, message);
  ++chunk.lines;
  ++pending_lines_;
  ++queued_;
  Wake(lock);
  return true;
}

void RotateLogger::Wake(core::MutexLock& lock) {
  kick_ = true;
  rotate_idle_.store(false);
  const bool wake = writer_waiting_;
  writer_waiting_ = false;
  std::stop_source on_clock = wake ? writer_wake_ : std::stop_source(std::nostopstate);
  lock.unlock();
  if (wake) {
    writer_cv_.notify_one();
    on_clock.request_stop();
  }
}

void RotateLogger::SetSweep(std::shared_ptr<WriterSweep> sweep) {
  if (sweep && (!sweep->pass || sweep->clock == nullptr)) sweep.reset();
  core::MutexLock lock(mu_);
  if (t_writer_of != this) {
    while (sweeping_) sweep_cv_.wait(lock);
  }
  sweep_ = std::move(sweep);
  Wake(lock);  // its due time may be earlier than the writer's wait
}

void RotateLogger::CheckSize() {
  struct stat st {};
  if (::fstat(file_->fd.get(), &st) != 0) return;
  if (st.st_size < opts_.size_bytes) return;
  idx_.fetch_add(1);
  if (!Reopen()) idx_.fetch_sub(1);  // keep using the old file; the next check retries
}

void RotateLogger::CheckExist() {
  struct stat st {};
  if (::stat(NameFor(idx_.load()).c_str(), &st) == 0) return;
  // Deleted from outside, or the date has changed: same index, today's name.
  (void)Reopen();
}

void RotateLogger::WriterLoop() {
  std::vector<Chunk> batch;
  uint64_t seen = 0;
  bool exist_due = false;
  SteadyClock::time_point last_exist = SteadyClock::now() - opts_.exist_check_gap;
  core::MutexLock lock(mu_);
  for (;;) {
    kick_ = false;
    batch.swap(pending_);
    pending_lines_ = 0;
    if (!batch.empty() && room_waiters_ > 0) room_cv_.notify_all();
    const bool closing = closed_;
    const uint64_t n = cnt_.load();
    lock.unlock();

    // The queued lines first, so that a size check sees them in the file.
    uint64_t lines = 0;
    for (const Chunk& c : batch) {
      WriteAll(c.file->fd.get(), c.bytes);
      lines += c.lines;
    }
    std::string keep;
    if (!batch.empty()) keep = std::move(batch.front().bytes);
    keep.clear();
    batch.clear();  // drops the last reference to a replaced file, closing it

    // Counts seen+1..n: one size check if a multiple of 100 is among them, one existence check
    // if any other count is. Not once closing: what is queued then goes to the current file.
    if (!closing && n != seen) {
      const uint64_t size_checks = n / kSizeCheckEvery - seen / kSizeCheckEvery;
      if (n - seen > size_checks) exist_due = true;
      if (size_checks > 0) CheckSize();
      seen = n;
    }
    const auto now = SteadyClock::now();
    if (!closing && exist_due && now - last_exist >= opts_.exist_check_gap) {
      CheckExist();
      last_exist = now;
      exist_due = false;
    }

    lock.lock();
    if (keep.capacity() <= kMaxSpareBytes && keep.capacity() > spare_.capacity()) {
      spare_ = std::move(keep);
    }
    written_ += lines;
    if (!exist_due || closing) processed_ = seen;
    if (flush_waiters_ > 0) written_cv_.notify_all();
    if (closing && pending_.empty()) return;  // closed, and everything queued is written
    // Due before the lines queued meanwhile: under a steady stream of lines it would never run
    // otherwise, and those lines wait only as long as the pass takes.
    if (sweep_ && !closed_ && sweep_->clock->SteadyNow() >= sweep_->next_due) {
      const std::shared_ptr<WriterSweep> sweep = sweep_;
      sweeping_ = true;
      lock.unlock();
      sweep->pass();
      lock.lock();
      sweep->next_due = NextOnGrid(sweep->next_due, sweep->period, sweep->clock->SteadyNow());
      sweeping_ = false;
      sweep_cv_.notify_all();
      continue;
    }
    if (!pending_.empty() || kick_ || closed_) continue;
    if (exist_due) {
      writer_waiting_ = true;
      writer_cv_.wait_until(lock, last_exist + opts_.exist_check_gap,
                            [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
                              return !pending_.empty() || kick_ || closed_;
                            });
      writer_waiting_ = false;
      continue;
    }
    // Idle: announce it, then look once more so that a line counted just before the
    // announcement is not missed (callers check the flag after counting).
    rotate_idle_.store(true);
    if (cnt_.load() != seen) {
      rotate_idle_.store(false);
      continue;
    }
    writer_waiting_ = true;
    if (const std::shared_ptr<WriterSweep> sweep = sweep_) {
      // Lines or the sweep's due time, whichever comes first; the wait goes through the
      // sweep's clock, and a caller's Wake or Close stops it.
      writer_wake_ = std::stop_source();
      const std::stop_token woken = writer_wake_.get_token();
      const SteadyTime due = sweep->next_due;
      lock.unlock();
      (void)sweep->clock->SleepUntil(woken, due);
      lock.lock();
      writer_wake_ = std::stop_source(std::nostopstate);
    } else {
      writer_cv_.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return !pending_.empty() || kick_ || closed_;
      });
    }
    writer_waiting_ = false;
    rotate_idle_.store(false);
  }
}

bool RotateLogger::Flush(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  const uint64_t target = cnt_.load();
  core::MutexLock lock(mu_);
  ++flush_waiters_;
  // Every line counted so far has had its checks, then every line queued by then is written.
  bool done = written_cv_.wait_until(lock, deadline, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return processed_ >= target || closed_;
  });
  if (done) {
    const uint64_t want = queued_;
    done = written_cv_.wait_until(
        lock, deadline, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return written_ >= want; });
  }
  --flush_waiters_;
  return done;
}

void RotateLogger::Close() {
  core::MutexLock guard(close_mu_);
  std::stop_source on_clock(std::nostopstate);
  {
    core::MutexLock lock(mu_);
    closed_ = true;
    on_clock = writer_wake_;
  }
  on_clock.request_stop();
  writer_cv_.notify_all();
  room_cv_.notify_all();
  written_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  {
    core::MutexLock lock(mu_);
    current_.reset();
  }
  file_.reset();
}

std::expected<std::unique_ptr<RotateLogger>, std::string> NewRotateLogger(RotateOptions opts) {
  // assign(1, c): GCC 12 at -O3 misreads operator=(const char*) here as an overlapping copy.
  if (opts.dir.empty()) opts.dir.assign(1, '.');
  if (opts.dir.size() > 1 && opts.dir.back() == '/') opts.dir.pop_back();
  if (opts.size_bytes <= 0) opts.size_bytes = kDefaultSizeBytes;

  // Today's files: the newest by modification time (whole seconds) is where
  // the previous run stopped; on a tie the higher index wins, since several
  // files can fill up within one second.
  Clock& clock = opts.clock != nullptr ? *opts.clock : MachineClock();
  const std::string today = DatePrefix(opts.dir, opts.prefix, clock.WallNow());
  struct Candidate {
    std::string path;
    int64_t mtime;
    int64_t idx;
    int64_t size;
  };
  std::vector<Candidate> found;
  if (DIR* d = ::opendir(opts.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string path = opts.dir + "/" + e->d_name;
      if (!path.starts_with(today)) continue;
      const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) continue;
      struct stat st {};
      const bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
      if (!ok) continue;
      const int64_t idx = ParseIdx(path, opts.dir, opts.prefix, opts.suffix).value_or(0);
      found.push_back({std::move(path), st.st_mtim.tv_sec, idx, st.st_size});
    }
    ::closedir(d);
  }
  int64_t idx = 0;
  if (!found.empty()) {
    const auto newest = std::max_element(found.begin(), found.end(), [](auto& a, auto& b) {
      return std::tie(a.mtime, a.idx, a.path) < std::tie(b.mtime, b.idx, b.path);
    });
    idx = newest->size > opts.size_bytes ? newest->idx + 1 : newest->idx;
  }

  auto logger = std::make_unique<RotateLogger>(std::move(opts), idx);
  if (auto opened = logger->Reopen(); !opened) return std::unexpected(opened.error());
  logger->Start();
  return logger;
}

}  // namespace core
