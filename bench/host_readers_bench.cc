// CPU cost of the host readers against the bare reads of the files they
// parse, on this host. Budget: a reader costs at most twice its bare read.
// Compare the CPU column within one run (the machine is shared).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "host/host_fs.h"
#include "host/host_readers.h"

namespace {

using bench::BareRead;

// This host as the agent sees it: roots from HOST_PROC ..., release from uname.
const host::HostFs& Fs() {
  static const host::HostFs* fs = new host::HostFs(host::HostFs::FromEnvironment());
  return *fs;
}

// File-system filters as a production host sets them.
core::CollectorConfig Filters() {
  core::CollectorConfig c;
  c.fs_device_whitelist = {"^/dev/"};
  c.fs_type_whitelist = {"^ext4$", "^xfs$", "^tmpfs$"};
  c.fs_mountpoint_blacklist = {"^/var/lib/docker", "^/run/user"};
  return c;
}

void Setup() {
  static const bool once = [] {
    auto dir = std::filesystem::temp_directory_path() / "telvar3-readers-bench-log";
    std::filesystem::create_directories(dir);
    (void)core::InitLogger(dir.string(), "bench_", ".log", 0, "ERROR");
    return true;
  }();
  (void)once;
}

void BM_BareRead(benchmark::State& state, const char* rel) {
  const std::string path = Fs().Proc(rel);
  std::string buf;
  for (auto _ : state) benchmark::DoNotOptimize(BareRead(path, buf));
}
BENCHMARK_CAPTURE(BM_BareRead, diskstats, "diskstats");
BENCHMARK_CAPTURE(BM_BareRead, meminfo, "meminfo");
BENCHMARK_CAPTURE(BM_BareRead, loadavg, "loadavg");
BENCHMARK_CAPTURE(BM_BareRead, net_dev, "net/dev");
BENCHMARK_CAPTURE(BM_BareRead, mounts, "mounts");

void BM_ListDiskStats(benchmark::State& state) {
  Setup();
  core::RealClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(host::ListDiskStats(Fs(), clock));
}
BENCHMARK(BM_ListDiskStats);

void BM_MemInfo(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(host::MemInfo(Fs()));
}
BENCHMARK(BM_MemInfo);

void BM_LoadAvg(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(host::LoadAvg(Fs()));
}
BENCHMARK(BM_LoadAvg);

// Includes one speed file per interface.
void BM_NetIfs(benchmark::State& state) {
  Setup();
  core::RealClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(host::NetIfs(Fs(), {}, clock));
}
BENCHMARK(BM_NetIfs);

void BM_ListMountPoint(benchmark::State& state) {
  Setup();
  const core::CollectorConfig filters = Filters();
  for (auto _ : state) benchmark::DoNotOptimize(host::ListMountPoint(Fs(), filters));
}
BENCHMARK(BM_ListMountPoint);

void BM_CheckRegexpList(benchmark::State& state) {
  const std::vector<std::string> patterns = {"^sd[a-z]+$", "^vd[a-z]+$", "^nvme\\d+n\\d+$"};
  for (auto _ : state) benchmark::DoNotOptimize(host::CheckRegexpList("nvme0n1", patterns, true));
}
BENCHMARK(BM_CheckRegexpList);

}  // namespace
