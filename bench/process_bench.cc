// Watched-process collection against the bare reads it makes, and the kernel-log watcher's cost
// per kernel line.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collect/agent_metrics.h"
#include "collect/process_metrics.h"
#include "control/kernel_log.h"
#include "core/clock.h"
#include "metrics/exposition.h"
#include "host/proc_table.h"
#include "metrics/gauges.h"

namespace {

// Ten names, some running on any host, some not.
const core::MonitorProcessList kWatched = {
    {"systemd", 1}, {"sshd", 1},    {"cron", 1}, {"bash", 1},    {"java", 1},
    {"nginx", 1},   {"python3", 1}, {"init", 1}, {"app.jar", 2}, {"dockerd", 1},
};

void BM_ProcessMetricsSafeTenNames(benchmark::State& state) {
  const host::HostFs fs({});
  core::RealClock clock;
  metrics::Registry registry;
  core::WatchLists watch;
  watch.Replace(kWatched, {});
  collect::ProcessCpuTable cpu;
  collect::ProcessCollectors procs(fs, registry, clock, watch, cpu);
  size_t samples = 0;
  for (auto _ : state) samples += procs.ProcessMetricsSafe()->size();
  state.counters["samples"] = static_cast<double>(samples) / state.iterations();
}
BENCHMARK(BM_ProcessMetricsSafeTenNames)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the collection cannot avoid: list /proc and read every process's command line once.
void BM_BareProcReads(benchmark::State& state) {
  char buf[4096];
  for (auto _ : state) {
    DIR* d = ::opendir("/proc");
    while (const dirent* e = ::readdir(d)) {
      // Process directories start with a digit, so the first character is enough to drop entries
      // such as "self" and "meminfo".
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string base = std::string("/proc/") + e->d_name;
      int fd = ::open((base + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      // A process can exit between readdir and open; its entry is then passed over.
      if (fd >= 0) {
        benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
        ::close(fd);
      }
    }
    ::closedir(d);
  }
}
BENCHMARK(BM_BareProcReads)->Unit(benchmark::kMillisecond)->UseRealTime();

// One walk of /proc into a process table, against the reads it cannot avoid: list /proc and read
// every process's stat once.
void BM_ProcTableWalk(benchmark::State& state) {
  const host::HostFs fs({});
  size_t procs = 0;
  for (auto _ : state) procs += host::ReadProcTable(fs, core::SteadyTime{})->procs.size();
  state.counters["procs"] = static_cast<double>(procs) / state.iterations();
}
BENCHMARK(BM_ProcTableWalk)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareStatReads(benchmark::State& state) {
  char buf[4096];
  for (auto _ : state) {
    DIR* d = ::opendir("/proc");
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string rel = std::string(e->d_name) + "/stat";
      int fd = ::openat(::dirfd(d), rel.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
        ::close(fd);
      }
    }
    ::closedir(d);
  }
}
BENCHMARK(BM_BareStatReads)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The updater scan over one table: every command line (the full scan), or only those of
// processes not seen before (the kept scan, after its first pass).
void BM_UpdaterScan(benchmark::State& state) {
  const host::HostFs fs({});
  const auto table = host::ReadProcTable(fs, core::SteadyTime{});
  collect::CmdlineMatchCache kept("agent-update/bin/agent-update");
  (void)kept.Scan(*table, fs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        state.range(0) != 0 ? kept.Scan(*table, fs)
                            : collect::PgrepFullLike("agent-update/bin/agent-update", *table, fs));
  }
}
BENCHMARK(BM_UpdaterScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The busiest processes of two tables: status, user and descriptor count of five processes.
void BM_TopFromTables(benchmark::State& state) {
  const host::HostFs fs({});
  host::UserNames users(fs);
  const auto before = host::ReadProcTable(fs, core::SteadyTime{});
  const auto after = host::ReadProcTable(fs, core::SteadyTime{} + std::chrono::seconds(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(host::TopFromTables(*before, *after, fs, users, 1 << 20));
  }
}
BENCHMARK(BM_TopFromTables)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 10,000 kernel lines through the watcher's handling: parse, match three rules, rewrite the
// position record.
void BM_KernelLogTenThousandLines(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "telvar3-klog-bench";
  std::filesystem::create_directories(dir);
  const host::HostFs fs = host::HostFs::UnderRoot(dir);
  core::RealClock clock;
  auto rules = std::make_shared<const control::KlogRuleList>(
      control::KlogRuleList{{.name = "Out of memory: Kill", .short_name = "oom"},
                            {.name = "I/O error", .short_name = "io"},
                            {.name = "EXT4-fs error", .short_name = "ext4"}});
  // The rules callback hands back the same shared list on every call, so the rule set stays fixed
  // for the run. It captures by reference, so rules must outlive the watcher.
  control::CollectKernelLog watcher(
      fs, dir, clock, [&] { return rules; }, [] { return true; }, {});
  std::vector<host::FollowedLine> lines;
  // Every hundredth line (i = 0, 100, up to 9900) holds the "io" rule's text, 100 lines in all.
  // The second field runs from 2 to 10001, following the 1 of the line handled before timing.
  for (int i = 0; i < 10000; ++i) {
    lines.push_back({"Dec 15 10:00:00 host kernel: [1234.567890] eth0: link " +
                         std::string(i % 100 == 0 ? "I/O error" : "up") + " " + std::to_string(i),
                     i + 2});
  }
  watcher.HandleLine({"Dec 15 10:00:00 host kernel: first", 1});
  for (auto _ : state) {
    // One iteration is all 10,000 lines plus one KernelLog call, so a figure of 20 ms means about
    // 2 µs a line.
    for (const auto& line : lines) watcher.HandleLine(line);
    benchmark::DoNotOptimize(watcher.KernelLog());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KernelLogTenThousandLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
