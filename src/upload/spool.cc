#include "upload/spool.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "core/mutex.h"

namespace upload {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The directory part of dir + "/" + name, spelled as the caller spelled dir.
std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
}

// One line of a spool file as the reader hands it out.
struct SpoolFileLine {
  // The line without its line feed; for a line longer than Spool::kMaxLineBytes only its first
  // core::kLogExcerptBytes, for the log.
  std::string_view text;
  uint64_t size = 0;  // the line's whole length
  bool too_long = false;
};

// Lines of a spool file, read in pieces of at most the 4096-byte buffer. A line of up to
// Spool::kMaxLineBytes is gathered whole; a longer one is passed over to its line feed keeping
// only its start, so that no file (a sparse one, a stream of zeros) can make the reader grow. A
// read error leaves what was read so far in place, so the next call goes on with the same line.
class LineReader {
 public:
  explicit LineReader(ReadFile& file) : file_(file) {}

  // The next line; nothing after the last line. The view lives until the next call.
  std::expected<std::optional<SpoolFileLine>, FsError> Next() {
    if (returned_long_) {
      long_line_.clear();
      long_size_ = 0;
      returned_long_ = false;
    }
    for (;;) {
      if (start_ < end_) {
        const char* b = buf_ + start_;
        const char* nl = static_cast<const char*>(std::memchr(b, '\n', end_ - start_));
        if (nl != nullptr) {
          size_t len = static_cast<size_t>(nl - b);
          start_ += len + 1;
          if (!has_partial_) {
            return std::optional<SpoolFileLine>(SpoolFileLine{std::string_view(b, len), len});
          }
          Gather(b, len);
          return TakeLong();
        }
        Gather(b, end_ - start_);
        has_partial_ = true;
        start_ = end_ = 0;
      }
      if (at_end_) {
        if (!has_partial_) return std::optional<SpoolFileLine>();
        return TakeLong();
      }
      auto got = file_.Read(buf_, sizeof(buf_));
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) {
        at_end_ = true;
      } else {
        start_ = 0;
        end_ = *got;
      }
    }
  }

 private:
  void Gather(const char* b, size_t n) {
    long_size_ += n;
    if (long_size_ <= Spool::kMaxLineBytes) {
      long_line_.append(b, n);
    } else if (long_line_.size() > core::kLogExcerptBytes) {
      long_line_.resize(core::kLogExcerptBytes);
      long_line_.shrink_to_fit();
    } else if (long_line_.size() < core::kLogExcerptBytes) {
      long_line_.append(b, std::min(n, core::kLogExcerptBytes - long_line_.size()));
    }
  }

  std::optional<SpoolFileLine> TakeLong() {
    has_partial_ = false;
    returned_long_ = true;
    return SpoolFileLine{long_line_, long_size_, long_size_ > Spool::kMaxLineBytes};
  }

  ReadFile& file_;
  char buf_[Spool::kBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  // Part of a line that did not fit in the buffer (or met a read error) is
  // gathered in long_line_; long_size_ counts all of it.
  bool has_partial_ = false;
  bool returned_long_ = false;
  std::string long_line_;
  uint64_t long_size_ = 0;
};

}  // namespace

std::expected<void, core::JsonError> ParseSpoolLine(std::string_view line, Sample& mv) {
  mv.metric.clear();
  mv.endpoint.clear();
  mv.tags.clear();
  mv.value = 0;
  mv.timestamp = 0;
  mv.metric_type.clear();
  mv.frequency = 0;
  core::JsonReader r(line);
  if (auto t = r.Peek(); t && *t != core::JsonType::kObject) {
    r.TypeMismatch("MetricValue", "object");
  } else if (t) {
    sample::ReadMetricValue(r, mv);
  }
  return r.Finish();
}

// ---------------------------------------------------------------------------
// FileStateMap

