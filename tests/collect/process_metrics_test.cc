#include "collect/process_metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "metrics/gauges.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"

namespace collect {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using support::LogCapture;

// Type 1 compares the base name of the command word for equality, so "nginx-debug" is no match for
// "nginx". Type 2 searches for a substring in the arguments after the command. The rewritten title
// is a single argument, yet it matches "nginx:", which shows that the command word ends at the
// first space.
TEST(MatchTest, WatchedNamesByCommandAndByArgument) {
  struct Case {
    std::vector<std::string> cmdline;
    std::string name;
    int type;
    bool match;
  } cases[] = {
      {{"/usr/sbin/nginx", "-g", "daemon off;"}, "nginx", 1, true},
      {{"/usr/sbin/nginx-debug"}, "nginx", 1, false},
      {{"nginx: master process /usr/sbin/nginx"}, "nginx:", 1, true},  // rewritten title
      {{"java", "-jar", "/opt/app.jar"}, "app.jar", 2, true},
      {{"java", "-jar", "/opt/app.jar"}, "-jar /opt", 2, true},  // arguments joined by one space
      {{"/opt/app.jar"}, "app.jar", 2, false},                   // no arguments
      {{"/usr/bin/app.jar"}, "app.jar", 3, false},               // unknown type
      {{}, "x", 1, false},
  };
  for (const auto& c : cases) {
    // The failure message checks for an empty command line first, because the last case has no
    // element 0 to print.
    EXPECT_EQ(MatchesWatched(MatchWords(c.cmdline), c.name, c.type), c.match)
        << c.name << " in " << (c.cmdline.empty() ? "" : c.cmdline[0]);
  }
  // Edge cases of the base name: an empty path gives ".", slashes alone give "/", and a trailing
  // slash is dropped before the last element is taken.
  EXPECT_EQ(PathBase(""), ".");
  EXPECT_EQ(PathBase("///"), "/");
  EXPECT_EQ(PathBase("/usr/sbin/"), "sbin");
  EXPECT_EQ(PathBase("nginx"), "nginx");
}

// A host tree with processes the test adds, and the collectors over it.
class ProcessCollectorsTest : public ::testing::Test {
 protected:
  ProcessCollectorsTest() {
    // Sets up the log capture before any collector can write a line.
    LogCapture::Get();
    host_.Write("proc/stat", "cpu 1 2 3 4\nbtime " + std::to_string(kBoot) + "\n");
    host_.Write("proc/meminfo", "MemTotal:       1048576 kB\nMemFree: 1000 kB\n");
    // With boot at kBoot, a process started 100 s after boot is 900 s old at this moment.
    clock_.SetWall(kBoot + 1000);
  }

  static constexpr int64_t kBoot = 1'700'000'000;

  // A process started 100 s after boot, 3 descriptors, 16384 resident pages.
  void AddProcess(int pid, std::string cmdline, char state = 'S', int ppid = 1) {
    const std::string dir = "proc/" + std::to_string(pid) + "/";
    host_.Write(dir + "cmdline", cmdline);
    host_.Write(dir + "stat", std::to_string(pid) + " (x) " + state + " " + std::to_string(ppid) +
                                  " 1 1 0 -1 0 0 0 0 0 10 5 0 0 20 0 1 0 10000 1000 16384 0\n");
    host_.Write(dir + "status", "Name:\tx\nUid:\t0\t0\t0\t0\nVmRSS:\t65536 kB\n");
    host_.Mkdir(dir + "fd");
    for (int fd = 0; fd < 3; ++fd) {
      (void)::symlink("/dev/null", (host_.root() + "/" + dir + "fd/" + std::to_string(fd)).c_str());
    }
  }
  void RemoveProcess(int pid) {
    std::filesystem::remove_all(host_.root() + "/proc/" + std::to_string(pid));
  }
  void Watch(std::string name, int type) {
    watch_.Replace({core::MonitorProcess{std::move(name), type}}, *watch_.Ports());
  }
  void WatchPorts(core::PortList ports) {
    watch_.Replace(*watch_.MonitorProcesses(), std::move(ports));
  }
  static std::vector<std::string> Tags(const std::vector<sample::MetricValue>& samples) {
    std::vector<std::string> out;
    for (const auto& s : samples) out.push_back(s.metric + "{" + s.tags + "}");
    return out;
  }

