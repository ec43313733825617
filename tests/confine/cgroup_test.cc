/*
 * Runs the CGroup class against a throwaway directory tree and checks the group files,
 * directories, console text and nice calls it leaves behind. The fixture copies a mount table into
 * a temporary root and builds a host whose hooks answer the kernel release, record priority
 * changes and collect output. A typical test sets limits, makes a group, calls SetCGroupSwitch and
 * then StartCGroup, which finds the hierarchy, writes the limits and joins the group. Others call
 * the mount search, AddTask or removal directly. The last two tests use real processes and the
 * real uname instead of the fixture.
 */
#include "confine/cgroup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "support/fake_clock.h"
#include "support/poll.h"

namespace confine {
namespace {

namespace fs = std::filesystem;

constexpr int kPid = 4242;
// This is 134217728 KiB, 1 GiB past the 127 GiB threshold, so a host of this size gets the fixed
// memory limit instead of the configured one.
constexpr uint64_t k128GiBInKib = 128ull * 1024 * 1024;

// Every test works in its own copy of a fixture tree; the cgroup layer is
// pointed at it through CGroupHost, so the real /sys/fs/cgroup is never reached.
class CGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a mutable string, and root_
    // is taken from it only after the call.
    std::string tmpl = ::testing::TempDir() + "cgroup_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    std::fclose(out_);
    fs::remove_all(root_);
  }

  // The limit section of the configuration the groups made here read.
  void SetLimits(core::LimitConfig limit) {
    // A new object is installed on each call and the old one is never edited. Fields that a test
    // does not name keep their defaults.
    config_ = std::make_shared<const core::GlobalConfig>(core::GlobalConfig{.limit = limit});
  }
  ConfigSource Config() {
    // The lambda reads config_ when it is called, not when it is made, so it returns whatever
    // SetLimits installed last. It captures the fixture, which must outlive the group.
    return [this] { return config_; };
  }

  // A host on a copy of tests/fixtures/<fixture> with the given kernel release.
  CGroup Make(const std::string& fixture, std::string release = "5.14.0-70.el9.x86_64") {
    // overwrite_existing lets a test call Make more than once on the same root. Loops that clear
    // only /sys still hold the earlier mount table, and copying over it would otherwise throw.
    fs::copy(fs::path(TELVAR3_SOURCE_DIR) / "tests/fixtures" / fixture, root_,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return MakeOnRoot(std::move(release));
  }
  CGroup MakeOnRoot(std::string release,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    CGroupHost host;
    host.self = host::SelfProc(host::HostFs::UnderRoot(root_));
    host.root = root_;
    // An empty release stands for a failing uname. The string is captured by value because the
    // hook is called after this function has returned.
    host.release = [release]() -> std::expected<std::string, std::string> {
      if (release.empty()) return std::unexpected(std::string("uname failed"));
      return release;
    };
    // Recording the call and reporting success keeps the test process at its own priority and lets
    // tests check both the pid and the nice value.
    host.set_priority = [this](int pid, int nice) -> Status {
      nice_calls_.emplace_back(pid, nice);
      return {};
    };
    host.pid = kPid;
    // Zero by default, because the group waits on the fake clock and a longer pause would need a
    // test to advance it.
    host.pause = pause;
    host.out = out_;
    return CGroup(std::move(host), Config(), clock_);
  }
  void WriteMounts(const std::string& text) {
    fs::create_directories(root_ + "/proc/self");
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // group reads it.
    std::ofstream(root_ + "/proc/self/mounts") << text;
  }

  // The content of a path of the fixture tree, or "<missing>".
  std::string Read(const std::string& path) const {
    std::ifstream in(root_ + path);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& path) const { return fs::exists(root_ + path); }
  std::string Out() const {
    // Flushing and rewinding makes each call return everything printed since the test began, not
    // just what is new. Reading stops at the end of the file, so later output is appended.
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof(buf), out_)) text.append(buf, n);
    return text;
  }

  std::string root_;
  std::FILE* out_ = nullptr;
  // Starts non-null so that tests that never call SetLimits still hand the group a default
  // configuration.
  std::shared_ptr<const core::GlobalConfig> config_ = std::make_shared<core::GlobalConfig>();
  std::vector<std::pair<int, int>> nice_calls_;
  support::FakeClock clock_;
};