void FileStateMap::ModifyFileState(const std::string& name, FileOperate writing) {
  const int64_t now = clock_.UnixNow();
  std::shared_ptr<FileStateLock> lock;
  {
    core::MutexLock guard(mu_);
    SweepLocked(now);
    auto it = map_.find(name);
    if (it != map_.end() && it->second.expires > now) {
      lock = it->second.lock;
    } else {
      lock = std::make_shared<FileStateLock>();
      lock->file_name = name;
    }
    map_[name] = Entry{lock, now + kLifetime};
  }
  core::MutexLock entry(lock->mu);
  lock->is_writing = writing;
}

FileOperate FileStateMap::GetFileState(const std::string& name) {
  const int64_t now = clock_.UnixNow();
  std::shared_ptr<FileStateLock> lock;
  {
    core::MutexLock guard(mu_);
    auto it = map_.find(name);
    if (it == map_.end() || it->second.expires <= now) return false;
    lock = it->second.lock;
  }
  core::MutexLock entry(lock->mu);
  return lock->is_writing;
}

size_t FileStateMap::Size() {
  core::MutexLock guard(mu_);
  return map_.size();
}

void FileStateMap::SweepLocked(int64_t now) {
  if (now < next_sweep_) return;
  std::erase_if(map_, [now](const auto& kv) { return kv.second.expires <= now; });
  next_sweep_ = now + kSweepEvery;
}

// ---------------------------------------------------------------------------
// Spool

SpaceLimits SpaceLimitsOf(const core::ResenderConfig& resend) {
  // Past this many MiB the byte count would not fit in 64 bits; nobody means less by it.
  static constexpr int64_t kMaxMiB = std::numeric_limits<int64_t>::max() >> 20;
  auto bytes = [](int64_t mib) { return mib <= 0 ? 0 : std::min(mib, kMaxMiB) << 20; };
  return SpaceLimits{bytes(resend.maxsize), bytes(resend.minfree)};
}

