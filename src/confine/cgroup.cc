/*
 * Gives the running process a nice value and its own control group, created by making a directory
 * in the mounted hierarchy and tuned by writing text into its control files. SetCGroupSwitch must
 * come first, because both switches start off and StartCGroup then does nothing beyond renicing.
 * FindCGroupsMountPoint fills the version flag and the group directories on which the limit and
 * task steps rely. Those directories are kept as the mount table names them, and Real puts the
 * host root in front just before the file system is touched. Failures in the start-up steps are
 * logged and not returned, so a host without usable control groups still gets a running agent.
 */
#include "confine/cgroup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "core/clock.h"
#include "core/console.h"
#include "core/error.h"
#include "core/file.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "host/host_fs.h"
#include "host/self_proc.h"

namespace confine {
namespace {

// In microseconds, as the kernel's CPU bandwidth files take it: 100 ms. CpuQuota's result is a
// share of this period, so the two must change together.
constexpr std::string_view kPeriod = "100000";
// Hosts with more memory than this (127 GiB, in KiB) get the fixed 1 GiB limit.
constexpr uint64_t kLargeHostKib = 133169152;
constexpr int64_t kLargeHostLimit = 1073741824;

// Control files are written whole: created 0644 when missing, truncated, the
// text without a line end. cgroupfs reports a rejected value on write or close.
Status WriteControlFile(const std::string& path, std::string_view text) {
  // Closed explicitly at the end rather than by the destructor, which could not report a value
  // refused on close.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(core::ErrnoError("open", path, errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO; going round again could loop
    // for ever.
    if (n <= 0) return std::unexpected(core::ErrnoError("write", path, n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  if (fd.Close() != 0) return std::unexpected(core::ErrnoError("close", path, errno));
  return {};
}

// A directory that already exists counts as success, so a group left from an earlier run is
// reused. Under cgroupfs, making the directory is what creates the group and its control files,
// hence it precedes each limit write.
Status MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // mode 0777 before the umask
  if (ec)
    return std::unexpected(
        core::Error{core::Error::Code::kIo, fmt::format("mkdir {}: {}", path, ec.message())});
  return {};
}

// "/sys/fs/cgroup/" gives "/sys/fs/cgroup/telvar3_agent", and a bare "/" gives "/telvar3_agent"
// without a doubled slash.
std::string JoinGroup(std::string_view mount_point) {
  std::string out(mount_point);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += kGroupName;
  return out;
}

// The fields are views into line, so they live no longer than its text. Adjacent spaces yield
// empty fields, and an empty line yields one empty field, which the caller's field count check
// then skips.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    line.remove_prefix(sp + 1);
  }
}

// limit_cpu is a percentage of one CPU. With the period of 100000, 30.7 is cut to 30 and gives
// "30000", which is 30 ms of CPU time in every 100 ms. Anything below 1, including zero and
// negative values, is raised to 1 percent.
std::string CpuQuota(double limit_cpu) {
  double whole = std::trunc(limit_cpu);
  if (!(whole >= 1)) whole = 1;  // also catches NaN
  // Keeps the conversion defined for absurd settings; the kernel rejects such
  // quotas anyway and the failure is logged.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max() / 1000);
  if (whole > kMax) whole = kMax;
  return std::to_string(static_cast<int64_t>(whole) * 1000);
}

}  // namespace

Status SetProcessNice(int pid, int nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) {
    return std::unexpected(core::Error{core::CodeOfErrno(errno), std::strerror(errno)});
  }
  if (pid != ::getpid()) return {};
  // setpriority on the process id reaches the main thread only; the others
  // (collectors, samplers started before this call) are set one by one.
  // This process's own /proc, not the host's: these are our own threads.
  for (const int32_t tid : host::SelfProc::Real().TaskIds()) {
    if (tid != pid) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
  }
  return {};
}

// Only the mount table source and the pid are set here; the other members keep their defaults,
// among them the empty root and the two second pause.
CGroupHost CGroupHost::Real(const host::HostFs& fs) {
  CGroupHost h;
  h.self = host::SelfProc(fs);
  h.pid = static_cast<int>(::getpid());
  return h;
}

CGroup::CGroup(CGroupHost host, ConfigSource config, core::Clock& clock)
    : host_(std::move(host)), config_(std::move(config)), clock_(clock) {}

// With root "/tmp/t/" the path "/sys/fs/cgroup" becomes "/tmp/t/sys/fs/cgroup".
std::string CGroup::Real(std::string_view path) const {
  if (host_.root.empty()) return std::string(path);
  std::string out = host_.root;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!path.starts_with('/')) out += '/';
  out += path;
  return out;
}