// A 2.6 kernel turns both switches off even though the configuration disables neither. On 3.10 the
// configuration decides each switch by itself. A failing uname does not turn groups off: only the
// disabled CPU switch is off, and no release line is printed.
TEST_F(CGroupTest, ReleaseAndConfigurationDecideSwitches) {
  struct Case {
    std::string release;  // empty: uname fails
    bool cpu_disable, memory_disable;
    bool want_cpu, want_mem;
    std::string want_console;  // empty: no console line
  } cases[] = {
      {"2.6.32-754.el6.x86_64", false, false, false, false,
       "[cgroup][SetCGroupSwitch] cgroup is off, release version: 2.6.32-754.el6.x86_64\n"},
      {"3.10.0-1160.el7.x86_64", false, true, true, false,
       "[cgroup][SetCGroupSwitch] cgroup is on, release version: 3.10.0-1160.el7.x86_64\n"},
      {"", true, false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    SetLimits({.cpu_disable = c.cpu_disable, .memory_disable = c.memory_disable});
    CGroup g = MakeOnRoot(c.release);
    ::testing::internal::CaptureStderr();
    g.SetCGroupSwitch();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.CGroupCpuSwitch(), c.want_cpu);
    EXPECT_EQ(g.CGroupMemSwitch(), c.want_mem);
    EXPECT_EQ(g.ReleaseVersion(), c.release);
    if (c.want_console.empty()) {
      // This is the common start of "cgroup is on" and "cgroup is off", so one search rules out
      // both lines.
      EXPECT_EQ(err.find("cgroup is o"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.want_console), std::string::npos) << err;
    }
  }
}

TEST_F(CGroupTest, OldKernelLeavesGroupsAloneButSetsNice) {
  SetLimits({.cpu = 20, .memory = 200});
  CGroup g = Make("cgroup_v1", "2.6.32-754.el6.x86_64");
  g.SetCGroupSwitch();
  g.DeleteCGroupsMountPoint();
  // The argument is the host's memory in KiB, so this is an 8 GiB host.
  g.StartCGroup(8 * 1024 * 1024);
  EXPECT_EQ(nice_calls_, (std::vector<std::pair<int, int>>{{kPid, -5}}));
  // The fixture brings no /sys, so its absence shows that no group directory was created.
  EXPECT_FALSE(Exists("/sys"));
  EXPECT_EQ(Out(), "");
}

TEST_F(CGroupTest, FindsTheFirstControlGroupMount) {
  struct Case {
    std::string name;
    std::string mounts;  // empty: take the fixture's
    std::string fixture;
    bool want_v2;
    // For v1 the expected directory is the parent of the mount point, and the controller
    // directories are plain cpu and memory: a mount at /sys/fs/cgroup/cpu,cpuacct gives
    // /sys/fs/cgroup/cpu/telvar3_agent. For v2 it is the mount point itself, and both limits share
    // one group path.
    std::string want_dir, want_cpu, want_mem;
  } cases[] = {
      // The first cgroup line is the named systemd hierarchy, not a controller.
      {"v1 systemd first", "", "cgroup_v1", false, "/sys/fs/cgroup",
       "/sys/fs/cgroup/cpu/telvar3_agent", "/sys/fs/cgroup/memory/telvar3_agent"},
      {"v2", "", "cgroup_v2", true, "/sys/fs/cgroup", "/sys/fs/cgroup/telvar3_agent",
       "/sys/fs/cgroup/telvar3_agent"},
      {"v1 comma controller", "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n", "",
       false, "/sys/fs/cgroup", "/sys/fs/cgroup/cpu/telvar3_agent",
       "/sys/fs/cgroup/memory/telvar3_agent"},
      {"v2 after tmpfs, no final newline",
       "tmpfs /run tmpfs rw 0 0\ncgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0", "", true,
       "/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified/telvar3_agent",
       "/sys/fs/cgroup/unified/telvar3_agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy below has no overwrite option, so a mount table left by the previous case would
    // make it throw.
    fs::remove_all(root_ + "/proc");
    if (!c.fixture.empty()) {
      fs::copy(fs::path(TELVAR3_SOURCE_DIR) / "tests/fixtures" / c.fixture, root_,
               fs::copy_options::recursive);
    } else {
      WriteMounts(c.mounts);
    }
    CGroup g = MakeOnRoot("5.14.0");
    ASSERT_TRUE(g.FindCGroupsMountPoint().has_value());
    EXPECT_EQ(g.IsCgroupV2(), c.want_v2);
    EXPECT_EQ(g.CGroupDir(), c.want_dir);
    EXPECT_EQ(g.CGroupDirCpu(), c.want_cpu);
    EXPECT_EQ(g.CGroupDirMem(), c.want_mem);
  }
}

TEST_F(CGroupTest, MountTableWithoutControlGroupsIsAnError) {
  CGroup g = Make("cgroup_none");
  auto found = g.FindCGroupsMountPoint();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text, "neither cgroup v1 nor v2 is mounted");

  // The same group object now reports the open error in place of the earlier message, so the mount
  // table is read again on each search.
  fs::remove(root_ + "/proc/self/mounts");
  found = g.FindCGroupsMountPoint();
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(found.error().text.find("No such file"), std::string::npos) << found.error();
}