std::expected<int64_t, std::string> ParseSpoolName(std::string_view name) {
  auto fail = [name](std::string_view why) {
    return std::unexpected("parsing \"" + std::string(name) + "\": " + std::string(why));
  };
  std::string_view s = name;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Spool::Spool(core::ConfigStore& config, core::Clock& clock, TransferStats& stats, Sender& sender,
             SpoolOptions options)
    : config_(config),
      clock_(clock),
      stats_(stats),
      sender_(sender),
      options_(std::move(options)),
      fs_(options_.fs != nullptr ? *options_.fs : PosixSpoolFs()),
      file_states_(clock) {}

Spool::~Spool() { Stop(); }

void Spool::Stop() { tasks_.Stop(); }

bool Spool::Pause(std::stop_token stop, milliseconds d) { return PauseOrStop(clock_, stop, d); }

void Spool::StartToStore(SampleSpan batch, const std::string& dir) {
  const int64_t now = clock_.UnixNow();
  const int64_t splittime = Cfg()->resend.splittime;
  const int64_t current = store_time_stamp_.load();
  std::string name = std::to_string(current);
  // A current file named more than splittime ahead (the clock was set back) is ready for the
  // refill like any old one, so batches go to a file named now.
  if (current == 0 || now - current > splittime || current - now > splittime) {
    std::string chosen = GetDataFileName(dir, now);
    if (!chosen.empty()) {
      name = std::move(chosen);
    } else {
      // The old current file is past its time: the refill may be reading it
      // or may delete it ("0" counts as expired at once), so a batch stored
      // there could be lost unsent. A file named after now is neither.
      name = std::to_string(now);
    }
  }
  name = MakeRoom(dir, std::move(name), now);
  StoreThroughBuff(dir + "/" + name, batch);
  WakeRefills();
}

std::string Spool::MakeRoom(const std::string& dir, std::string name, int64_t now) {
  const SpaceLimits limits = SpaceLimitsOf(Cfg()->resend);
  if (!limits.any()) return name;
  core::MutexLock lock(space_mu_);
  DirSpace& space = space_[dir];
  std::optional<int64_t> free = FreeBytes("startToStore", dir, limits);
  // Room is made before the write, so the batch itself may pass resend.maxsize by its size.
  auto over = [&] {
    return (limits.max_bytes > 0 && space.bytes >= limits.max_bytes) ||
           (free && *free < limits.min_free);
  };
  if (space.counted && !over()) return name;
  // Not counted yet, or over a limit: one listing counts the files and finds the oldest. Without
  // a listing nothing can be chosen, and the count stands.
  const std::optional<std::vector<SizedFile>> files = ListSized(dir);
  if (!files) return name;
  space.bytes = 0;
  for (const SizedFile& f : *files) space.bytes += f.size;
  space.counted = true;
  if (!over()) return name;
  const SizedFile* target = nullptr;
  for (const SizedFile& f : *files) {
    if (f.name == name) {
      target = &f;
    } else if (over()) {
      RemoveForSpace("startToStore", dir, f, limits, space, free);
    }
  }
  // The target holds the newest batches, so it goes last; the batch then starts a new file.
  if (over() && target != nullptr && target->size > 0 &&
      RemoveForSpace("startToStore", dir, *target, limits, space, free)) {
    name = std::to_string(now);
    store_time_stamp_.store(now);
  }
  return name;
}

std::optional<std::vector<Spool::SizedFile>> Spool::ListSized(const std::string& dir) {
  auto names = fs_.List(dir);
  // The store's own listing logs such a failure.
  if (!names) return std::nullopt;
  std::vector<SizedFile> files;
  for (const auto& n : *names) {
    auto stamp = ParseSpoolName(n);
    if (!stamp) continue;
    const EntryInfo info = fs_.Info(dir + "/" + n);
    if (info.kind == EntryKind::kRegular) files.push_back(SizedFile{*stamp, n, info.size});
  }
  std::sort(files.begin(), files.end(), [](const SizedFile& a, const SizedFile& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.name < b.name;
  });
  return files;
}

bool Spool::RemoveForSpace(std::string_view op, const std::string& dir, const SizedFile& f,
                           const SpaceLimits& limits, DirSpace& space,
                           std::optional<int64_t>& free) {
  const std::string path = dir + "/" + f.name;
  if (auto rm = fs_.Remove(path); !rm) {
    core::ERRORF("[cache][%s]  remove file err: %v\n", op, rm.error().text);
    return false;
  }
  stats_.spool_space_removed_num.fetch_add(1);
  if (free && *free < limits.min_free) {
    core::WARNF(
        "[cache][%s] remove file for space: %s, size %d, free %d bytes, resend.minfree %d MiB\n",
        op, path, f.size, *free, limits.min_free >> 20);
  } else {
    core::WARNF(
        "[cache][%s] remove file for space: %s, size %d, spool %d bytes, resend.maxsize %d MiB\n",
        op, path, f.size, space.bytes, limits.max_bytes >> 20);
  }
  space.bytes = std::max<int64_t>(0, space.bytes - f.size);
  if (free) *free += f.size;
  return true;
}

std::optional<int64_t> Spool::FreeBytes(std::string_view op, const std::string& dir,
                                        const SpaceLimits& limits) {
  if (limits.min_free <= 0) return std::nullopt;
  auto free = fs_.FreeBytes(dir);
  if (!free) {
    // Without an answer only resend.maxsize applies to this store or scan.
    core::ERRORF("[cache][%s] free space err: %v\n", op, free.error().text);
    return std::nullopt;
  }
  return *free;
}

void Spool::AddBytes(const std::string& dir, int64_t delta) {
  core::MutexLock lock(space_mu_);
  auto it = space_.find(dir);
  if (it == space_.end() || !it->second.counted) return;
  it->second.bytes = std::max<int64_t>(0, it->second.bytes + delta);
}

int64_t Spool::SpoolBytes(const std::string& dir) {
  core::MutexLock lock(space_mu_);
  auto it = space_.find(dir);
  return it == space_.end() || !it->second.counted ? -1 : it->second.bytes;
}

std::string Spool::GetDataFileName(const std::string& dir, int64_t now) {
  const std::string candidate = std::to_string(now);
  if (!fs_.Exists(dir)) {
    if (auto made = fs_.MkdirAll(dir); !made) {
      core::ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", dir,
                   made.error().text);
      return "";
    }
  }
  auto names = fs_.List(dir);
  if (!names) {
    core::ERRORF("[cache][getDataFileName] Find data dir err: %v\n", names.error().text);
    return "";
  }
  // Names that are not numbers are not spool files: they are logged and left
  // out of the choice, so a stray file never makes the store fail. A file named more than
  // splittime ahead of now is ready for the refill, and is not appended to either.
  const int64_t splittime = Cfg()->resend.splittime;
  std::optional<int64_t> newest;
  std::string newest_name;
  for (const auto& n : *names) {
    auto stamp = ParseSpoolName(n);
    if (!stamp) {
      core::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %v\n", n, stamp.error());
      continue;
    }
    if (SkipNotRegular(dir + "/" + n)) continue;
    if (*stamp - now > splittime) continue;
    if (!newest || *stamp > *newest) {
      newest = *stamp;
      newest_name = n;
    }
  }
  if (newest && now - *newest <= splittime) return newest_name;

  const std::string path = dir + "/" + candidate;
  // Never truncates: a file of this name may already hold stored batches.
  if (auto made = fs_.Create(path); !made) {
    core::ERRORF("[cache][getDataFileName] Create file %s err: %v\n", path, made.error().text);
    return "";
  }
  store_time_stamp_.store(now);
  return candidate;
}

