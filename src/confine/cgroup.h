// Self-confinement: the agent's nice value and its own control group with a CPU
// quota and a memory limit, under the version 1 (per-controller) or version 2
// (unified) hierarchy.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "host/host_fs.h"
#include "host/self_proc.h"

namespace confine {

// An empty value on success, else the error (its text is logged).
using Status = std::expected<void, core::Error>;

// The current configuration, read each time the limits are needed.
using ConfigSource = std::function<std::shared_ptr<const core::GlobalConfig>()>;

// The name of the agent's control group under each hierarchy.
inline constexpr std::string_view kGroupName = "telvar3_agent";

// The agent's nice value once it has started its work.
inline constexpr int kAgentNice = -5;

// Sets the nice value of process pid. Linux keeps the nice value per thread, so
// for the calling process every thread is changed, not only the main one; a
// thread that ends meanwhile is passed over. The result is that of pid itself.
[[nodiscard]] Status SetProcessNice(int pid, int nice);

// Where the cgroup layer meets the host. Real() is the real machine; tests
// point the mount table and the cgroup tree at a temporary tree and fake the
// kernel release and the nice setter.
struct CGroupHost {
  // This process's own files, for its mount table.
  host::SelfProc self = host::SelfProc::Real();
  // Prefixed to every control-group path before it is touched; empty for the
  // real root. The recorded directories (CGroupDirCpu ...) stay unprefixed.
  std::string root;
  std::function<std::expected<std::string, std::string>()> release = host::UnameRelease;
  std::function<Status(int pid, int nice)> set_priority = SetProcessNice;
  // The process that is moved into the group and reniced.
  int pid = 0;
  // The settling pause before DeleteCGroupsMountPoint and StartCGroup.
  std::chrono::milliseconds pause{2000};
  // Receives the few lines that go to standard output ("add pid ...").
  std::FILE* out = stdout;

  // The real host: self/mounts under fs's /proc, the real root, this process.
  static CGroupHost Real(const host::HostFs& fs);
};

// The agent's confinement state and the operations that change it. They run
// once, in order, on the start-up task (SetCGroupSwitch, later
// DeleteCGroupsMountPoint, then StartCGroup); an instance is not meant for
// concurrent use. The agent owns one on the real host.
class CGroup {
 public:
  // config gives the limit section (switches, CPU and memory limits) when
  // SetCGroupSwitch and StartCGroup run; the settling pauses wait on clock, which must outlive
  // the group.
  CGroup(CGroupHost host, ConfigSource config, core::Clock& clock);

  // Takes the two switches from limit.cpu_disable and limit.memory_disable and
  // records the kernel release (kept here, for this rule only); on a 2.6 kernel
  // both switches go off.
  void SetCGroupSwitch();
  // Removes group directories that an earlier run left behind (empty once its
  // process has gone). Returns early, doing nothing, when stop is requested
  // during the settling pause.
  void DeleteCGroupsMountPoint(std::stop_token stop = {});
  // Renices the process to -5, then applies the switched-on limits and moves
  // the process into its group. total_mem_kib is MemTotal of /proc/meminfo, 0
  // when unknown. Returns early when stop is requested during the pause.
  void StartCGroup(uint64_t total_mem_kib, std::stop_token stop = {});

  // Finds the first cgroup or cgroup2 mount and sets IsCgroupV2, CGroupDir,
  // CGroupDirCpu and CGroupDirMem.
  [[nodiscard]] Status FindCGroupsMountPoint();
  void LimitCpu(const std::string& dir, std::string_view period, std::string_view quota);
  void LimitMem(const std::string& dir, std::string_view bytes);
  void AddTask(std::string_view pid);
  void SetPriority(int pid, int nice);
  void RemoveFile(const std::string& path);

  bool CGroupCpuSwitch() const { return cpu_switch_; }
  bool CGroupMemSwitch() const { return mem_switch_; }
  const std::string& ReleaseVersion() const { return release_; }
  bool IsCgroupV2() const { return v2_; }
  const std::string& CGroupDir() const { return dir_; }
  const std::string& CGroupDirCpu() const { return dir_cpu_; }
  const std::string& CGroupDirMem() const { return dir_mem_; }

 private:
  // The path under the host root where a control-group path really lives.
  std::string Real(std::string_view path) const;
  bool Pause(std::stop_token stop) const;

  CGroupHost host_;
  ConfigSource config_;
  core::Clock& clock_;
  bool cpu_switch_ = false;
  bool mem_switch_ = false;
  std::string release_;
  bool v2_ = false;
  std::string dir_;
  std::string dir_cpu_;
  std::string dir_mem_;
};

}  // namespace confine