TEST_F(CGroupTest, StartWithoutHierarchyOnlySetsNice) {
  SetLimits({.cpu = 20, .memory = 200});
  CGroup g = Make("cgroup_none");
  g.SetCGroupSwitch();
  g.StartCGroup(0);
  EXPECT_EQ(nice_calls_.size(), 1u);
  EXPECT_FALSE(Exists("/sys"));
  // The pid is not announced either, so the start ends before the join step when no hierarchy is
  // found.
  EXPECT_EQ(Out(), "");
}

TEST_F(CGroupTest, CpuQuotaIsWholePercentAtLeastOne) {
  struct Case {
    double cpu;
    // The quota is the whole percent times 1000, against a period of 100000. 20.9 is cut to 20 and
    // gives 20000, values below 1 count as 1 and give 1000, and 250 gives 250000, which is two and
    // a half CPUs.
    std::string quota;
  } cases[] = {{0, "1000"},   {0.5, "1000"},   {-3, "1000"},
               {20, "20000"}, {20.9, "20000"}, {250, "250000"}};
  for (const Case& c : cases) {
    for (const char* fixture : {"cgroup_v1", "cgroup_v2"}) {
      SCOPED_TRACE(testing::Message() << fixture << " cpu " << c.cpu);
      // Clears the files of the previous round so that an old value cannot satisfy the checks.
      fs::remove_all(root_ + "/sys");
      SetLimits({.memory_disable = true, .cpu = c.cpu});
      CGroup g = Make(fixture);
      g.SetCGroupSwitch();
      g.StartCGroup(0);
      // StartCGroup has searched the mount table by now, so the version is known without a
      // separate FindCGroupsMountPoint call.
      if (g.IsCgroupV2()) {
        EXPECT_EQ(Read("/sys/fs/cgroup/telvar3_agent/cpu.max"), c.quota + " 100000");
      } else {
        EXPECT_EQ(Read("/sys/fs/cgroup/cpu/telvar3_agent/cpu.cfs_period_us"), "100000");
        EXPECT_EQ(Read("/sys/fs/cgroup/cpu/telvar3_agent/cpu.cfs_quota_us"), c.quota);
      }
    }
  }
}

TEST_F(CGroupTest, MemoryLimitFollowsConfigurationAndHostSize) {
  struct Case {
    int32_t memory;
    uint64_t total_kib;
    // The configured limit is in MiB, so 200 becomes 200 * 1048576 = 209715200. The size threshold
    // is strict: 127 * 1024 * 1024 = 133169152 KiB still uses the configured value.
    std::string bytes;
  } cases[] = {
      {200, 0, "209715200"},                 // meminfo unreadable: configured limit
      {200, 16 * 1024 * 1024, "209715200"},  // 16 GiB host
      {200, 133169152, "209715200"},         // exactly 127 GiB
      {200, k128GiBInKib, "1073741824"},     // more than 127 GiB: fixed 1 GiB
      {0, 0, "1048576"},                     // below 1 MiB counts as 1
      {-7, 0, "1048576"},                    //
      {4096, 0, "4294967296"},               // 4 GiB does not wrap in 32 bits
  };
  for (const Case& c : cases) {
    for (const char* fixture : {"cgroup_v1", "cgroup_v2"}) {
      SCOPED_TRACE(testing::Message()
                   << fixture << " memory " << c.memory << " total " << c.total_kib);
      fs::remove_all(root_ + "/sys");
      SetLimits({.cpu_disable = true, .memory = c.memory});
      CGroup g = Make(fixture);
      g.SetCGroupSwitch();
      g.StartCGroup(c.total_kib);
      if (g.IsCgroupV2()) {
        EXPECT_EQ(Read("/sys/fs/cgroup/telvar3_agent/memory.max"), c.bytes);
        EXPECT_EQ(Read("/sys/fs/cgroup/telvar3_agent/memory.swap.max"), c.bytes);
      } else {
        EXPECT_EQ(Read("/sys/fs/cgroup/memory/telvar3_agent/memory.limit_in_bytes"), c.bytes);
        // The swap limit belongs to the v2 branch only; v1 must not create a file of that name.
        EXPECT_FALSE(Exists("/sys/fs/cgroup/memory/telvar3_agent/memory.swap.max"));
      }
    }
  }
}