  support::TempHost host_;
  support::FakeClock clock_{/*auto_advance=*/true};
  metrics::Registry registry_;
  ProcessCpuTable cpu_;
  core::WatchLists watch_;
};

TEST_F(ProcessCollectorsTest, NoMatchGivesOneDeadSampleAndAnEmptyPidGauge) {
  AddProcess(10, "/usr/sbin/sshd\0"s);
  Watch("nginx", 1);
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  auto out = pc.ProcessMetricsSafe();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].metric, "sys.host.process.alive");
  EXPECT_EQ((*out)[0].tags, "process=nginx,type=cmd");
  EXPECT_EQ((*out)[0].value, 0);
  EXPECT_EQ(pc.gauges().process_alive.WithLabelValues({"nginx", ""}).Value(), 0);
  EXPECT_EQ(pc.StoredRecord("nginx"), nullptr);  // a miss is not stored
}

// The thread count is the kernel's when /proc/loadavg gives it, without a walk of /proc; else
// the walk's threads fields.
TEST_F(ProcessCollectorsTest, ThreadCountIsTheKernelsWithoutAWalkAndTheWalksWithout) {
  AddProcess(10, "/usr/sbin/sshd\0"s);  // one thread
  AddProcess(20, "/bin/b\0"s);
  host_.Write("proc/sys/kernel/pid_max", "1000\n");
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  auto count = [](const CollectorResult& out) {
    return out && out->size() == 2 ? (*out)[1].value : -1;
  };
  host_.Write("proc/loadavg", "0.52 0.58 0.59 2/431 104325\n");
  auto kernel = pc.ProcessPercent();
  EXPECT_EQ(count(kernel), 431);
  EXPECT_DOUBLE_EQ((*kernel)[0].value, 43.1);
  EXPECT_EQ(pc.tables().walks(), 0u);
  for (std::string_view bad : {"0.52 0.58 0.59\n", "0.52 0.58 0.59 2/x 1\n"}) {
    host_.Write("proc/loadavg", std::string(bad));
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(count(pc.ProcessPercent()), 2) << bad;
  }
  EXPECT_EQ(pc.tables().walks(), 2u);
}

TEST_F(ProcessCollectorsTest, TwoMatchesGiveThirteenSamplesTaggedByPid) {
  AddProcess(10, "/usr/sbin/nginx\0-g\0"s);
  AddProcess(11, "/usr/sbin/nginx\0"s);
  AddProcess(12, "/usr/sbin/nginx-debug\0"s);
  AddProcess(2, ""s);  // kernel thread: never matches
  cpu_.AddProcessStat(10, 12.5);
  cpu_.AddProcessStat(11, 1.0);
  Watch("nginx", 1);
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  auto out = pc.ProcessMetricsSafe();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 13u);
  const std::vector<std::string> tags = Tags(*out);
  EXPECT_EQ(tags[0], "sys.host.process.alive{process=nginx,type=cmd}");
  const std::string p10 = "{process=nginx,pid=10,type=cmd}";
  EXPECT_EQ(std::vector<std::string>(tags.begin() + 1, tags.begin() + 7),
            (std::vector<std::string>{
                "sys.host.process.open.file" + p10, "sys.host.process.etime" + p10,
                "sys.host.process.cpu.usage" + p10, "sys.host.process.memory.usage" + p10,
                "sys.host.process.rss" + p10, "sys.host.process.alive" + p10}));
  EXPECT_EQ((*out)[1].value, 3);           // descriptors
  EXPECT_EQ((*out)[2].value, 1000 - 100);  // run time: started 100 s after boot
  EXPECT_EQ((*out)[3].value, 12.5);        // from the CPU table
  EXPECT_EQ((*out)[4].value, 6.2);         // 64 MiB of 1 GiB, one decimal
  EXPECT_EQ((*out)[5].value, 16384.0 * ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ((*out)[12].tags, "process=nginx,pid=11,type=cmd");
  EXPECT_EQ(pc.gauges().process_alive.WithLabelValues({"nginx", "11"}).Value(), 1);
}

