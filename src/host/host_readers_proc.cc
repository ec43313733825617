// Readers of /proc and /sys text files: the CPU counters of /proc/stat, memory, load,
// interfaces, disks and the host's thread count.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "host/host_fs.h"
#include "host/host_readers.h"
#include "host/host_readers_internal.h"
#include "host/proc_table.h"

namespace host {

namespace ri = readers_internal;

namespace {

constexpr std::string_view kStatSpace = " \t\n\v\f\r";

// Splits off the next blank-separated field of *rest; empty when none is left.
std::string_view NextStatField(std::string_view* rest) {
  size_t start = rest->find_first_not_of(kStatSpace);
  if (start == std::string_view::npos) {
    *rest = {};
    return {};
  }
  size_t end = rest->find_first_of(kStatSpace, start);
  if (end == std::string_view::npos) end = rest->size();
  std::string_view field = rest->substr(start, end - start);
  rest->remove_prefix(end);
  return field;
}

// An unsigned decimal number filling the whole field, or the reason it is not.
std::expected<uint64_t, std::string> ParseStatUint(std::string_view field) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(core::Sprintf("parsing \"%s\": value out of range", field));
  }
  if (ec != std::errc() || ptr != field.data() + field.size()) {
    return std::unexpected(core::Sprintf("parsing \"%s\": invalid syntax", field));
  }
  return v;
}

// The numbers after the name, counted from 1. A number that
// does not parse is left out of both its field and Total.
CpuUsage ParseCpuFields(std::string_view name, std::string_view rest,
                        std::vector<std::string>* warnings) {
  CpuUsage u;
  uint64_t* const stored[] = {&u.user, &u.nice,     &u.system, &u.idle, &u.iowait,
                              &u.irq,  &u.soft_irq, &u.steal,  &u.guest};
  int index = 0;
  for (std::string_view field = NextStatField(&rest); !field.empty();
       field = NextStatField(&rest)) {
    ++index;
    auto v = ParseStatUint(field);
    if (!v) {
      if (warnings != nullptr) {
        warnings->push_back(
            core::Sprintf("[funcs][parseCpuFields] number %d of %s is not an unsigned integer: %s",
                          index, name, v.error()));
      }
      continue;
    }
    if (index != 9) u.total += *v;  // guest time is already inside user
    if (index <= 9) *stored[index - 1] = *v;
  }
  return u;
}

// The /proc/meminfo keys that are read and where they go.
struct WantedKey {
  std::string_view key;
  uint64_t Mem::*field;
};
constexpr WantedKey kWant[] = {
    {"Buffers:", &Mem::buffers},
    {"Cached:", &Mem::cached},
    {"MemTotal:", &Mem::mem_total},
    {"MemFree:", &Mem::mem_free},
    {"MemAvailable:", &Mem::mem_available},
    {"SwapTotal:", &Mem::swap_total},
    {"SwapFree:", &Mem::swap_free},
};

// /proc/sys and /sys files hold a line; the kernel zeroes as much as a read asks for.
constexpr size_t kSmallFileChunk = 128;

// /proc/diskstats: fields 1 to 14 are read, later ones (discard and flush
// counters of newer kernels) are not.
constexpr size_t kDiskFields = 14;

using Dir = core::UniqueDir;

}  // namespace

// ---- pure parsers ----

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  ri::ForEachLine(text, [&](std::string_view line) {
    // Seven keys of some fifty are wanted: the first field decides before the
    // rest of the line, long runs of blanks included, is split.
    const auto key_begin = std::find_if_not(line.begin(), line.end(), ri::IsSpace);
    const auto key_end = std::find_if(key_begin, line.end(), ri::IsSpace);
    const std::string_view key(key_begin, key_end);
    const auto want = std::find_if(std::begin(kWant), std::end(kWant),
                                   [&](const WantedKey& w) { return w.key == key; });
    if (want == std::end(kWant)) return;
    std::string_view f[3];
    if (ri::SplitFields(line, f) != 3) return;  // "MemTotal: 8000 kB"; key and number alone is not
    if (auto v = ri::ParseUint(f[1])) m.*want->field = *v;
  });
  m.swap_used = m.swap_total - m.swap_free;
  return m;
}