// True means carry on. A pause of zero or less skips the sleep but still honours a stop already
// requested.
bool CGroup::Pause(std::stop_token stop) const {
  if (host_.pause.count() <= 0) return !stop.stop_requested();
  return clock_.SleepFor(stop, host_.pause);
}

void CGroup::SetCGroupSwitch() {
  auto cfg = config_();
  cpu_switch_ = !cfg->limit.cpu_disable;
  mem_switch_ = !cfg->limit.memory_disable;

  // If the release cannot be read, the switches keep the values just taken from the configuration.
  auto release = host_.release();
  if (!release) {
    core::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %s\n", release.error());
    return;
  }
  release_ = *release;
  if (release_.starts_with("2.6")) {
    cpu_switch_ = false;
    mem_switch_ = false;
    core::Console(
        fmt::sprintf("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n", release_));
  } else {
    core::Console(
        fmt::sprintf("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n", release_));
  }
}

// The first line of either type decides the version. On failure the members keep their earlier
// values.
Status CGroup::FindCGroupsMountPoint() {
  auto text = host_.self.Mounts();
  if (!text) {
    core::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", text.error());
    return std::unexpected(std::move(text.error()));
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line end consumes the rest, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);

    auto fields = SplitSpaces(line);
    // The first three fields of a mount line are the device, the mount point and the type.
    if (fields.size() < 3) continue;
    std::string_view mount_point = fields[1];
    std::string_view type = fields[2];
    if (type == "cgroup2") {
      v2_ = true;
      dir_ = std::string(mount_point);
      dir_cpu_ = JoinGroup(mount_point);
      dir_mem_ = dir_cpu_;
      return {};
    }
    if (type == "cgroup") {
      v2_ = false;
      // Version 1 mounts each controller in a directory of its own, so the parent is what they
      // share: "/sys/fs/cgroup/cpuset" gives "/sys/fs/cgroup", from which the cpu and memory paths
      // are built.
      size_t slash = mount_point.rfind('/');
      dir_ = std::string(mount_point.substr(0, slash == std::string_view::npos ? 0 : slash));
      dir_cpu_ = dir_ + "/cpu/" + std::string(kGroupName);
      dir_mem_ = dir_ + "/memory/" + std::string(kGroupName);
      return {};
    }
  }
  return std::unexpected(
      core::Error{core::Error::Code::kUnavailable, "neither cgroup v1 nor v2 is mounted"});
}

// The switches are not consulted, so a group left by a run with limits is removed even when they
// are now off.
void CGroup::DeleteCGroupsMountPoint(std::stop_token stop) {
  if (!Pause(stop)) return;
  if (auto found = FindCGroupsMountPoint(); !found) {
    core::ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", found.error());
    return;
  }
  RemoveFile(dir_cpu_);
  RemoveFile(dir_mem_);
}

void CGroup::RemoveFile(const std::string& path) {
  const std::string real = Real(path);
  struct stat st {};
  // Under version 2 both paths are one directory, already gone the second time.
  if (::lstat(real.c_str(), &st) != 0) return;
  // remove() takes a directory only when it is empty, as a group without
  // processes is.
  if (std::remove(real.c_str()) != 0) {
    // The error text is taken first, since the logging calls below may change errno.
    std::string err = core::ErrnoText("remove", real, errno);
    core::ERRORF("[cgroup][removeFile]  remove file err: %s\n", err);
    fmt::fprintf(host_.out, "[cgroup] remove file err: %s\n", err);
    std::fflush(host_.out);
    return;
  }
  core::Console(fmt::sprintf("[cgroup][removeFile] remove file: %s\n", path));
}

