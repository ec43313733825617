// CPU cost of one collection of the host readings (CPU, memory, load, file
// systems, open files, interfaces, disks) against the bare reads of the files
// and the statfs calls it cannot avoid, on this host, with the collector
// section of packaging/cfg.example.json. Budget: one collection at most twice
// the bare reads. BM_OneCollection also measures the bare reads itself after
// its loop and reports the ratio as "x_bare_reads"; otherwise compare the CPU
// column of the two benchmarks within one run (the machine is shared).
//
// Both benchmarks count the CPU time of the whole process: the file-system
// collector makes its statfs calls on the statfs guard's worker thread.
// BM_OneCollectionMounts/N and BM_BareReadsMounts/N do the same with the
// mount list repeated up to N entries, for hosts with more mounts than this.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "collect/cpustat.h"
#include "metrics/gauges.h"
#include "host/host_readers.h"
#include "collect/netio.h"
#include "host/statfs_guard.h"
#include "collect/sys_metrics.h"
#include "confine/cgroup.h"
#include "core/config.h"
#include "core/file.h"
#include "host/host_fs.h"
#include "core/log.h"

namespace {

using bench::BareRead;
using bench::ProcessCpuSeconds;

// The configuration, the log and the kernel release, once per process.
bool Setup(std::string* error) {
  static const std::string failure = [] {
    auto dir = std::filesystem::temp_directory_path() / "telvar3-collection-bench-log";
    std::filesystem::create_directories(dir);
    core::InitLogger(dir.string(), "bench_", ".log", 0, "ERROR");
    utsname u{};
    if (::uname(&u) == 0) host::SetReleaseVersion(u.release);
    const auto example =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "packaging/cfg.example.json";
    auto text = core::ToString(example.string());
    if (!text) return "cannot read " + example.string();
    auto parsed = core::ParseConfig(*text);
    if (!parsed) return example.string() + ": " + parsed.error();
    auto cfg = std::make_shared<core::GlobalConfig>(*core::Config());
    cfg->collector = parsed->collector;
    core::SetConfig(cfg);
    return std::string();
  }();
  *error = failure;
  return failure.empty();
}

// What one collection reads, worked out once with the configuration's
// filters: the files, the link-speed files of the interfaces the prefixes let
// through, and the mount points the file-system collector stats.
struct BareSet {
  std::vector<std::string> files;        // read in page-sized chunks
  std::vector<std::string> small_files;  // /proc/sys files, read with a small buffer
  std::vector<std::string> statfs_points;

  // min_mounts > 0 repeats the mount points until there are that many.
  static BareSet Make(size_t min_mounts = 0) {
    BareSet s;
    for (const char* rel : {"stat", "diskstats", "meminfo", "loadavg", "net/dev", "mounts"}) {
      s.files.push_back(host::HostProc(rel));
    }
    s.small_files = {host::HostProc("sys/fs/file-nr"), host::HostProc("sys/fs/file-max")};
    const std::string limits = host::HostEtc("security/limits.conf");
    if (::access(limits.c_str(), R_OK) == 0) s.files.push_back(limits);
    if (auto ifs = host::NetIfs(core::Config()->collector.ifaceprefix)) {
      for (const host::NetIf& i : *ifs) {
        s.small_files.push_back(host::HostSys("class/net/" + i.Iface + "/speed"));
      }
    }
    if (auto mounts = host::ListMountPoint()) {
      for (const host::MountEntry& m : *mounts) s.statfs_points.push_back(m.mount_point);
    }
    for (size_t i = 0; !s.statfs_points.empty() && s.statfs_points.size() < min_mounts; ++i) {
      s.statfs_points.push_back(s.statfs_points[i]);
    }
    return s;
  }