TEST_F(CGroupTest, V1WithOnlyMemoryCreatesAndJoinsOnlyMemoryGroup) {
  SetLimits({.cpu_disable = true, .memory_disable = false, .cpu = 20, .memory = 200});
  CGroup g = Make("cgroup_v1");
  g.SetCGroupSwitch();
  g.StartCGroup(0);
  // Not even the controller directory may appear, because the CPU step is skipped as a whole.
  EXPECT_FALSE(Exists("/sys/fs/cgroup/cpu"));
  EXPECT_EQ(Read("/sys/fs/cgroup/memory/telvar3_agent/memory.limit_in_bytes"), "209715200");
  EXPECT_EQ(Read("/sys/fs/cgroup/memory/telvar3_agent/cgroup.procs"), "4242");
  EXPECT_EQ(Out(), "add pid 4242\n");
  EXPECT_EQ(nice_calls_, (std::vector<std::pair<int, int>>{{kPid, -5}}));
}

TEST_F(CGroupTest, V2AppliesBothLimitsInOneGroupAndTruncatesOldValues) {
  SetLimits({.cpu = 20, .memory = 200});
  CGroup g = Make("cgroup_v2");
  // Leftovers longer than the new values must not survive past them.
  fs::create_directories(root_ + "/sys/fs/cgroup/telvar3_agent");
  // Both leftovers are longer than what replaces them. Without truncation, writing 4242 over
  // 123456789 would leave 424256789.
  std::ofstream(root_ + "/sys/fs/cgroup/telvar3_agent/cpu.max") << "max 100000 and more";
  std::ofstream(root_ + "/sys/fs/cgroup/telvar3_agent/cgroup.procs") << "123456789";
  g.SetCGroupSwitch();
  // The host size overrides the configured 200 MiB, hence 1073741824 in both memory files below.
  g.StartCGroup(k128GiBInKib);
  EXPECT_EQ(Read("/sys/fs/cgroup/telvar3_agent/cpu.max"), "20000 100000");
  EXPECT_EQ(Read("/sys/fs/cgroup/telvar3_agent/memory.max"), "1073741824");
  EXPECT_EQ(Read("/sys/fs/cgroup/telvar3_agent/memory.swap.max"), "1073741824");
  EXPECT_EQ(Read("/sys/fs/cgroup/telvar3_agent/cgroup.procs"), "4242");
  // memory.max did not exist beforehand, so its mode comes from the code under test and must let
  // the owner read it.
  EXPECT_EQ(fs::status(root_ + "/sys/fs/cgroup/telvar3_agent/memory.max").permissions() &
                fs::perms::owner_read,
            fs::perms::owner_read);
  EXPECT_EQ(Out(), "add pid 4242\n");
}