TEST_F(ProcessCollectorsTest, AFigureThatCannotBeHadCostsOnlyItsSample) {
  AddProcess(10, "/usr/sbin/nginx\0"s);
  Watch("nginx", 1);
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  const size_t mark = LogCapture::Get().Mark();
  auto out = pc.ProcessMetricsSafe();  // no CPU measured yet for pid 10
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 6u);
  const std::string log = LogCapture::Get().Since(mark);
  EXPECT_NE(log.find("[funcs][getProcessStat] Pid is not existed.\n"), std::string::npos);
  EXPECT_EQ(log.find("existed.\n\n"), std::string::npos);  // one line, no empty one after it
  EXPECT_NE(log.find("[funcs][ProcessMetricsSafe] collect process cpu usage failed, err: "
                     "[getProcessStat] GProcessCPUMap no this pid"),
            std::string::npos);
}

// Without the boot time a run time would count from 1970, and without the memory total the share
// would read 0: each such sample is left out with its line, the others stay.
TEST_F(ProcessCollectorsTest, NoBootTimeOrMemoryTotalCostsOnlyTheSamplesMadeFromThem) {
  struct Case {
    const char* name;
    std::string stat;     // empty: no /proc/stat
    std::string meminfo;  // empty: no /proc/meminfo
    std::vector<std::string> missing;
    const char* line;
  } cases[] = {
      {"no /proc/stat",
       "",
       "MemTotal: 1048576 kB\n",
       {"sys.host.process.etime"},
       "collect process execute time failed, err: "},
      {"no btime",
       "cpu 1 2 3 4\n",
       "MemTotal: 1048576 kB\n",
       {"sys.host.process.etime"},
       "collect process execute time failed, err: "},
      {"no /proc/meminfo",
       "btime " + std::to_string(kBoot) + "\n",
       "",
       {"sys.host.process.memory.usage"},
       "collect sys.host.process.memory.usage failed, err: "},
      {"no MemTotal",
       "btime " + std::to_string(kBoot) + "\n",
       "MemFree: 1000 kB\n",
       {"sys.host.process.memory.usage"},
       "collect sys.host.process.memory.usage failed, err: "},
  };
  AddProcess(10, "/usr/sbin/nginx\0"s);
  cpu_.AddProcessStat(10, 1.0);
  Watch("nginx", 1);
  for (const Case& c : cases) {
    host_.Remove("proc/stat");
    host_.Remove("proc/meminfo");
    if (!c.stat.empty()) host_.Write("proc/stat", c.stat);
    if (!c.meminfo.empty()) host_.Write("proc/meminfo", c.meminfo);
    ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
    const size_t mark = LogCapture::Get().Mark();
    auto out = pc.ProcessMetricsSafe();
    ASSERT_TRUE(out) << c.name;
    std::vector<std::string> metrics;
    for (const auto& s : *out) metrics.push_back(s.metric);
    EXPECT_EQ(metrics.size(), 7u - c.missing.size()) << c.name;
    for (const std::string& m : c.missing) {
      EXPECT_EQ(std::ranges::count(metrics, m), 0) << c.name << ": " << m;
    }
    EXPECT_EQ(std::ranges::count(metrics, "sys.host.process.rss"), 1) << c.name;
    EXPECT_NE(LogCapture::Get().Since(mark).find("[funcs][ProcessMetricsSafe] "s + c.line),
              std::string::npos)
        << c.name;
  }
}