  size_t Pass(std::string& buf) const {
    size_t n = 0;
    for (const std::string& p : files) n += BareRead(p, buf, 4096);
    for (const std::string& p : small_files) n += BareRead(p, buf, 128);
    struct statfs st {};
    for (const std::string& p : statfs_points) n += ::statfs(p.c_str(), &st) == 0 ? 1 : 0;
    return n;
  }
};

void BareReads(benchmark::State& state, size_t min_mounts) {
  std::string error;
  if (!Setup(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const BareSet set = BareSet::Make(min_mounts);
  std::string buf;
  for (auto _ : state) benchmark::DoNotOptimize(set.Pass(buf));
  state.counters["files"] = static_cast<double>(set.files.size() + set.small_files.size());
  state.counters["statfs"] = static_cast<double>(set.statfs_points.size());
}

void BM_BareReads(benchmark::State& state) { BareReads(state, 0); }
BENCHMARK(BM_BareReads)->MeasureProcessCPUTime();

void BM_BareReadsMounts(benchmark::State& state) {
  BareReads(state, static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_BareReadsMounts)->Arg(20)->MeasureProcessCPUTime();

// The interface and disk samplers stamp their readings with the clock, and
// their collectors skip a window under one second; back to back in a loop
// every window would be a few microseconds and nothing would be reported. So
// the two steps run here as UpdateIfStats and UpdateDiskStats run them
// (NetIfs / ListDiskStats, then Update) on histories of their own, with the
// readings restamped by a clock that moves 10 s (interfaces) and 1 s (disks)
// per collection; the collectors are the histories' Metrics bodies that
// NetMetrics and IOStatsMetrics wrap. CPU and memory, load, file systems and
// open files run through the process-wide collectors themselves.
struct Samplers {
  collect::NetHistory nets;
  collect::DiskHistory disks;
  std::chrono::steady_clock::time_point steady{std::chrono::seconds(1'000'000)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};

  bool NetStep(const core::CollectorConfig& c) {
    auto reading = host::NetIfs(c.ifaceprefix);
    if (!reading) return false;
    steady += std::chrono::seconds(10);
    for (host::NetIf& r : *reading) r.TS = steady;
    nets.Update(std::move(*reading));
    return true;
  }
  bool DiskStep() {
    auto reading = host::ListDiskStats();
    if (!reading) return false;
    wall += std::chrono::seconds(1);
    for (host::DiskStats& r : *reading) {
      r.TS = wall;
      r.SteadyTS = std::chrono::steady_clock::time_point(wall.time_since_epoch());
    }
    disks.Update(std::move(*reading));
    return true;
  }
};

// DfMetrics with the mount list repeated up to min_mounts entries (0: as is).
collect::CollectorResult DfMetricsPadded(size_t min_mounts) {
  if (min_mounts == 0) return collect::DfMetrics();
  auto mounts = host::ListMountPoint();
  if (mounts) {
    for (size_t i = 0; !mounts->empty() && mounts->size() < min_mounts; ++i) {
      mounts->push_back((*mounts)[i]);
    }
  }
  return collect::DfMetricsFrom(mounts, collect::DfStatfsGuard(), metrics::Gauges());
}

// One collection; the number of samples it gave.
size_t OneCollection(Samplers& s, const core::CollectorConfig& c, size_t min_mounts) {
  size_t n = 0;
  (void)collect::UpdateCpuStat();
  n += collect::CpuMetrics().size();
  if (auto m = collect::MemMetrics()) n += m->size();
  if (auto m = collect::LoadAvgMetrics()) n += m->size();
  if (auto m = DfMetricsPadded(min_mounts)) n += m->size();
  if (auto m = collect::OpenFileNum()) n += m->size();
  s.NetStep(c);
  n += s.nets.Metrics(metrics::Gauges()).size();
  s.DiskStep();
  n += s.disks.Metrics(metrics::Gauges(), c.disk_device_whitelist, c.disk_device_blacklist).size();
  return n;
}

void RunOneCollection(benchmark::State& state, size_t min_mounts) {
  std::string error;
  if (!Setup(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::shared_ptr<const core::GlobalConfig> cfg = core::Config();
  const core::CollectorConfig& c = cfg->collector;
  // Two readings everywhere before the loop: the CPU pair needs jiffies to
  // move between them, the others get their windows from the stamps.
  Samplers s;
  (void)collect::UpdateCpuStat();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!s.NetStep(c) || !s.DiskStep()) {
    state.SkipWithError("reading /proc/net/dev or /proc/diskstats failed");
    return;
  }
  metrics::Gauges();  // built before the clock starts, as start-up does

  size_t samples = 0;
  int64_t rounds = 0;
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    samples = OneCollection(s, c, min_mounts);
    ++rounds;
  }
  const double ours = ProcessCpuSeconds() - start;
  state.counters["samples"] = static_cast<double>(samples);

  // The bare reads, the same number of times, right after: the ratio of two
  // figures taken side by side.
  const BareSet set = BareSet::Make(min_mounts);
  std::string buf;
  const double bare_start = ProcessCpuSeconds();
  for (int64_t i = 0; i < rounds; ++i) benchmark::DoNotOptimize(set.Pass(buf));
  const double bare = ProcessCpuSeconds() - bare_start;
  state.counters["x_bare_reads"] = bare > 0 ? ours / bare : 0;
  state.counters["statfs"] = static_cast<double>(set.statfs_points.size());
}

void BM_OneCollection(benchmark::State& state) { RunOneCollection(state, 0); }
BENCHMARK(BM_OneCollection)->MeasureProcessCPUTime();

void BM_OneCollectionMounts(benchmark::State& state) {
  RunOneCollection(state, static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_OneCollectionMounts)->Arg(20)->MeasureProcessCPUTime();

// ---- where the time goes: each part of a collection against its own bare reads ----

struct Part {
  const char* name;
  std::vector<std::pair<std::string, size_t>> files;  // path, read chunk
  std::vector<std::string> statfs_points;
};

std::vector<Part> Parts() {
  const BareSet all = BareSet::Make();
  std::vector<Part> parts = {
      {"cpu", {{host::HostProc("stat"), 4096}}, {}},
      {"mem", {{host::HostProc("meminfo"), 4096}}, {}},
      {"load", {{host::HostProc("loadavg"), 4096}}, {}},
      {"df", {{host::HostProc("mounts"), 4096}}, all.statfs_points},
      {"openfile",
       {{host::HostProc("sys/fs/file-nr"), 128}, {host::HostProc("sys/fs/file-max"), 128}},
       {}},
      {"net", {{host::HostProc("net/dev"), 4096}}, {}},
      {"disk", {{host::HostProc("diskstats"), 4096}}, {}},
  };
  const std::string limits = host::HostEtc("security/limits.conf");
  if (::access(limits.c_str(), R_OK) == 0) parts[4].files.emplace_back(limits, 4096);
  for (size_t i = 2; i < all.small_files.size(); ++i) {  // the speed files
    parts[5].files.emplace_back(all.small_files[i], 128);
  }
  return parts;
}

size_t PartBare(const Part& p, std::string& buf) {
  size_t n = 0;
  for (const auto& [path, chunk] : p.files) n += BareRead(path, buf, chunk);
  struct statfs st {};
  for (const std::string& mp : p.statfs_points) n += ::statfs(mp.c_str(), &st) == 0 ? 1 : 0;
  return n;
}

size_t PartRun(int index, Samplers& s, const core::CollectorConfig& c) {
  switch (index) {
    case 0:
      (void)collect::UpdateCpuStat();
      return collect::CpuMetrics().size();
    case 1:
      return collect::MemMetrics().value_or(std::vector<sample::MetricValue>{}).size();
    case 2:
      return collect::LoadAvgMetrics().value_or(std::vector<sample::MetricValue>{}).size();
    case 3:
      return collect::DfMetrics().value_or(std::vector<sample::MetricValue>{}).size();
    case 4:
      return collect::OpenFileNum().value_or(std::vector<sample::MetricValue>{}).size();
    case 5:
      s.NetStep(c);
      return s.nets.Metrics(metrics::Gauges()).size();
    default:
      s.DiskStep();
      return s.disks.Metrics(metrics::Gauges(), c.disk_device_whitelist, c.disk_device_blacklist)
          .size();
  }
}

// One part of the collection; "x_bare" is its ratio to its own bare reads
// measured right after, "us_over_bare" the microseconds it costs beyond them.
void BM_Part(benchmark::State& state) {
  std::string error;
  if (!Setup(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int index = static_cast<int>(state.range(0));
  const Part part = Parts()[static_cast<size_t>(index)];
  state.SetLabel(part.name);
  const std::shared_ptr<const core::GlobalConfig> cfg = core::Config();
  Samplers s;
  (void)collect::UpdateCpuStat();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.NetStep(cfg->collector);
  s.DiskStep();
  metrics::Gauges();

  int64_t rounds = 0;
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(PartRun(index, s, cfg->collector));
    ++rounds;
  }
  const double ours = ProcessCpuSeconds() - start;
  std::string buf;
  const double bare_start = ProcessCpuSeconds();
  for (int64_t i = 0; i < rounds; ++i) benchmark::DoNotOptimize(PartBare(part, buf));
  const double bare = ProcessCpuSeconds() - bare_start;
  state.counters["x_bare"] = bare > 0 ? ours / bare : 0;
  state.counters["us_over_bare"] =
      rounds > 0 ? (ours - bare) * 1e6 / static_cast<double>(rounds) : 0;
}
BENCHMARK(BM_Part)->DenseRange(0, 6)->MeasureProcessCPUTime();

// The file-system part alone with the mount list repeated up to N entries,
// against reading /proc/mounts and N bare statfs calls right after.
void BM_DfMounts(benchmark::State& state) {
  std::string error;
  if (!Setup(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const size_t min_mounts = static_cast<size_t>(state.range(0));
  metrics::Gauges();
  int64_t rounds = 0;
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(DfMetricsPadded(min_mounts));
    ++rounds;
  }
  const double ours = ProcessCpuSeconds() - start;
  const Part part{
      "df", {{host::HostProc("mounts"), 4096}}, BareSet::Make(min_mounts).statfs_points};
  std::string buf;
  const double bare_start = ProcessCpuSeconds();
  for (int64_t i = 0; i < rounds; ++i) benchmark::DoNotOptimize(PartBare(part, buf));
  const double bare = ProcessCpuSeconds() - bare_start;
  state.counters["x_bare"] = bare > 0 ? ours / bare : 0;
  state.counters["us_over_bare"] =
      rounds > 0 ? (ours - bare) * 1e6 / static_cast<double>(rounds) : 0;
}
BENCHMARK(BM_DfMounts)->Arg(20)->MeasureProcessCPUTime();

// ---- the bounded statfs: one guarded call against the bare call ----

void BM_StatfsBare(benchmark::State& state) {
  struct statfs st {};
  for (auto _ : state) benchmark::DoNotOptimize(::statfs("/", &st));
}
BENCHMARK(BM_StatfsBare)->MeasureProcessCPUTime();

// One guarded call: a hand-off to the guard's worker thread and back, on top
// of the statfs itself.
void BM_StatfsGuarded(benchmark::State& state) {
  host::StatfsGuard& guard = collect::DfStatfsGuard();
  const std::string root = "/";
  for (auto _ : state) benchmark::DoNotOptimize(guard.Stat(root));
}
BENCHMARK(BM_StatfsGuarded)->MeasureProcessCPUTime();

// N mount points through the guard, either in one batch (the path DfMetrics
// takes: one hand-off per collection) or one call each; "ns_per_mount" is
// the CPU per mount point, "x_bare" the ratio to N bare calls measured right
// after.
void StatfsGuardedMounts(benchmark::State& state, bool batch) {
  host::StatfsGuard& guard = collect::DfStatfsGuard();
  const std::vector<std::string> mounts(static_cast<size_t>(state.range(0)), "/");
  int64_t rounds = 0;
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    if (batch) {
      benchmark::DoNotOptimize(guard.StatMany(mounts));
    } else {
      for (const std::string& mp : mounts) benchmark::DoNotOptimize(guard.Stat(mp));
    }
    ++rounds;
  }
  const double ours = ProcessCpuSeconds() - start;
  struct statfs st {};
  const double bare_start = ProcessCpuSeconds();
  for (int64_t i = 0; i < rounds; ++i) {
    for (const std::string& mp : mounts) benchmark::DoNotOptimize(::statfs(mp.c_str(), &st));
  }
  const double bare = ProcessCpuSeconds() - bare_start;
  const double calls = static_cast<double>(rounds) * static_cast<double>(mounts.size());
  state.counters["ns_per_mount"] = calls > 0 ? ours * 1e9 / calls : 0;
  state.counters["x_bare"] = bare > 0 ? ours / bare : 0;
}

void BM_StatfsGuardedBatch(benchmark::State& state) { StatfsGuardedMounts(state, true); }
BENCHMARK(BM_StatfsGuardedBatch)->Arg(1)->Arg(20)->MeasureProcessCPUTime();

void BM_StatfsGuardedEach(benchmark::State& state) { StatfsGuardedMounts(state, false); }
BENCHMARK(BM_StatfsGuardedEach)->Arg(20)->MeasureProcessCPUTime();

}  // namespace