TEST_F(CGroupTest, AddTaskFollowsSwitches) {
  // v1: a failed CPU join ends the step before the memory group is joined.
  SetLimits({.cpu = 20, .memory = 200});
  CGroup v1 = Make("cgroup_v1");
  v1.SetCGroupSwitch();
  // AddTask uses the group paths that this search stores, and StartCGroup is not run here to do
  // it.
  ASSERT_TRUE(v1.FindCGroupsMountPoint().has_value());
  // A directory in place of cgroup.procs makes opening it for writing fail, whatever the user's
  // privileges.
  fs::create_directories(root_ + "/sys/fs/cgroup/cpu/telvar3_agent/cgroup.procs");
  // The memory group does exist, so a missing cgroup.procs in it means the join was not attempted,
  // not that it failed.
  fs::create_directories(root_ + "/sys/fs/cgroup/memory/telvar3_agent");
  v1.AddTask("77");
  EXPECT_EQ(Read("/sys/fs/cgroup/memory/telvar3_agent/cgroup.procs"), "<missing>");

  // v2 with both switches off: announced, nothing written.
  fs::remove_all(root_ + "/sys");
  SetLimits({.cpu_disable = true, .memory_disable = true});
  CGroup v2 = Make("cgroup_v2");
  v2.SetCGroupSwitch();
  ASSERT_TRUE(v2.FindCGroupsMountPoint().has_value());
  fs::create_directories(root_ + "/sys/fs/cgroup/telvar3_agent");
  v2.AddTask("78");
  EXPECT_FALSE(Exists("/sys/fs/cgroup/telvar3_agent/cgroup.procs"));
  // One line per AddTask call, printed even when the join fails or is switched off. The first line
  // is from the v1 part, since the output file outlives the cleared tree.
  EXPECT_EQ(Out(), "add pid 77\nadd pid 78\n");
}

TEST_F(CGroupTest, WriteFailuresEndOnlyTheirStep) {
  // The group path is blocked by a plain file: mkdir fails, AddTask still runs
  // and fails on its own, and nothing throws or aborts.
  SetLimits({.cpu = 20, .memory = 200});
  CGroup g = Make("cgroup_v2");
  fs::create_directories(root_ + "/sys/fs/cgroup");
  std::ofstream(root_ + "/sys/fs/cgroup/telvar3_agent") << "";
  g.SetCGroupSwitch();
  g.StartCGroup(0);
  // An empty string, not "<missing>", shows that the blocking file is still there and was not
  // written to.
  EXPECT_EQ(Read("/sys/fs/cgroup/telvar3_agent"), "");
  EXPECT_EQ(Out(), "add pid 4242\n");
  EXPECT_EQ(nice_calls_.size(), 1u);
}