std::expected<Loadavg, std::string> ParseLoadAvg(std::string_view text) {
  std::string_view f[3];
  const size_t n = ri::SplitFields(ri::Trim(text), f);
  if (n < 3) {
    return std::unexpected(core::Sprintf("loadavg has %d fields, want at least 3", n));
  }
  Loadavg l;
  const std::pair<std::string_view, double*> values[] = {
      {f[0], &l.avg_1min}, {f[1], &l.avg_5min}, {f[2], &l.avg_15min}};
  for (const auto& [field, dest] : values) {
    auto v = ri::ParseFloat(field);
    if (!v) return std::unexpected(std::move(v.error()));
    *dest = *v;
  }
  return l;
}

std::vector<NetIf> ParseNetDev(std::string_view text, std::span<const std::string> prefixes) {
  std::vector<NetIf> out;
  ri::ForEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    const std::string_view name = ri::Trim(line.substr(0, colon));
    if (!prefixes.empty() &&
        std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return name.starts_with(p); })) {
      return;
    }
    std::string_view f[16];
    if (ri::SplitFields(line.substr(colon + 1), f) != 16) return;
    // Never carried a packet either way (an idle loopback, a link never up).
    if (f[1] == "0" && f[9] == "0") return;

    NetIf r;
    r.iface = std::string(name);
    int64_t* const counters[16] = {
        &r.in_bytes,      &r.in_packets,     &r.in_errors,        &r.in_dropped,
        &r.in_fifo_errs,  &r.in_frame_errs,  &r.in_compressed,    &r.in_multicast,
        &r.out_bytes,     &r.out_packets,    &r.out_errors,       &r.out_dropped,
        &r.out_fifo_errs, &r.out_collisions, &r.out_carrier_errs, &r.out_compressed};
    for (size_t i = 0; i < 16; ++i) *counters[i] = ri::ParseInt(f[i]).value_or(0);
    r.total_bytes = r.in_bytes + r.out_bytes;
    r.total_packets = r.in_packets + r.out_packets;
    r.total_errors = r.in_errors + r.out_errors;
    r.total_dropped = r.in_dropped + r.out_dropped;
    out.push_back(std::move(r));
  });
  return out;
}

int64_t ParseSpeed(std::string_view text) {
  constexpr int64_t kBitsPerMegabit = 1'000'000;
  auto v = ri::ParseInt(ri::Trim(text));
  // -1 is what a link that is down reports. A value too large to scale is
  // no speed a link has.
  if (!v || *v <= 0 || *v > INT64_MAX / kBitsPerMegabit) return 0;
  return *v * kBitsPerMegabit;
}

std::expected<std::vector<DiskStats>, std::string> ParseDiskStats(
    std::string_view text, std::string_view release, std::chrono::system_clock::time_point ts) {
  std::vector<DiskStats> out;
  std::string error;
  ri::ForEachLine(text, [&](std::string_view line) {
    if (!error.empty()) return;
    std::string_view f[kDiskFields];
    const size_t n = ri::SplitFields(line, f);
    if (n < 4) return;        // the kernel writes no such line
    if (f[3] == "0") return;  // never read from: partitions not in use, idle loop devices
    // Worked out for every line, so a release that does not parse is
    // reported with each line it rejects.
    auto version = ri::KernelVersionOf(release, release);
    if (!version || !version->Compare(static_cast<int>(n))) return;

    DiskStats d;
    auto major = ri::ParseInt(f[0]);
    auto minor = ri::ParseInt(f[1]);
    if (!major || !minor) {
      error = !major ? major.error() : minor.error();
      return;
    }
    d.major = *major;
    d.minor = *minor;
    d.device = std::string(f[2]);
    uint64_t* const counters[11] = {&d.read_requests, &d.read_merged,        &d.read_sectors,
                                    &d.msec_read,     &d.write_requests,     &d.write_merged,
                                    &d.write_sectors, &d.msec_write,         &d.ios_in_progress,
                                    &d.msec_total,    &d.msec_weighted_total};
    for (size_t i = 0; i < 11; ++i) {
      auto v = ri::ParseUint(f[3 + i]);
      if (!v) {
        error = std::move(v.error());
        return;
      }
      *counters[i] = *v;
    }
    d.ts = ts;
    out.push_back(std::move(d));
  });
  if (!error.empty()) return std::unexpected(std::move(error));
  return out;
}