void Spool::StoreThroughBuff(const std::string& path, SampleSpan batch) {
  const std::string name = BaseName(path);
  struct Unmark {
    FileStateMap* map;
    const std::string* name;
    ~Unmark() {
      if (!name->empty()) map->ModifyFileState(*name, false);
    }
  } unmark{&file_states_, &name};
  if (!name.empty()) file_states_.ModifyFileState(name, true);

  auto opened = fs_.OpenAppend(path);
  if (!opened) {
    core::ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n", opened.error().text);
    return;
  }
  AppendFile& file = **opened;
  const int64_t size_at_open = file.Size();

  // A store cut short (the agent killed, the disk full) may have left a
  // partial last line; starting on a fresh line keeps it from swallowing ours.
  auto needs_line_feed = [&file] {
    if (file.Size() == 0) return false;
    // When the last byte cannot be read, a line feed costs at most an empty
    // line, while a missing one costs a whole line.
    auto last = file.LastByte();
    return !last || *last != '\n';
  };

  std::string buf;
  buf.reserve(kBufferSize * 2);
  if (needs_line_feed()) buf += '\n';
  size_t first_in_buf = 0;  // index of the first sample whose line is in buf

  // Writes buf out. Buffers hold whole lines only, so a failed write is
  // undone by cutting the file back, and the samples it carried are logged.
  auto flush = [&](size_t end) {
    if (buf.empty()) return;
    const int64_t good = file.Size();
    auto wrote = file.Append(buf);
    buf.clear();
    if (!wrote) {
      (void)file.Truncate(good);
      for (size_t i = first_in_buf; i < end; ++i) {
        std::string text;
        if (!sample::AppendMetricValueJson(text, batch[i])) text.clear();
        core::ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", text,
                     wrote.error().text);
      }
      if (needs_line_feed()) buf += '\n';
    }
    first_in_buf = end;
  };

  for (size_t i = 0; i < batch.size(); ++i) {
    const size_t mark = buf.size();
    // A value that is not a finite number has no JSON form: an empty line
    // takes the sample's place.
    if (!sample::AppendMetricValueJson(buf, batch[i])) buf.resize(mark);
    buf += '\n';
    if (buf.size() >= kBufferSize) flush(i + 1);
  }
  flush(batch.size());
  AddBytes(DirName(path), file.Size() - size_at_open);
}