// A figure missing for every process of a collection is logged once a second per kind, and the
// next line says how many were left out.
TEST_F(ProcessCollectorsTest, AFigureMissingForEveryProcessIsLoggedOnceASecond) {
  for (int pid = 10; pid < 30; ++pid) AddProcess(pid, "/bin/app\0"s);
  Watch("app", 1);
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  const std::string missing = "[funcs][getProcessStat] Pid is not existed.";
  const std::string failed = "[funcs][ProcessMetricsSafe] collect process cpu usage failed";
  size_t mark = LogCapture::Get().Mark();
  ASSERT_TRUE(pc.ProcessMetricsSafe());
  std::string log = LogCapture::Get().Since(mark);
  EXPECT_EQ(support::Occurrences(log, missing), 1u) << log;
  EXPECT_EQ(support::Occurrences(log, failed), 1u) << log;

  clock_.Advance(1s);
  mark = LogCapture::Get().Mark();
  ASSERT_TRUE(pc.ProcessMetricsSafe());
  log = LogCapture::Get().Since(mark);
  EXPECT_EQ(support::Occurrences(log, missing), 1u) << log;
  EXPECT_EQ(support::Occurrences(log, failed), 1u) << log;
  EXPECT_TRUE(support::HasLogLine(log, "ERROR", missing + " (19 similar lines left out)")) << log;
  EXPECT_TRUE(
      support::HasLogLine(log, "ERROR",
                          failed + ", err: [getProcessStat] GProcessCPUMap no this pid (19 similar "
                                   "lines left out)"))
      << log;
}

// The "process_alive" series of a process id or name that is no longer seen goes after an hour;
// one seen again within the hour stays.
TEST_F(ProcessCollectorsTest, AliveSeriesNotSeenForAnHourAreRemoved) {
  AddProcess(10, "/bin/app\0"s);
  cpu_.AddProcessStat(10, 1);
  watch_.Replace({{"app", 1}, {"gone", 1}}, {});
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  auto series = [&] {
    std::string text;
    pc.gauges().process_alive.Write(text);
    return text;
  };
  ASSERT_TRUE(pc.ProcessMetricsSafe());
  EXPECT_NE(series().find("process=\"app\",pid=\"10\""), std::string::npos);
  EXPECT_NE(series().find("process=\"gone\",pid=\"\""), std::string::npos);

  // pid 10 ends and pid 11 takes over; the name "gone" is no longer watched.
  RemoveProcess(10);
  AddProcess(11, "/bin/app\0"s);
  cpu_.AddProcessStat(11, 1);
  Watch("app", 1);
  clock_.Advance(59min);
  ASSERT_TRUE(pc.ProcessMetricsSafe());
  EXPECT_NE(series().find("pid=\"10\""), std::string::npos);  // still within the grace
  clock_.Advance(1min);
  ASSERT_TRUE(pc.ProcessMetricsSafe());
  const std::string text = series();
  EXPECT_EQ(text.find("pid=\"10\""), std::string::npos) << text;
  EXPECT_EQ(text.find("process=\"gone\""), std::string::npos) << text;
  EXPECT_NE(text.find("process=\"app\",pid=\"11\"} 1"), std::string::npos) << text;
  EXPECT_EQ(registry_.series().expired.load(), 2);
}

