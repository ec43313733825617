#include "host/proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/unique_fd.h"
#include "host/host_readers_internal.h"

namespace host {

namespace ri = readers_internal;

namespace {

constexpr size_t kTopProcesses = 5;
constexpr std::string_view kPsHeader =
    "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n";

bool Gone(int err) { return err == ENOENT || err == ESRCH; }

// Tenths of a percent as ps prints them: "%2u.%u", whole percents only from 100 on.
std::string PsTenths(uint64_t tenths, bool whole_from_hundred) {
  if (whole_from_hundred && tenths > 999) return std::to_string(tenths / 10);
  return core::Sprintf("%2d.%d", static_cast<int>(tenths / 10), static_cast<int>(tenths % 10));
}

// Entries of a /proc/<pid>/fd/ directory with "." and "..", as `ls -f` lists them; 0 when it
// cannot be opened. procfs gives the descriptor count as the directory's size (Linux 6.2 on),
// which spares listing every descriptor; elsewhere, or at size 0, the entries are listed.
size_t CountFdEntriesLikeLs(const std::string& dir) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  struct stat st;
  struct statfs fs;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::fstatfs(fd.get(), &fs) == 0 &&
      fs.f_type == PROC_SUPER_MAGIC) {
    return static_cast<size_t>(st.st_size) + 2;
  }
  const core::UniqueDir d(::fdopendir(fd.get()));
  if (!d) return 0;
  (void)fd.release();  // the stream owns it now
  size_t n = 0;
  while (::readdir(d.get()) != nullptr) ++n;
  return n;
}

}  // namespace

// ---- user names ----

std::string UserNames::NameOf(uint32_t uid) {
  core::MutexLock lock(mu_);
  if (auto it = names_.find(uid); it != names_.end()) return it->second;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 &&
      (st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
       st.st_mtim.tv_nsec != mtime_.tv_nsec)) {
    size_ = st.st_size;
    mtime_ = st.st_mtim;
    names_.clear();
    std::string text;
    if (core::ReadWholeFile(path_, &text)) {
      if (text.size() > kMaxPasswdBytes) text.resize(kMaxPasswdBytes);
      ri::ForEachLine(text, [&](std::string_view line) {
        mu_.AssertHeld();  // called back within NameOf
        // name:password:uid:...; the first line of a uid wins, as getpwuid answers.
        const size_t c1 = line.find(':');
        const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        const size_t c3 = c2 == std::string_view::npos ? c2 : line.find(':', c2 + 1);
        if (c3 == std::string_view::npos || c1 == 0) return;
        auto id = ri::ParseUint(line.substr(c2 + 1, c3 - c2 - 1));
        if (!id || *id > UINT32_MAX) return;
        names_.emplace(static_cast<uint32_t>(*id), std::string(line.substr(0, c1)));
      });
    }
    if (auto it = names_.find(uid); it != names_.end()) return it->second;
  }
  return std::to_string(uid);
}

// ---- the table ----

const PidStat* ProcTable::Find(int32_t pid) const {
  auto it = std::lower_bound(procs.begin(), procs.end(), pid,
                             [](const PidStat& p, int32_t id) { return p.pid < id; });
  return it != procs.end() && it->pid == pid ? &*it : nullptr;
}