// ---- readers ----

std::expected<Mem, std::string> MemInfo(const HostFs& fs) {
  std::string text;
  auto read = core::ReadWholeFile(fs.Proc("meminfo"), &text);
  if (!read) return std::unexpected(std::move(read.error().text));
  return ParseMemInfo(text);
}

std::expected<Loadavg, std::string> LoadAvg(const HostFs& fs) {
  std::string text;
  auto read = core::ReadWholeFile(fs.Proc("loadavg"), &text, kSmallFileChunk);
  if (!read) return std::unexpected(std::move(read.error().text));
  return ParseLoadAvg(text);
}

// ---- open files ----

std::expected<std::vector<std::string>, std::string> ParseSysOpenFileStat(std::string_view text,
                                                                          int mode) {
  if (mode != 0 && mode != 1) return std::unexpected(std::string("bad mode"));
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (mode == 0) {
      std::string_view f[8];
      const size_t n = ri::SplitFields(line, f);
      if (n <= std::size(f)) return std::vector<std::string>(f, f + n);
      std::vector<std::string_view> all(n);
      ri::SplitFields(line, all);
      return std::vector<std::string>(all.begin(), all.end());
    }
    // Only a hard limit for every user counts; "#*" (commented) and named
    // users such as root do not. Most lines are comments: nothing is copied
    // out of a line that does not qualify.
    const size_t first =
        static_cast<size_t>(std::find_if_not(line.begin(), line.end(), ri::IsSpace) - line.begin());
    if (first == line.size() || line[first] != '*') continue;
    std::string_view f[4];
    if (ri::SplitFields(line, f) == 4 && f[0] == "*" && f[1] == "hard" && f[2] == "nofile") {
      return std::vector<std::string>(f, f + 4);
    }
  }
  if (mode == 0) return std::unexpected(std::string("bad mode"));
  return std::unexpected(std::string(kLimitUnable));
}

std::expected<std::vector<std::string>, std::string> GetSysOpenFileStat(const std::string& path,
                                                                        int mode) {
  // Mode 0 reads /proc/sys files of one short line, which the kernel zeroes for as much as a
  // read asks for; mode 1 reads limits.conf, a regular file of a few kilobytes, mostly comments.
  std::string text;
  auto read = core::ReadWholeFile(path, &text, mode == 0 ? 512 : 4096);
  if (!read) return std::unexpected(std::move(read.error().text));
  return ParseSysOpenFileStat(text, mode);
}

std::expected<std::vector<std::string>, std::string> OpenFileNr(const HostFs& fs) {
  return GetSysOpenFileStat(fs.Proc("sys/fs/file-nr"), 0);
}

std::expected<std::vector<std::string>, std::string> OpenFileMax(const HostFs& fs) {
  return GetSysOpenFileStat(fs.Proc("sys/fs/file-max"), 0);
}

std::expected<std::vector<std::string>, std::string> OpenFileHardLimit(const HostFs& fs) {
  return GetSysOpenFileStat(fs.Etc("security/limits.conf"), 1);
}

