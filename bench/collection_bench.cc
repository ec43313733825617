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
#include "collect/host_collectors.h"
#include "core/config.h"
#include "core/file.h"
#include "core/log.h"
#include "host/host_fs.h"
#include "host/host_readers.h"
#include "host/statfs_guard.h"
#include "metrics/exposition.h"
#include "support/fake_clock.h"

namespace {

using bench::BareRead;
using bench::ProcessCpuSeconds;

// What every benchmark here collects with, built once per process: this
// host (roots from HOST_PROC ... as the agent takes them, release from uname),
// the collector section of the example configuration, gauges on a registry
// of their own and the agent's collectors over them. Their clock is a fake
// that the collection loops move on: back to back in a loop, every rate
// window would be a few microseconds and the interface and disk collectors
// would report nothing.
struct Bench {
  std::string error;
  host::HostFs fs = host::HostFs::FromEnvironment();
  std::shared_ptr<const core::GlobalConfig> cfg = std::make_shared<core::GlobalConfig>();
  support::FakeClock clock;
  metrics::Registry registry;
  collect::HostCollectors collectors{fs, registry, [this] { return cfg; }, clock};
  // For the file-system collector over a padded mount list, as the agent's caches its gauges.
  collect::DfGaugeCache df_gauges{collectors.gauges().df};