TEST_F(ProcessCollectorsTest, ANameThatKeepsGettingNewPidsSleepsAndWakes) {
  Watch("app", 1);
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  auto collect_with = [&](int pid) {
    AddProcess(pid, "/bin/app\0"s);
    cpu_.AddProcessStat(pid, 1);
    auto out = pc.ProcessMetricsSafe();
    RemoveProcess(pid);
    clock_.Advance(10s);
    return Tags(out.value());
  };
  // The creating collection stores its id uncounted; six restarts follow.
  for (int pid = 100; pid <= 106; ++pid) {
    EXPECT_EQ(collect_with(pid)[1],
              "sys.host.process.open.file{process=app,pid=" + std::to_string(pid) + ",type=cmd}");
  }
  EXPECT_EQ(pc.StoredRecord("app")->new_thread_num, 6);
  // The next fetch puts it to sleep: pid -1 in every tag.
  auto asleep = collect_with(107);
  EXPECT_EQ(asleep[0], "sys.host.process.alive{pid=-1,process=app,type=cmd}");
  EXPECT_EQ(asleep[1], "sys.host.process.open.file{process=app,pid=-1,type=cmd}");
  EXPECT_FALSE(pc.StoredRecord("app")->status);
  // Only known ids: it wakes, but keeps -1 for 180 s after the last sleep marking.
  AddProcess(107, "/bin/app\0"s);
  auto waking = Tags(pc.ProcessMetricsSafe().value());
  EXPECT_EQ(waking[1], "sys.host.process.open.file{process=app,pid=-1,type=cmd}");
  EXPECT_TRUE(pc.StoredRecord("app")->status);
  clock_.Advance(181s);
  auto awake = Tags(pc.ProcessMetricsSafe().value());
  // The leading alive sample carries the tag the record was left with.
  EXPECT_EQ(awake[0], "sys.host.process.alive{process=app,pid=-1,type=cmd}");
  EXPECT_EQ(awake.back(), "sys.host.process.alive{process=app,pid=107,type=cmd}");
  EXPECT_EQ(awake[1], "sys.host.process.open.file{process=app,pid=107,type=cmd}");
}

TEST_F(ProcessCollectorsTest, StateCountsLeaveKernelThreadsOut) {
  AddProcess(1, "/sbin/init\0"s, 'S', 0);
  AddProcess(30, "/bin/dd\0"s, 'D');
  AddProcess(31, ""s, 'I', 2);  // kworker
  AddProcess(32, "/bin/z\0"s, 'Z');
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  auto out = pc.ProcessStatus();
  ASSERT_TRUE(out);
  std::map<std::string, double> got;
  for (const auto& s : *out) got[s.metric] = s.value;
  EXPECT_EQ(got, (std::map<std::string, double>{{"sys.host.process.count.status.d", 1},
                                                {"sys.host.process.count.status.r", 0},
                                                {"sys.host.process.count.status.s", 1},
                                                {"sys.host.process.count.status.z", 1}}));
}

TEST_F(ProcessCollectorsTest, SamplerMeasuresEveryPsLineNamingAWatchedProcessInOneSecond) {
  AddProcess(4100, "java\0-jar\0a.jar\0"s);
  AddProcess(4200, "java\0-jar\0b.jar\0"s);
  AddProcess(4300, "python\0"s);
  Watch("java", 1);
  // The lines come from the process table: ps is not run.
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_, nullptr, [&](std::string_view) {
    ADD_FAILURE() << "ran ps";
    return std::expected<std::string, std::string>("");
  });
  const double before = clock_.Elapsed();
  pc.UpdateCommonProcessStat({});
  EXPECT_DOUBLE_EQ(clock_.Elapsed() - before, 1.0);  // one common second for every match
  // One walk for the lines; a second later only the matched pids' stat files are read.
  EXPECT_EQ(pc.tables().walks(), 1u);
  EXPECT_EQ(cpu_.GetProcessStat(4100, clock_.SteadyNow()).value(), 0);
  EXPECT_EQ(cpu_.GetProcessStat(4200, clock_.SteadyNow()).value(), 0);
  EXPECT_FALSE(cpu_.GetProcessStat(4300, clock_.SteadyNow()));

  // A name that also occurs in the header: its PID column does not parse and is skipped.
  Watch("COMMAND", 1);
  const size_t mark = LogCapture::Get().Mark();
  pc.UpdateCommonProcessStat({});
  EXPECT_NE(LogCapture::Get().Since(mark).find("[funcs][ProcessMetrics]"), std::string::npos);
}