TEST_F(CGroupTest, DeleteRemovesEmptyLeftoverGroups) {
  CGroup v1 = Make("cgroup_v1");
  fs::create_directories(root_ + "/sys/fs/cgroup/cpu/telvar3_agent");
  fs::create_directories(root_ + "/sys/fs/cgroup/memory/telvar3_agent");
  ::testing::internal::CaptureStderr();
  v1.DeleteCGroupsMountPoint();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Exists("/sys/fs/cgroup/cpu/telvar3_agent"));
  EXPECT_FALSE(Exists("/sys/fs/cgroup/memory/telvar3_agent"));
  // Only the agent's own group goes; the controller directory above it stays.
  EXPECT_TRUE(Exists("/sys/fs/cgroup/cpu"));
  // The logged path is the one the host would see, without the temporary root in front.
  EXPECT_NE(err.find("[cgroup][removeFile] remove file: /sys/fs/cgroup/cpu/telvar3_agent\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(Out(), "");

  // v2: one directory for both limits; the second removal finds nothing.
  fs::remove_all(root_);
  fs::create_directories(root_);
  CGroup v2 = Make("cgroup_v2");
  fs::create_directories(root_ + "/sys/fs/cgroup/telvar3_agent");
  v2.DeleteCGroupsMountPoint();
  EXPECT_FALSE(Exists("/sys/fs/cgroup/telvar3_agent"));
  EXPECT_EQ(Out(), "");

  // Nothing left from an earlier run: nothing to say.
  v2.DeleteCGroupsMountPoint();
  EXPECT_EQ(Out(), "");
}

TEST_F(CGroupTest, DeleteReportsGroupThatCannotGo) {
  CGroup g = Make("cgroup_v2");
  // A child directory keeps the group from being empty. Removal is not recursive, so it fails, and
  // the error goes to the host's output file.
  fs::create_directories(root_ + "/sys/fs/cgroup/telvar3_agent/child");
  g.DeleteCGroupsMountPoint();
  EXPECT_TRUE(Exists("/sys/fs/cgroup/telvar3_agent/child"));
  EXPECT_TRUE(Out().starts_with("[cgroup] remove file err: ")) << Out();
}

TEST_F(CGroupTest, StopDuringPauseSkipsTheStep) {
  SetLimits({.cpu = 20, .memory = 200});
  fs::copy(fs::path(TELVAR3_SOURCE_DIR) / "tests/fixtures/cgroup_v2", root_,
           fs::copy_options::recursive);
  CGroupHost host;
  host.self = host::SelfProc(host::HostFs::UnderRoot(root_));
  host.root = root_;
  host.release = []() -> std::expected<std::string, std::string> { return "6.1.0"; };
  host.set_priority = [this](int pid, int nice) -> Status {
    nice_calls_.emplace_back(pid, nice);
    return {};
  };
  host.pid = kPid;
  // Nothing advances the fake clock here, so only the stop request can end this pause.
  host.pause = std::chrono::hours(1);
  host.out = out_;
  CGroup g(std::move(host), Config(), clock_);
  g.SetCGroupSwitch();
  std::stop_source stop;
  // Requested before either call, so both steps find the stop already set. The nice call is
  // skipped as well, unlike when a hierarchy is missing.
  stop.request_stop();
  g.DeleteCGroupsMountPoint(stop.get_token());
  g.StartCGroup(0, stop.get_token());
  EXPECT_TRUE(nice_calls_.empty());
  EXPECT_FALSE(Exists("/sys"));
}

TEST_F(CGroupTest, SettlingPauseWaitsOnTheGivenClock) {
  SetLimits({.cpu = 20, .memory = 200});
  // No mount table is written, which is enough here: the nice call is made even when no hierarchy
  // is found.
  CGroup g = MakeOnRoot("6.1.0", std::chrono::milliseconds(2000));
  std::vector<std::pair<int, int>> calls_while_paused;
  {
    std::jthread start([&] { g.StartCGroup(0); });
    // The pause of two seconds sleeps on the fake clock and ends only when it is advanced.
    ASSERT_TRUE(support::PollUntil([&] { return clock_.Sleepers() == 1; }));
    calls_while_paused = nice_calls_;
    clock_.Advance(std::chrono::milliseconds(2000));
  }
  // The thread is joined when the block above ends, so nice_calls_ can be read here without a
  // race.
  EXPECT_TRUE(calls_while_paused.empty());
  EXPECT_EQ(nice_calls_.size(), 1u);
}

TEST(SetProcessNice, ReachesThreadsStartedBefore) {
  // Run in a child so the test process keeps its own nice value (raising it
  // cannot be undone without privileges).
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    // The worker publishes its kernel thread id and then stays alive, so that its priority can be
    // read after the change.
    std::thread worker([&] {
      tid = ::gettid();
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Raising the nice value needs no privileges; 19 is the highest value there is.
    int target = std::min(19, ::getpriority(PRIO_PROCESS, 0) + 3);
    // The exit code carries the result to the parent: 1 for a failed call, 2 for the main thread
    // and 3 for the worker. A later failure replaces an earlier one.
    int code = 0;
    if (!SetProcessNice(::getpid(), target)) code = 1;
    errno = 0;
    if (::getpriority(PRIO_PROCESS, ::getpid()) != target) code = 2;
    // Linux keeps a nice value per thread, so the main thread having the target says nothing about
    // a thread that was already running.
    if (::getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())) != target) code = 3;
    // Ends the worker's loop; without it the join would wait forever.
    done = true;
    worker.join();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal, for which the exit status would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CGroupHostTest, RealHostReadsTheMountsUnderTheHostsProcAndUname) {
  const host::HostFs host_fs(host::HostFs::Roots{.proc = "/host/proc"});
  CGroupHost host = CGroupHost::Real(host_fs);
  EXPECT_EQ(host.self.dir(), "/host/proc/self/");
  // An empty root leaves group paths as they are, so the real host works on the actual
  // /sys/fs/cgroup.
  EXPECT_EQ(host.root, "");
  EXPECT_EQ(host.pid, ::getpid());
  // SetCGroupSwitch reads uname only; the group keeps the release to itself.
  auto cfg = std::make_shared<const core::GlobalConfig>();
  core::RealClock clock;
  CGroup g(
      std::move(host), [cfg] { return cfg; }, clock);
  ::testing::internal::CaptureStderr();
  g.SetCGroupSwitch();
  (void)::testing::internal::GetCapturedStderr();
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  // Compares with a direct uname call, so the test holds on whatever kernel it runs.
  EXPECT_EQ(g.ReleaseVersion(), u.release);
}

}  // namespace
}  // namespace confine