std::vector<ReadyFile> Spool::GetFileNameArr(const std::string& dir, int64_t now,
                                             std::optional<int64_t>* next_due) {
  std::vector<ReadyFile> ready;
  if (next_due != nullptr) next_due->reset();
  auto due_at = [next_due](int64_t t) {
    if (next_due != nullptr && (!*next_due || t < **next_due)) *next_due = t;
  };
  if (!fs_.Exists(dir)) return ready;
  auto names = fs_.List(dir);
  if (!names) {
    core::ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", names.error().text);
    return ready;
  }
  auto cfg = Cfg();
  std::vector<SizedFile> due_files;
  int64_t kept_bytes = 0;
  for (const auto& n : *names) {
    auto stamp = ParseSpoolName(n);
    if (!stamp) {
      core::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", n, stamp.error());
      continue;
    }
    const std::string path = dir + "/" + n;
    const EntryInfo info = fs_.Info(path);
    if (SkipNotRegular(path, info.kind)) continue;
    const int64_t age = now - *stamp;
    if (age > cfg->resend.retentiontime) {
      if (auto rm = fs_.Remove(path); !rm) {
        core::ERRORF("[cache][getFileNameArr]  remove file err: %v\n", rm.error().text);
        kept_bytes += info.size;
      }
      continue;
    }
    kept_bytes += info.size;
    // A name more than splittime ahead of now came from a clock set ahead: waiting for the
    // clock to reach it would hold its samples back for as long.
    const bool due = age > cfg->resend.splittime || -age > cfg->resend.splittime;
    if (!due) {
      // Within splittime of now, so only a huge retentiontime could overflow the sum.
      int64_t at = 0;
      const int64_t wait = std::min(cfg->resend.splittime, cfg->resend.retentiontime);
      if (__builtin_add_overflow(*stamp, wait, &at) || __builtin_add_overflow(at, 1, &at)) {
        at = std::numeric_limits<int64_t>::max();
      }
      due_at(at);
    } else if (file_states_.GetFileState(n)) {
      due_at(now);
    } else {
      due_files.push_back(SizedFile{*stamp, n, info.size});
    }
  }
  std::sort(due_files.begin(), due_files.end(), [](const SizedFile& a, const SizedFile& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.name < b.name;
  });
  TrimOnScan(dir, kept_bytes, SpaceLimitsOf(cfg->resend), due_files);
  ready.reserve(due_files.size());
  for (auto& f : due_files) ready.push_back(ReadyFile{f.stamp, std::move(f.name)});
  return ready;
}

void Spool::TrimOnScan(const std::string& dir, int64_t kept_bytes, const SpaceLimits& limits,
                       std::vector<SizedFile>& due_files) {
  core::MutexLock lock(space_mu_);
  if (!limits.any()) {
    // Not kept while no limit is set, so a limit set later starts from a fresh count.
    space_.erase(dir);
    return;
  }
  DirSpace& space = space_[dir];
  space.bytes = kept_bytes;
  space.counted = true;
  std::optional<int64_t> free = FreeBytes("getFileNameArr", dir, limits);
  auto over = [&] {
    return (limits.max_bytes > 0 && space.bytes > limits.max_bytes) ||
           (free && *free < limits.min_free);
  };
  // Only files that no store writes into any more: the stores make room among the others.
  std::erase_if(due_files, [&](const SizedFile& f) {
    if (!over()) return false;
    // Another scan of the same directory (the gray refill's check) may have taken it already.
    if (fs_.Info(dir + "/" + f.name).kind != EntryKind::kRegular) return true;
    return RemoveForSpace("getFileNameArr", dir, f, limits, space, free);
  });
}

bool Spool::SkipNotRegular(const std::string& path) {
  return SkipNotRegular(path, fs_.KindOf(path));
}

bool Spool::SkipNotRegular(const std::string& path, EntryKind kind) {
  // A missing entry was removed since the listing: the open that follows says so.
  if (kind == EntryKind::kRegular || kind == EntryKind::kMissing) return false;
  LogSkippedOnce(path, kind);
  return true;
}