// The sampler's halves: the first reading without any wait, the second taken by the caller
// when due, a second later; the share is measured between them.
TEST_F(ProcessCollectorsTest, SamplerHalvesMeasureBetweenTheirTwoReadingsWithoutSleeping) {
  AddProcess(4100, "java\0-jar\0a.jar\0"s);
  AddProcess(4200, "java\0-jar\0b.jar\0"s);
  Watch("java", 1);
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  const core::SteadyTime start = clock_.SteadyNow();
  ProcessCollectors::CpuWindow window = pc.StartCommonProcessStat({});
  EXPECT_EQ(clock_.SteadyNow(), start);  // no sleep
  ASSERT_TRUE(window.Waits());
  EXPECT_EQ(window.until, start + std::chrono::seconds(1));
  EXPECT_FALSE(cpu_.GetProcessStat(4100, clock_.SteadyNow()));  // nothing stored yet
  // 4100 spends half a second of CPU in the window (10 + 5 ticks before); 4200 ends.
  const int64_t half = host::ClockTicks() / 2;
  host_.Write("proc/4100/stat", "4100 (x) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(10 + half) +
                                    " 5 0 0 20 0 1 0 10000 1000 16384 0\n");
  RemoveProcess(4200);
  clock_.Advance(std::chrono::seconds(1));
  const size_t mark = LogCapture::Get().Mark();
  pc.FinishCommonProcessStat(window);
  EXPECT_EQ(clock_.SteadyNow(), start + std::chrono::seconds(1));
  EXPECT_DOUBLE_EQ(cpu_.GetProcessStat(4100, clock_.SteadyNow()).value(), 50);
  EXPECT_EQ(cpu_.GetProcessStat(4200, clock_.SteadyNow()).value(), 0);
  EXPECT_NE(LogCapture::Get().Since(mark).find(
                "[funcs][GetPIDCPUPercent] Get process percent error: process 4200 ended"),
            std::string::npos);
  EXPECT_FALSE(window.Waits());  // taken once

  // No watched pid in the first table: the answers need no second reading.
  ProcessCollectors::CpuWindow none = pc.StartCpuWindow({4300}, nullptr);
  EXPECT_FALSE(none.Waits());
  using Answer = std::pair<int32_t, double>;
  EXPECT_EQ(pc.FinishCpuWindow(none), (std::vector<Answer>{{4300, 0}}));
}

TEST_F(ProcessCollectorsTest, SamplerFallsBackToPsWhereProcCannotBeRead) {
  support::TempHost no_proc;  // no proc directory at all
  Watch("java", 1);
  const std::string ps =
      "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
      "root 4100 0.0 0.1 1 1 ? S 10:00 0:00 java -jar a.jar\n"
      "root 4200 0.0 0.1 1 1 ? S 10:00 0:00 java -jar b.jar\n"
      "root 4300 0.0 0.1 1 1 ? S 10:00 0:00 python\n"
      "short java\n";
  int runs = 0;
  ProcessCollectors pc(no_proc.fs(), registry_, clock_, watch_, cpu_, nullptr,
                       [&](std::string_view cmd) {
                         EXPECT_EQ(cmd, "ps aux");
                         ++runs;
                         return std::expected<std::string, std::string>(ps);
                       });
  pc.UpdateCommonProcessStat({});
  EXPECT_EQ(runs, 1);
  // The processes cannot be measured either: each is logged and stored as 0.
  EXPECT_EQ(cpu_.GetProcessStat(4100, clock_.SteadyNow()).value(), 0);
  EXPECT_EQ(cpu_.GetProcessStat(4200, clock_.SteadyNow()).value(), 0);
  EXPECT_FALSE(cpu_.GetProcessStat(4300, clock_.SteadyNow()));
}