void CGroup::StartCGroup(uint64_t total_mem_kib, std::stop_token stop) {
  if (!Pause(stop)) return;
  // Done before the switches are checked, so the nice value applies even with both limits off.
  SetPriority(host_.pid, kAgentNice);
  if (!cpu_switch_ && !mem_switch_) return;

  if (auto found = FindCGroupsMountPoint(); !found) {
    core::ERROR("[cgroup][StartCGroup] start cgroup failed,", found.error());
    return;
  }
  auto cfg = config_();
  if (cpu_switch_) LimitCpu(dir_cpu_, kPeriod, CpuQuota(cfg->limit.cpu));
  // The configured limit is in MiB and at least 1: 512 becomes 536870912 bytes, and 0 becomes
  // 1048576.
  if (mem_switch_) {
    // 64-bit so that limits of 2 GiB and more do not wrap.
    int64_t limit = std::max<int64_t>(cfg->limit.memory, 1) * 1048576;
    if (total_mem_kib != 0) {
      // Exactly 127 GiB still keeps the configured limit; above it the fixed limit replaces the
      // configured one, whether that was smaller or larger. An unknown total of 0 also keeps the
      // configured limit.
      if (total_mem_kib <= kLargeHostKib) {
        core::INFOF("[cgroup][StartCGroup] Memory <= 127GB, %d, set cgroup limit memory as %d\n",
                    total_mem_kib, limit);
      } else {
        core::INFOF("[cgroup][StartCGroup] Memory > 127GB, %d, set cgroup limit memory as 1GB\n",
                    total_mem_kib);
        limit = kLargeHostLimit;
      }
    }
    LimitMem(dir_mem_, std::to_string(limit));
  }
  // Comes last because the group directories are made by the limit steps, and so the process joins
  // a group whose limits have already been written.
  AddTask(std::to_string(host_.pid));
}

void CGroup::LimitCpu(const std::string& dir, std::string_view period, std::string_view quota) {
  const std::string real = Real(dir);
  if (auto made = MakeDirs(real); !made) {
    core::ERRORF("[cgroup][LimitCpu] mkdir %s failed,%s", dir, made.error());
    return;
  }
  if (v2_) {
    // Version 2 takes both numbers in one file, quota first, for example "30000 100000".
    std::string line = fmt::format("{} {}", quota, period);
    if (auto w = WriteControlFile(real + "/cpu.max", line); !w) {
      core::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.max,", w.error());
    }
    return;
  }
  if (auto w = WriteControlFile(real + "/cpu.cfs_period_us", period); !w) {
    core::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", w.error());
    return;
  }
  if (auto w = WriteControlFile(real + "/cpu.cfs_quota_us", quota); !w) {
    core::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", w.error());
  }
}

void CGroup::LimitMem(const std::string& dir, std::string_view bytes) {
  const std::string real = Real(dir);
  if (auto made = MakeDirs(real); !made) {
    core::ERRORF("[cgroup][LimitMem] mkdir %s failed,%s", dir, made.error());
    return;
  }
  if (v2_) {
    if (auto w = WriteControlFile(real + "/memory.max", bytes); !w) {
      core::ERROR("[cgroup][LimitMem] failed to set cgroups memory.max,", w.error());
      return;
    }
    // Version 2 counts swap apart from memory, so it gets a limit of its own, of the same size. If
    // this write fails, memory.max stays in force.
    if (auto w = WriteControlFile(real + "/memory.swap.max", bytes); !w) {
      core::ERROR("[cgroup][LimitMem] failed to set cgroups memory.swap.max,", w.error());
    }
    return;
  }
  if (auto w = WriteControlFile(real + "/memory.limit_in_bytes", bytes); !w) {
    core::ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", w.error());
  }
}

void CGroup::AddTask(std::string_view pid) {
  fmt::print(host_.out, "add pid {}\n", pid);
  std::fflush(host_.out);
  if (v2_) {
    if (!cpu_switch_ && !mem_switch_) return;
    // One write is enough under version 2, where both directories are the same group. Writing a
    // pid to cgroup.procs moves the whole process with its threads and leaves other members in
    // place.
    if (auto w = WriteControlFile(Real(dir_cpu_) + "/cgroup.procs", pid); !w) {
      core::ERROR("[cgroup][AddTask] failed to add task to cgroup v2,", w.error());
    }
    return;
  }
  // Under version 1 the process joins each controller's group separately, and only where the
  // switch is on, as only then was that directory made. A failure for cpu also skips memory.
  if (cpu_switch_) {
    if (auto w = WriteControlFile(Real(dir_cpu_) + "/cgroup.procs", pid); !w) {
      core::ERROR("[cgroup][AddTask] failed to add cpu tasks,", w.error());
      return;
    }
  }
  if (mem_switch_) {
    if (auto w = WriteControlFile(Real(dir_mem_) + "/cgroup.procs", pid); !w) {
      core::ERROR("[cgroup][AddTask] failed to add memory tasks,", w.error());
    }
  }
}

// A failure is only logged, so StartCGroup goes on to the limits.
void CGroup::SetPriority(int pid, int nice) {
  if (auto set = host_.set_priority(pid, nice); !set) {
    core::ERRORF("[cgroup][SetPriority] set nice error:%s\n", set.error());
    return;
  }
  core::INFOF("[cgroup][SetPriority] succeed to set nice: %d\n", nice);
}

}  // namespace confine