namespace {

bool IsProcFs(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The kernel's task count and newest pid; nothing when /proc/loadavg cannot be read.
std::optional<TaskCursor> ReadTaskCursor(int proc_fd) {
  const core::UniqueFd fd(::openat(proc_fd, "loadavg", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[128];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return ParseTaskCursor(std::string_view(buf, static_cast<size_t>(n)));
}

ssize_t ReadFromStart(int fd, char* buf, size_t size) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

std::expected<ProcTable, std::string> ReadProcTable(const HostFs& fs, core::SteadyTime taken,
                                                    KeptWalk* kept) {
  const std::string root = fs.Proc("");
  const core::UniqueDir dir(::opendir(root.c_str()));
  if (!dir) return std::unexpected(core::ErrnoText("open", root, errno));
  if (kept != nullptr && !IsProcFs(::dirfd(dir.get()))) kept = nullptr;
  std::vector<std::pair<int32_t, core::UniqueFd>> was;
  std::vector<int32_t> pids_before;
  std::optional<TaskCursor> cursor;
  std::optional<uint64_t> forks;
  if (kept != nullptr) {
    was.swap(kept->fds_);
    pids_before.swap(kept->pids_);
    // Both read before the listing: a process that starts after them is seen by the next walk.
    // The cheap cursor first; the count of tasks made (in /proc/stat, which costs more to make)
    // only while the cursor holds still, when it may spare a listing.
    cursor = ReadTaskCursor(::dirfd(dir.get()));
    if (cursor && kept->cursor_ == cursor) {
      std::string text;
      if (core::ReadWholeFile(fs.Proc("stat"), &text)) forks = ParseForkCount(text);
    }
  }
  // Only the count of tasks made is exact: a pid given with clone3's set_tid moves no cursor, and
  // the task count can hold while one task ends and another starts.
  const bool unlisted = forks && kept->forks_ == forks;
  ProcTable t;
  t.taken = taken;
  // A stat line is some 300 bytes; the kernel makes it whole for one read of this size.
  char buf[4096];
  char path[32];
  const auto read_pid = [&](int32_t pid) {
    core::UniqueFd fd;
    ssize_t n = -1;
    if (auto it = std::lower_bound(was.begin(), was.end(), pid,
                                   [](const auto& e, int32_t id) { return e.first < id; });
        it != was.end() && it->first == pid) {
      fd = std::move(it->second);
      n = ReadFromStart(fd.get(), buf, sizeof buf);
      // ESRCH: the process it was opened for ended; the pid may be another one's now.
      if (n < 0) fd.reset();
    }
    if (fd.get() < 0) {
      std::snprintf(path, sizeof path, "%d/stat", pid);
      fd.reset(::openat(::dirfd(dir.get()), path, O_RDONLY | O_CLOEXEC));
      n = fd.get() >= 0 ? ReadFromStart(fd.get(), buf, sizeof buf) : -1;
    }
    if (n < 0) {
      const int err = errno;
      t.unread.push_back(pid);
      // Ended after /proc was listed: it costs only itself.
      if (Gone(err)) return;
      if (kept != nullptr) kept->pids_.push_back(pid);
      std::snprintf(path, sizeof path, "%d/stat", pid);
      t.failed.emplace_back(pid, core::ErrnoText("read", root + "/" + path, err));
      return;
    }
    if (kept != nullptr) kept->pids_.push_back(pid);
    auto st = ParsePidStat(std::string_view(buf, static_cast<size_t>(n)));
    if (!st) {
      t.unread.push_back(pid);
      t.failed.emplace_back(pid, std::move(st.error()));
      return;
    }
    t.procs.push_back(*std::move(st));
    if (kept != nullptr && kept->fds_.size() < kept->max_files_) {
      kept->fds_.emplace_back(pid, std::move(fd));
    }
  };
  if (unlisted) {
    for (const int32_t pid : pids_before) read_pid(pid);
    ++kept->unlisted_walks_;
  } else if (auto listed = ForEachListedPid(dir.get(), root, read_pid); !listed) {
    if (kept != nullptr) kept->Clear();
    return std::unexpected(std::move(listed.error()));
  }
  // The descriptors left in was are those of processes no longer listed: closed here.
  // The kernel lists /proc in ascending order; a fixture tree on another file system may not.
  std::sort(t.procs.begin(), t.procs.end(),
            [](const PidStat& a, const PidStat& b) { return a.pid < b.pid; });
  std::sort(t.unread.begin(), t.unread.end());
  if (kept != nullptr) {
    std::sort(kept->fds_.begin(), kept->fds_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::sort(kept->pids_.begin(), kept->pids_.end());
    kept->cursor_ = cursor;
    kept->forks_ = forks;
  }
  return t;
}

double CpuPercentBetween(const PidStat* before, const PidStat& after, double seconds) {
  if (seconds <= 0) return 0;
  uint64_t ticks = after.utime + after.stime;
  if (before != nullptr && before->starttime == after.starttime) {
    ticks -= std::min(ticks, before->utime + before->stime);
  }
  return static_cast<double>(ticks) / static_cast<double>(ClockTicks()) / seconds * 100;
}

std::expected<ProcTableSource::Table, std::string> ProcTableSource::Get(
    core::SteadyTime not_before) {
  auto got = GetWithPrevious(not_before);
  if (!got) return std::unexpected(std::move(got.error()));
  return std::move(got->last);
}

std::expected<ProcTableSource::WithPrevious, std::string> ProcTableSource::GetWithPrevious(
    core::SteadyTime not_before) {
  core::MutexLock lock(mu_);
  if (last_ && last_->taken >= not_before) return WithPrevious{last_, previous_};
  walks_.fetch_add(1, std::memory_order_relaxed);
  const core::SteadyTime now = clock_.SteadyNow();
  const bool keep = last_ && now - last_->taken < kKeepBetween;
  if (!keep) kept_.Clear();
  auto t = ReadProcTable(fs_, now, keep ? &kept_ : nullptr);
  if (!t) return std::unexpected(std::move(t.error()));
  previous_ = std::move(last_);
  last_ = std::make_shared<const ProcTable>(*std::move(t));
  return WithPrevious{last_, previous_};
}

// ---- ps aux ----

std::string UserColumn(std::string_view name) {
  if (name.size() <= 8) return std::string(name);
  return std::string(name.substr(0, 7)) + "+";
}

std::string TtyName(int32_t tty_nr) {
  if (tty_nr == 0) return "?";
  const auto dev = static_cast<uint32_t>(tty_nr);
  const uint32_t major = (dev >> 8) & 0xfff;
  const uint32_t minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  if (major >= 136 && major <= 143) return "pts/" + std::to_string((major - 136) * 256 + minor);
  if (major == 4)
    return minor < 64 ? "tty" + std::to_string(minor) : "ttyS" + std::to_string(minor - 64);
  if (major == 5 && minor == 1) return "console";
  return "?";
}

std::string PsStatFlags(const PidStat& st, const PidStatus& status) {
  std::string out(1, st.state);
  if (st.nice < 0) out += '<';
  if (st.nice > 0) out += 'N';
  if (status.vm_lock_kb != 0) out += 'L';
  if (st.session == st.pid) out += 's';
  if (st.num_threads > 1) out += 'l';
  if (st.pgrp == st.tpgid) out += '+';
  return out;
}

std::string PsStart(int64_t start_unix, std::time_t now) {
  std::tm today{};
  std::tm started{};
  const auto start = static_cast<std::time_t>(start_unix);
  if (::localtime_r(&now, &today) == nullptr || ::localtime_r(&start, &started) == nullptr)
    return "?";
  const char* fmt = "%H:%M";
  if (today.tm_yday != started.tm_yday) fmt = "%b%d";
  if (today.tm_year != started.tm_year) fmt = "%Y";
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, fmt, &started);
  return n == 0 ? "?" : std::string(buf, n);
}

std::string PsTime(const PidStat& st) {
  const uint64_t seconds = (st.utime + st.stime) / static_cast<uint64_t>(ClockTicks());
  return core::Sprintf("%3d:%02d", static_cast<int64_t>(seconds / 60),
                       static_cast<int64_t>(seconds % 60));
}

std::string PsAuxLine(const PidStat& st, const PidStatus& status,
                      const std::vector<std::string>& cmdline, std::string_view user,
                      const PsContext& ctx) {
  const auto hz = static_cast<uint64_t>(ClockTicks());
  const double started = static_cast<double>(st.starttime / hz);
  const auto alive =
      ctx.uptime_seconds > started ? static_cast<uint64_t>(ctx.uptime_seconds - started) : 0;
  const uint64_t cpu = alive == 0 ? 0 : (st.utime + st.stime) * 1000 / hz / alive;
  const auto rss_kb = static_cast<uint64_t>(std::max<int64_t>(status.vm_rss_kb.value_or(0), 0));
  const uint64_t mem =
      ctx.mem_total_kb == 0 ? 0 : std::min<uint64_t>(rss_kb * 1000 / ctx.mem_total_kb, 999);
  std::string command;
  if (cmdline.empty()) {
    command = "[" + st.comm + "]";
  } else {
    for (const std::string& w : cmdline) {
      if (!command.empty()) command += ' ';
      command += w;
    }
  }
  // ps shows control characters as "?".
  for (char& c : command) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (st.state == 'Z') command += " <defunct>";
  const int64_t start = ctx.boot_time + static_cast<int64_t>(st.starttime / hz);
  return core::Sprintf(
      "%-8s %7d %4s %4s %6d %5d %-8s %-4s %5s %6s %s", user, st.pid, PsTenths(cpu, true),
      PsTenths(mem, false), static_cast<int64_t>(st.vsize / 1024), static_cast<int64_t>(rss_kb),
      TtyName(st.tty_nr), PsStatFlags(st, status), PsStart(start, ctx.now), PsTime(st), command);
}

std::string PsAuxText(const ProcTable& table, const HostFs& fs, UserNames& users,
                      const PsContext& ctx) {
  std::string out(kPsHeader);
  for (const PidStat& st : table.procs) {
    const ProcHandle h = ProcHandle::Listed(fs, st.pid);
    // A process that ended since the walk is no longer listed, as ps would not list it.
    auto status = h.Status();
    if (!status) continue;
    auto cmdline = h.Cmdline();
    if (!cmdline) continue;
    const std::string user =
        status->euid ? UserColumn(users.NameOf(*status->euid)) : std::string("?");
    out += PsAuxLine(st, *status, *cmdline, user, ctx);
    out += '\n';
  }
  return out;
}

PsContext PsContextOf(const HostFs& fs, std::time_t now) {
  PsContext ctx;
  ctx.now = now;
  if (auto mem = MemInfo(fs)) ctx.mem_total_kb = mem->mem_total;
  std::string text;
  if (core::ReadWholeFile(fs.Proc("uptime"), &text, 128)) {
    std::string_view f[1];
    if (ri::SplitFields(text, f) >= 1) ctx.uptime_seconds = ri::ParseFloat(f[0]).value_or(0);
  }
  ctx.boot_time = BootTime(fs).value_or(0);
  ctx.page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
  return ctx;
}

// ---- top ----

std::vector<TopUsage> TopFromTables(const ProcTable& before, const ProcTable& after,
                                    const HostFs& fs, UserNames& users, uint64_t mem_total_kb) {
  const double seconds = std::chrono::duration<double>(after.taken - before.taken).count();
  std::vector<std::pair<double, const PidStat*>> ranked;
  ranked.reserve(after.procs.size());
  for (const PidStat& p : after.procs) {
    ranked.emplace_back(CpuPercentBetween(before.Find(p.pid), p, seconds), &p);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const int64_t page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
  std::vector<TopUsage> out;
  for (const auto& [cpu, p] : ranked) {
    if (out.size() >= kTopProcesses) break;
    // top's COMMAND field is the short name; its first word is what the field split kept.
    std::string_view name = p->comm;
    name = name.substr(0, name.find_first_of(ri::kSpace));
    if (name == "top") continue;
    auto status = ProcHandle::Listed(fs, p->pid).Status();
    if (!status) continue;  // ended since the walk
    TopUsage u;
    u.pid = static_cast<uint32_t>(p->pid);
    u.process = std::string(name);
    u.user = UserColumn(status->euid ? users.NameOf(*status->euid) : std::string("?"));
    u.cpu = cpu;
    u.mem = mem_total_kb == 0 ? 0
                              : static_cast<double>(static_cast<float>(p->rss_pages * page_kb) *
                                                    100.0f / static_cast<float>(mem_total_kb));
    u.file = static_cast<double>(CountFdEntriesLikeLs(fs.Proc(std::to_string(p->pid) + "/fd/")));
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace host