  const core::CollectorConfig& collector() const { return cfg->collector; }
};

Bench& TheBench() {
  static Bench* bench = [] {
    auto dir = std::filesystem::temp_directory_path() / "telvar3-collection-bench-log";
    std::filesystem::create_directories(dir);
    (void)core::InitLogger(dir.string(), "bench_", ".log", 0, "ERROR");
    auto* b = new Bench();  // never destroyed: the statfs worker may outlive main
    const auto example =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "packaging/cfg.example.json";
    auto text = core::ToString(example.string());
    if (!text) {
      b->error = "cannot read " + example.string();
      return b;
    }
    auto parsed = core::ParseConfig(*text);
    if (!parsed) {
      b->error = example.string() + ": " + parsed.error();
      return b;
    }
    auto cfg = std::make_shared<core::GlobalConfig>();
    cfg->collector = parsed->collector;
    b->cfg = cfg;
    b->clock.Advance(std::chrono::seconds(1'000'000));
    return b;
  }();
  return *bench;
}

bool Setup(std::string* error) {
  *error = TheBench().error;
  return error->empty();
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
    Bench& b = TheBench();
    BareSet s;
    for (const char* rel : {"stat", "diskstats", "meminfo", "loadavg", "net/dev", "mounts"}) {
      s.files.push_back(b.fs.Proc(rel));
    }
    s.small_files = {b.fs.Proc("sys/fs/file-nr"), b.fs.Proc("sys/fs/file-max")};
    const std::string limits = b.fs.Etc("security/limits.conf");
    if (::access(limits.c_str(), R_OK) == 0) s.files.push_back(limits);
    if (auto ifs = host::NetIfs(b.fs, b.collector().ifaceprefix, b.clock)) {
      for (const host::NetIf& i : *ifs) {
        s.small_files.push_back(b.fs.Sys("class/net/" + i.iface + "/speed"));
      }
    }
    if (auto mounts = host::ListMountPoint(b.fs, b.collector())) {
      for (const host::MountEntry& m : *mounts) s.statfs_points.push_back(b.fs.Root(m.mount_point));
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

// The interface and disk sampler steps, as the agent's samplers run them,
// with the collectors' clock moved 10 s first: the collectors skip a window
// under one second.
bool SampleInterfacesAndDisks(Bench& b) {
  b.clock.Advance(std::chrono::seconds(10));
  const bool net = b.collectors.UpdateIfStats().has_value();
  const bool disk = b.collectors.UpdateDiskStats().has_value();
  return net && disk;
}

// DfMetrics with the mount list repeated up to min_mounts entries (0: as is).
collect::CollectorResult DfMetricsPadded(Bench& b, size_t min_mounts) {
  if (min_mounts == 0) return b.collectors.DfMetrics();
  auto mounts = host::ListMountPoint(b.fs, b.collector());
  if (mounts) {
    for (size_t i = 0; !mounts->empty() && mounts->size() < min_mounts; ++i) {
      mounts->push_back((*mounts)[i]);
    }
  }
  return collect::DfMetricsFrom(b.fs, mounts, b.collectors.statfs_guard(), b.df_gauges);
}

// One collection: every sampler step and every collector once; the number of
// samples it gave.
size_t OneCollection(Bench& b, size_t min_mounts) {
  size_t n = 0;
  (void)b.collectors.UpdateCpuStat();
  n += b.collectors.CpuMetrics().size();
  if (auto m = b.collectors.MemMetrics()) n += m->size();
  if (auto m = b.collectors.LoadAvgMetrics()) n += m->size();
  if (auto m = DfMetricsPadded(b, min_mounts)) n += m->size();
  if (auto m = b.collectors.OpenFileNum()) n += m->size();
  SampleInterfacesAndDisks(b);
  if (auto m = b.collectors.NetMetrics()) n += m->size();
  if (auto m = b.collectors.IOStatsMetrics()) n += m->size();
  return n;
}

void RunOneCollection(benchmark::State& state, size_t min_mounts) {
  std::string error;
  if (!Setup(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  Bench& b = TheBench();
  // Two readings everywhere before the loop: the CPU pair needs jiffies to
  // move between them, the others get their windows from the clock.
  (void)b.collectors.UpdateCpuStat();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!SampleInterfacesAndDisks(b)) {
    state.SkipWithError("reading /proc/net/dev or /proc/diskstats failed");
    return;
  }

  size_t samples = 0;
  int64_t rounds = 0;
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    samples = OneCollection(b, min_mounts);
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
  const host::HostFs& fs = TheBench().fs;
  const BareSet all = BareSet::Make();
  std::vector<Part> parts = {
      {"cpu", {{fs.Proc("stat"), 4096}}, {}},
      {"mem", {{fs.Proc("meminfo"), 4096}}, {}},
      {"load", {{fs.Proc("loadavg"), 4096}}, {}},
      {"df", {{fs.Proc("mounts"), 4096}}, all.statfs_points},
      {"openfile", {{fs.Proc("sys/fs/file-nr"), 128}, {fs.Proc("sys/fs/file-max"), 128}}, {}},
      {"net", {{fs.Proc("net/dev"), 4096}}, {}},
      {"disk", {{fs.Proc("diskstats"), 4096}}, {}},
  };
  const std::string limits = fs.Etc("security/limits.conf");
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

size_t PartRun(int index, Bench& b) {
  const std::vector<sample::MetricValue> none;
  switch (index) {
    case 0:
      (void)b.collectors.UpdateCpuStat();
      return b.collectors.CpuMetrics().size();
    case 1:
      return b.collectors.MemMetrics().value_or(none).size();
    case 2:
      return b.collectors.LoadAvgMetrics().value_or(none).size();
    case 3:
      return b.collectors.DfMetrics().value_or(none).size();
    case 4:
      return b.collectors.OpenFileNum().value_or(none).size();
    case 5:
      b.clock.Advance(std::chrono::seconds(10));
      (void)b.collectors.UpdateIfStats();
      return b.collectors.NetMetrics().value_or(none).size();
    default:
      b.clock.Advance(std::chrono::seconds(10));
      (void)b.collectors.UpdateDiskStats();
      return b.collectors.IOStatsMetrics().value_or(none).size();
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
  Bench& b = TheBench();
  (void)b.collectors.UpdateCpuStat();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SampleInterfacesAndDisks(b);

  int64_t rounds = 0;
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(PartRun(index, b));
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
  Bench& b = TheBench();
  int64_t rounds = 0;
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(DfMetricsPadded(b, min_mounts));
    ++rounds;
  }
  const double ours = ProcessCpuSeconds() - start;
  const Part part{"df", {{b.fs.Proc("mounts"), 4096}}, BareSet::Make(min_mounts).statfs_points};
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
  host::StatfsGuard& guard = TheBench().collectors.statfs_guard();
  const std::string root = "/";
  for (auto _ : state) benchmark::DoNotOptimize(guard.Stat(root));
}
BENCHMARK(BM_StatfsGuarded)->MeasureProcessCPUTime();

// N mount points through the guard, either in one batch (the path DfMetrics
// takes: one hand-off per collection) or one call each; "ns_per_mount" is
// the CPU per mount point, "x_bare" the ratio to N bare calls measured right
// after.
void StatfsGuardedMounts(benchmark::State& state, bool batch) {
  host::StatfsGuard& guard = TheBench().collectors.statfs_guard();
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