void Spool::LogSkippedOnce(const std::string& path, EntryKind kind) {
  core::MutexLock lock(skipped_mu_);
  // Bounded: entries that come and go under new names would otherwise grow the set (and the
  // log) for good; past the bound further ones are skipped without a line.
  if (skipped_.size() >= kMaxSkippedPaths) return;
  if (!skipped_.insert(path).second) return;
  if (kind == EntryKind::kDirectory) {
    core::ERRORF("[cache][getFileNameArr] skip directory in data dir: %s\n", path);
  } else {
    core::ERRORF("[cache][getFileNameArr] skip %s in data dir, not a regular file: %s\n",
                 EntryKindName(kind), path);
  }
}

std::string_view Spool::RouteOf(std::string_view dir) const {
  const std::string& gray = Cfg()->resend.datadirgray;
  if (gray.empty()) return "";
  namespace fs = std::filesystem;
  // "a/b/" and "a/b" are one directory.
  auto normal = [](std::string_view d) {
    fs::path p = fs::path(d).lexically_normal();
    return p.has_filename() ? p : p.parent_path();
  };
  return normal(dir) == normal(gray) ? "gray" : "";
}

std::stop_source Spool::ArmWake(std::stop_source& slot) {
  core::MutexLock lock(wake_mu_);
  slot = std::stop_source();
  return slot;
}

void Spool::WakeRefills() {
  core::MutexLock lock(wake_mu_);
  for (const auto& slot : refill_wakes_) slot->request_stop();
}

bool Spool::RefillWait(std::stop_token stop, const std::stop_source& woken,
                       std::chrono::nanoseconds wait) {
  if (stop.stop_requested()) return false;
  std::stop_source either;
  std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
  std::stop_callback on_store(woken.get_token(), [&either] { either.request_stop(); });
  clock_.SleepFor(either.get_token(), wait);
  return !stop.stop_requested();
}

void Spool::StartFillPointTimer(const std::string& dir) {
  auto slot = std::make_shared<std::stop_source>();
  {
    core::MutexLock lock(wake_mu_);
    refill_wakes_.push_back(slot);
  }
  tasks_.Start(RouteOf(dir) == "gray" ? "refill-gray" : "refill",
               [this, dir, slot](std::stop_token stop) {
                 // Armed before the pass lists the directory, so a store during the pass
                 // cuts the sleep after it short.
                 std::stop_source woken = ArmWake(*slot);
                 std::chrono::nanoseconds wait = options_.refill_period;
                 while (RefillWait(stop, woken, wait)) {
                   woken = ArmWake(*slot);
                   const std::optional<int64_t> next = FillPass(stop, dir);
                   int64_t idle = kIdleRecheck.count();
                   if (next) idle = std::clamp<int64_t>(*next - clock_.UnixNow(), 0, idle);
                   wait = std::max<std::chrono::nanoseconds>(seconds(idle), options_.refill_period);
                 }
               });
}

std::optional<int64_t> Spool::FillPass(std::stop_token stop, const std::string& dir) {
  const int64_t now = clock_.UnixNow();
  std::optional<int64_t> next_due;
  auto ready = GetFileNameArr(dir, now, &next_due);
  if (ready.empty()) return next_due;
  latest_file_name_.store(ready.back().stamp);
  const std::string_view route = RouteOf(dir);
  for (auto it = ready.rbegin(); it != ready.rend() && !stop.stop_requested(); ++it) {
    switch (ReadOne(dir + "/" + it->name, route, stop)) {
      case ReadOutcome::kDelivered:
        break;
      case ReadOutcome::kUnreadable:
        // A disk fault in one file says nothing about the transfer service:
        // the older files still get their turn.
        break;
      case ReadOutcome::kNotDelivered:
        return now;
    }
  }
  return now;
}

bool Spool::ReadThroughBuff(const std::string& path, std::stop_token stop) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return ReadOne(path, RouteOf(dir), stop) == ReadOutcome::kDelivered;
}