namespace {

// The count after the slash of /proc/loadavg's fourth field ("1/729").
std::optional<uint64_t> TaskCount(std::string_view field) {
  const size_t slash = field.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto n = ri::ParseUint(field.substr(slash + 1));
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

std::optional<double> ParseKernelThreadCount(std::string_view text) {
  std::string_view f[4];
  if (ri::SplitFields(ri::Trim(text), f) < 4) return std::nullopt;
  const std::optional<uint64_t> n = TaskCount(f[3]);
  if (!n || *n == 0) return std::nullopt;
  return static_cast<double>(*n);
}

std::optional<TaskCursor> ParseTaskCursor(std::string_view text) {
  std::string_view f[5];
  if (ri::SplitFields(ri::Trim(text), f) < 5) return std::nullopt;
  const std::optional<uint64_t> tasks = TaskCount(f[3]);
  auto last_pid = ri::ParseUint(f[4]);
  if (!tasks || !last_pid || *last_pid > INT32_MAX || *tasks > INT32_MAX) return std::nullopt;
  return TaskCursor{.tasks = static_cast<int64_t>(*tasks),
                    .last_pid = static_cast<int64_t>(*last_pid)};
}

namespace {

// /proc/sys/kernel/pid_max, the denominator of the thread count's percentage.
std::expected<double, std::string> PidMax(const HostFs& fs) {
  std::string text;
  auto read = core::ReadWholeFile(fs.Proc("sys/kernel/pid_max"), &text, kSmallFileChunk);
  if (!read) return std::unexpected(std::move(read.error().text));
  return ri::ParseFloat(ri::Trim(text));
}

}  // namespace

std::optional<Process> ProcessPercentFromKernel(const HostFs& fs) {
  std::string text;
  if (!core::ReadWholeFile(fs.Proc("loadavg"), &text, kSmallFileChunk)) return std::nullopt;
  const std::optional<double> count = ParseKernelThreadCount(text);
  if (!count) return std::nullopt;
  auto pid_max = PidMax(fs);
  if (!pid_max || *pid_max <= 0) return std::nullopt;
  return Process{.count = *count, .used_percent = *count * 100 / *pid_max};
}

std::expected<std::vector<NetIf>, std::string> NetIfs(const HostFs& fs,
                                                      std::span<const std::string> prefixes,
                                                      core::Clock& clock) {
  std::string text;
  auto read = core::ReadWholeFile(fs.Proc("net/dev"), &text);
  if (!read) return std::unexpected(std::move(read.error().text));
  std::vector<NetIf> ifs = ParseNetDev(text, prefixes);
  std::string path;
  for (NetIf& r : ifs) {
    path = fs.Sys("class/net/");
    path += r.iface;
    path += "/speed";
    // A link that is down fails the read (EINVAL): no speed.
    if (core::ReadWholeFile(path, &text, kSmallFileChunk)) r.speed_bits = ParseSpeed(text);
    r.ts = clock.SteadyNow();
  }
  return ifs;
}

std::expected<std::vector<DiskStats>, std::string> ListDiskStats(const HostFs& fs,
                                                                 core::Clock& clock) {
  KeptOpenFile once(fs.Proc("diskstats"));
  return ListDiskStats(fs, clock, once);
}

std::expected<std::vector<DiskStats>, std::string> ListDiskStats(const HostFs& fs,
                                                                 core::Clock& clock,
                                                                 KeptOpenFile& file) {
  const auto now = clock.WallNow();
  auto parsed = file.Read(
      [&](std::string_view text) { return ParseDiskStats(text, fs.KernelRelease(), now); });
  if (!parsed) {
    if (parsed.error().code == core::Error::Code::kNotFound) {
      return std::unexpected(core::Sprintf("%s not exists", "/proc/diskstats"));
    }
    return std::unexpected(std::move(parsed.error().text));
  }
  return std::move(*parsed);
}

std::expected<std::optional<Process>, std::string> ProcessPercentThread(const HostFs& fs,
                                                                        const ProcTable* table) {
  auto pid_max = PidMax(fs);
  if (!pid_max) return std::unexpected(std::move(pid_max.error()));

  const std::string root = fs.Proc("");
  Dir proc(::opendir(root.c_str()));
  if (!proc) {
    const int err = errno;
    core::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return std::unexpected(core::ErrnoText("open", root, err));
  }
  std::vector<uint64_t> tids;
  std::string task_path;
  alignas(dirent64) std::array<char, 8192> entries;
  // Puts the thread ids of one process into tids. False with *error set when the listing is
  // not trusted: no record (an empty error) or the error.
  auto list_tasks = [&](std::string_view pid_name, std::optional<std::string>* error) {
    // Opened relative to /proc and read with getdents64 into one buffer: opendir's own buffer
    // allocation and directory check cost more than the listing, once per process per tick.
    task_path.assign(pid_name).append("/task");
    const core::UniqueFd task(
        ::openat(::dirfd(proc.get()), task_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (task.get() < 0) {
      const int err = errno;
      // The process ended after /proc was listed: it has no threads left.
      if (err == ENOENT || err == ESRCH) return true;
      task_path = root + "/" + task_path;
      core::ERRORF("[sys][ProcessPercentThread] read file %s error", task_path);
      *error = core::ErrnoText("open", task_path, err);
      return false;
    }
    for (;;) {
      const ssize_t n = ::getdents64(task.get(), entries.data(), entries.size());
      if (n <= 0) {
        const int err = errno;
        if (n < 0 && err != ENOENT && err != ESRCH) {
          task_path = root + "/" + task_path;
          core::ERRORF("[sys][ProcessPercentThread] read file %s error", task_path);
          *error = core::ErrnoText("readdir", task_path, err);
          return false;
        }
        return true;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* t = reinterpret_cast<const dirent64*>(entries.data() + off);
        off += t->d_reclen;
        if (t->d_name[0] == '\0') {
          core::ERRORF("[sys][ProcessPercentThread] fileList error in %s", root + "/" + task_path);
          *error = std::string();
          return false;
        }
        if (t->d_name[0] < '0' || t->d_name[0] > '9') continue;
        tids.emplace_back(std::strtoull(t->d_name, nullptr, 10));
      }
    }
  };
  auto failed =
      [](std::optional<std::string>& error) -> std::expected<std::optional<Process>, std::string> {
    if (error->empty()) return std::optional<Process>();
    return std::unexpected(std::move(*error));
  };
  std::optional<std::string> error;
  double from_table = 0;
  if (table != nullptr) {
    // The threads field of the table's reading; the task listing for the pids it could not read.
    for (const PidStat& st : table->procs)
      from_table += static_cast<double>(std::max<int64_t>(st.num_threads, 0));
    for (int32_t pid : table->unread) {
      if (!list_tasks(std::to_string(pid), &error)) return failed(error);
    }
  } else {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(proc.get());
      if (e == nullptr) {
        if (errno != 0) {
          const int err = errno;
          core::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
          return std::unexpected(core::ErrnoText("readdir", root, err));
        }
        break;
      }
      if (e->d_name[0] == '\0') {
        core::ERROR("[sys][ProcessPercentThread] Read Process List error in /proc/");
        return std::optional<Process>();
      }
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      if (!list_tasks(e->d_name, &error)) return failed(error);
    }
  }
  std::sort(tids.begin(), tids.end());
  const size_t count = static_cast<size_t>(std::unique(tids.begin(), tids.end()) - tids.begin());

  Process p;
  p.count = from_table + static_cast<double>(count);
  p.used_percent = p.count * 100 / *pid_max;
  return std::optional<Process>(p);
}

// ---- /proc/stat ----

ProcStat ParseProcStat(std::string_view text, std::vector<std::string>* warnings) {
  ProcStat ps;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

    std::string_view rest = line;
    std::string_view name = NextStatField(&rest);
    // Only the first field decides; the long intr and softirq lines are never split.
    uint64_t* counter = nullptr;
    if (name.starts_with("cpu")) {
      if (rest.find_first_not_of(kStatSpace) == std::string_view::npos) continue;
      // A repeated name replaces the earlier entry.
      ps.cpus.insert_or_assign(std::string(name), ParseCpuFields(name, rest, warnings));
      continue;
    }
    if (name == "ctxt") {
      counter = &ps.ctxt;
    } else if (name == "processes") {
      counter = &ps.processes;
    } else if (name == "procs_running") {
      counter = &ps.procs_running;
    } else if (name == "procs_blocked") {
      counter = &ps.procs_blocked;
    } else {
      continue;
    }
    std::string_view value = NextStatField(&rest);
    if (value.empty()) continue;  // fewer than two fields
    *counter = ParseStatUint(value).value_or(0);
  }
  return ps;
}

// ---- ProcStatFile ----

ProcStatFile::ProcStatFile(const HostFs& fs) : file_(fs.Proc("stat")) {}

std::expected<ProcStat, std::string> ProcStatFile::CurrentProcStat() {
  std::vector<std::string> warnings;
  auto ps =
      file_.Read([&warnings](std::string_view text) { return ParseProcStat(text, &warnings); });
  if (!ps) {
    core::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", ps.error().text);
    return std::unexpected(std::move(ps.error().text));
  }
  for (std::string& w : warnings) core::WARN(w);
  return std::move(*ps);
}

}  // namespace host