TEST_F(ProcessCollectorsTest, NothingWatchedStartsNoCommand) {
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_, nullptr, [&](std::string_view) {
    ADD_FAILURE() << "ran ps";
    return std::expected<std::string, std::string>("");
  });
  pc.UpdateCommonProcessStat({});
  support::TempHost no_proc;
  ProcessCollectors without_proc(no_proc.fs(), registry_, clock_, watch_, cpu_, nullptr,
                                 [&](std::string_view) {
                                   ADD_FAILURE() << "ran ps";
                                   return std::expected<std::string, std::string>("");
                                 });
  without_proc.UpdateCommonProcessStat({});
}

TEST_F(ProcessCollectorsTest, TopProcessesComeFromTwoTablesWithoutTop) {
  host_.Write("etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  AddProcess(30, "/bin/a\0"s);
  AddProcess(20, "/bin/b\0"s);
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_,
                       [](const std::string& cmd, std::chrono::seconds) {
                         ADD_FAILURE() << "ran " << cmd;
                         return ProcessCollectors::ShellResult{};
                       });
  auto out = pc.Top();
  ASSERT_TRUE(out);
  // Nothing moved between the tables: both at 0, in pid order; fd/ holds 3 links, plus . and ..
  EXPECT_EQ(Tags(*out), (std::vector<std::string>{
                            "sys.host.topprocess.cpu.usage{pid=20,process=x,user=root}",
                            "sys.host.topprocess.memory.usage{pid=20,process=x,user=root}",
                            "sys.host.topprocess.open.file{pid=20,process=x,user=root}",
                            "sys.host.topprocess.cpu.usage{pid=30,process=x,user=root}",
                            "sys.host.topprocess.memory.usage{pid=30,process=x,user=root}",
                            "sys.host.topprocess.open.file{pid=30,process=x,user=root}"}));
  EXPECT_EQ((*out)[2].value, 5);
  EXPECT_EQ((*out)[1].value, 6.2);  // 16384 pages of 4 KiB of 1 GiB: 6.25, as top prints it
}

// A tick's window starts at the table before the tick's own when that one is 200 ms to 3 s
// older; otherwise the tick waits 200 ms for a second table.
TEST_F(ProcessCollectorsTest, TopWindowStartsAtTheTableBeforeTheTicksOwn) {
  host_.Write("etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  AddProcess(20, "/bin/b\0"s);
  auto busy = [&](int utime) {
    host_.Write("proc/20/stat", "20 (b) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) +
                                    " 0 0 0 20 0 1 0 10000 1000 16384 0\n");
  };
  busy(0);
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  const double hz = static_cast<double>(host::ClockTicks());
  struct Step {
    std::chrono::milliseconds after;  // since the last tick's table
    int utime;                        // of pid 20, read by this tick's table
    uint64_t walks;                   // taken by this tick
    std::chrono::milliseconds waited;
    double window_seconds;
  };
  const Step steps[] = {
      {0ms, 0, 2, 200ms, 0.2},       // the first tick: no earlier table
      {1000ms, 100, 1, 0ms, 1.0},    // the one-second setup: the previous tick's table
      {2800ms, 250, 1, 0ms, 2.8},    //
      {3200ms, 250, 2, 200ms, 0.2},  // too old: the short window again
      {100ms, 250, 0, 0ms, 0.2},     // shared with the last tick, and its window too
  };
  int used = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.after.count());
    clock_.Advance(step.after);
    busy(step.utime);
    const uint64_t walks = pc.tables().walks();
    const double start = clock_.Elapsed();
    auto out = pc.Top();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ(pc.tables().walks() - walks, step.walks);
    EXPECT_NEAR(clock_.Elapsed() - start, std::chrono::duration<double>(step.waited).count(), 1e-9);
    // Samples carry one decimal.
    EXPECT_NEAR((*out)[0].value, (step.utime - used) / hz / step.window_seconds * 100, 0.05);
    used = step.utime;
    // A tick that waited saw the same reading twice: no time used in its window.
    if (step.waited > 0ms) {
      EXPECT_EQ((*out)[0].value, 0);
    }
  }
  // Two tables 150 ms apart, taken by other consumers: too short a window, so the tick waits.
  clock_.Advance(1s);
  ASSERT_TRUE(pc.tables().Get());
  clock_.Advance(150ms);
  ASSERT_TRUE(pc.tables().Get(clock_.SteadyNow()));
  const uint64_t walks = pc.tables().walks();
  const double start = clock_.Elapsed();
  ASSERT_TRUE(pc.Top());
  EXPECT_EQ(pc.tables().walks() - walks, 1u);
  EXPECT_NEAR(clock_.Elapsed() - start, 0.2, 1e-9);
}