Spool::ReadOutcome Spool::ReadOne(const std::string& path, std::string_view route,
                                  std::stop_token stop) {
  std::optional<LineReader> reader;
  auto opened = fs_.OpenRead(path);
  if (!opened && opened.error().not_regular) {
    // Replaced by a link, a FIFO or a device since the scan: passed over like a directory.
    LogSkippedOnce(path, fs_.KindOf(path));
    return ReadOutcome::kUnreadable;
  }
  if (!opened) {
    core::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", opened.error().text);
    return ReadOutcome::kNotDelivered;
  }
  std::unique_ptr<ReadFile> file = std::move(*opened);
  reader.emplace(*file);

  // The chunk's samples are parsed in place and their texts keep their
  // storage from chunk to chunk, so a long file costs few allocations.
  std::vector<Sample> chunk;
  chunk.reserve(kChunkSize);
  size_t used = 0;
  int failed_reads = 0;
  for (;;) {
    auto line = reader->Next();
    if (!line) {
      core::ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", line.error().text);
      if (++failed_reads >= options_.max_failed_reads) return ReadOutcome::kUnreadable;
      continue;
    }
    if (!*line) break;
    const SpoolFileLine& got = **line;
    if (got.too_long) {
      stats_.unmarshal_failed_num.fetch_add(1);
      core::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                   core::LogExcerptOfPrefix(got.text, got.size),
                   core::Sprintf("line longer than %d bytes", kMaxLineBytes));
      continue;
    }
    if (used == chunk.size()) chunk.emplace_back();
    if (auto parsed = ParseSpoolLine(got.text, chunk[used]); !parsed) {
      stats_.unmarshal_failed_num.fetch_add(1);
      core::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                   core::LogExcerpt(got.text), parsed.error().text);
      continue;
    }
    if (++used < kChunkSize) continue;
    if (SendData(chunk, route, stop)) {
      if (!Pause(stop, seconds(clock_.RandInt(kPauseUnit)))) return ReadOutcome::kNotDelivered;
    } else if (!PersistentSend(chunk, route, stop)) {
      return ReadOutcome::kNotDelivered;
    }
    used = 0;
  }

  const SampleSpan rest(chunk.data(), used);
  if (!SendData(rest, route, stop) && !PersistentSend(rest, route, stop)) {
    return ReadOutcome::kNotDelivered;
  }
  reader.reset();
  file.reset();
  const int64_t size = fs_.Info(path).size;
  if (auto rm = fs_.Remove(path); rm) {
    AddBytes(DirName(path), -size);
  } else if (fs_.KindOf(path) != EntryKind::kMissing) {
    // A file already deleted for space while it was read is no failure: it was delivered.
    core::ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", rm.error().text);
  }
  if (Pause(stop, seconds(clock_.RandInt(kPauseUnit)))) {
    Pause(stop, milliseconds(clock_.RandInt(1000)));
  }
  return ReadOutcome::kDelivered;
}

bool Spool::PersistentSend(SampleSpan chunk, std::string_view route, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (CheckLatestFileChange()) return false;
    if (!Pause(stop, seconds(clock_.RandInt(kPauseUnit)))) return false;
    if (SendData(chunk, route, stop)) return true;
  }
  return false;
}

bool Spool::CheckLatestFileChange() {
  auto ready = GetFileNameArr(Cfg()->resend.datadir, clock_.UnixNow());
  return !ready.empty() && ready.back().stamp != latest_file_name_.load();
}

bool Spool::SendData(SampleSpan chunk, std::string_view route, std::stop_token stop) {
  const Route to = route == "gray" ? Route::kGray : Route::kRegular;
  const bool sent = SendWithRetries(sender_, to, chunk, clock_, stats_, stop, [&](int attempt) {
    core::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt,
                 route);
  });
  if (sent) {
    stats_.samples_resent.fetch_add(static_cast<int64_t>(chunk.size()), std::memory_order_relaxed);
  }
  return sent;
}

}  // namespace upload