TEST_F(ProcessCollectorsTest, PortsAreAnsweredFromTheSocketTablesWithoutAShell) {
  WatchPorts({22, 8080, 22, 0});
  int calls = 0;
  auto in_use = [&](std::span<const uint32_t> ports) {
    ++calls;
    EXPECT_EQ(std::vector<uint32_t>(ports.begin(), ports.end()),
              (std::vector<uint32_t>{22, 8080, 22, 0}));
    return std::expected<std::vector<bool>, std::string>(
        std::vector<bool>{true, false, true, false});
  };
  auto shell = [](const std::string& cmd, std::chrono::seconds) {
    ADD_FAILURE() << "ran " << cmd;
    return ProcessCollectors::ShellResult{};
  };
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_, shell, nullptr, in_use);
  auto out = pc.PortMetrics();
  ASSERT_TRUE(out);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Tags(*out), (std::vector<std::string>{
                            "sys.host.port.alive{port=22}", "sys.host.port.alive{port=8080}",
                            "sys.host.port.alive{port=22}", "sys.host.port.alive{port=0}"}));
  std::vector<double> values;
  for (const auto& m : *out) values.push_back(m.value);
  EXPECT_EQ(values, (std::vector<double>{1, 0, 1, 0}));
}

// Where the kernel refuses the socket dump, each port runs the pipeline as before.
TEST_F(ProcessCollectorsTest, PortsStopAtTheFirstFailedPipeline) {
  WatchPorts({22, 8080, 9090, 9091});
  std::vector<std::string> commands;
  auto shell = [&](const std::string& cmd, std::chrono::seconds timeout) {
    EXPECT_EQ(timeout, 5s);
    commands.push_back(cmd);
    ProcessCollectors::ShellResult r;
    if (cmd.find(":22$") != std::string::npos) r.output = "2\n";
    if (cmd.find(":8080$") != std::string::npos) r.output = "0\n";
    if (cmd.find(":9090$") != std::string::npos) r.error = std::unexpected("exit status 1");
    return r;
  };
  auto refused = [](std::span<const uint32_t>) {
    return std::expected<std::vector<bool>, std::string>(
        std::unexpected("sock_diag request: Invalid argument"));
  };
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_, shell, nullptr, refused);
  auto out = pc.PortMetrics();
  ASSERT_TRUE(out);
  EXPECT_EQ(Tags(*out), (std::vector<std::string>{"sys.host.port.alive{port=22}",
                                                  "sys.host.port.alive{port=8080}"}));
  EXPECT_EQ((*out)[0].value, 1);
  EXPECT_EQ((*out)[1].value, 0);
  EXPECT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:22$/'|wc -l");
}

TEST_F(ProcessCollectorsTest, PortOfARealLoopbackListenerIsAlive) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint32_t port = ntohs(addr.sin_port);
  // Port 1 is privileged and nothing here listens on it.
  WatchPorts({port, 1});
  ProcessCollectors pc(host_.fs(), registry_, clock_, watch_, cpu_);
  auto out = pc.PortMetrics();
  ::close(fd);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].value, 1);
  EXPECT_EQ((*out)[1].value, 0);
}

}  // namespace
}  // namespace collect
