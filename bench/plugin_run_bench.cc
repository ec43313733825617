// The agent's own cost of one plugin run, the child excluded: a trivial script that prints
// "[]" run through the whole runner (check of the script's sum, fork and wait, decode, one
// Update to a loopback transfer server). Also checks that runs leave no descriptor and no
// child behind.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "control/md5.h"
#include "control/plugin_runner.h"
#include "core/clock.h"
#include "core/config_store.h"
#include "core/log.h"
#include "rpc/conn_pool.h"
#include "support/grpc_servers.h"
#include "upload/transfer.h"

namespace {

namespace fs = std::filesystem;

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
// The caller picks the scope: RUSAGE_SELF adds up all threads, RUSAGE_THREAD only the calling one,
// and RUSAGE_CHILDREN only children that have ended and been waited for.
double CpuSeconds(int who) {
  rusage r{};
  getrusage(who, &r);
  return Seconds(r.ru_utime) + Seconds(r.ru_stime);
}

// The iterator holds a descriptor of its own while it lists the directory, so the count is one too
// high. Use it only as a difference of two calls, where that one cancels out.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Children of this process still in the process table, zombies included.
int Children() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Entries that are not processes, or whose process has just ended, give no readable line and
    // so count as nothing.
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        // For "PPid:\t123" the search starts at 5, just past the colon, finds the first digit at 6
        // and compares "123" with this process's id.
        if (line.substr(line.find_first_not_of(" \t", 5)) == self) ++n;
        break;
      }
    }
  }
  return n;
}

// Members are built in declaration order and the later ones take references to the earlier ones,
// so keep that order. The constructor body runs after all of them, which is why the server's
// address can go into the configuration there.
struct Env {
  Env() {
    root = fs::temp_directory_path() / ("plugin_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "plugins");
    fs::create_directories(root / "log");
    (void)core::InitLogger((root / "log").string(), "bench_", ".log", 64, "INFO");
    const std::string body = "#!/bin/sh\necho '[]'\n";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before its mode changes or a run starts it.
    std::ofstream(root / "plugins" / "empty.sh") << body;
    fs::permissions(root / "plugins" / "empty.sh", fs::perms(0755));

    auto cfg = std::make_shared<core::GlobalConfig>();
    cfg->ip = "10.0.0.1";
    cfg->transfer.addr = server.address();
    cfg->transfer.timeout = 5;
    cfg->transfer.token = "0123456789";
    cfg->plugin.dir = (root / "plugins").string() + "/";
    config.Set(cfg);

    item.set_id(1);
    item.set_frequency(60);
    item.set_scriptname("empty.sh");
    // Summed from the same string that was written to the file, so the two stay equal when the
    // script changes.
    item.set_scriptmd5(control::Md5Hex(body));
    item.set_metricname("bench.plugin");
    item.set_scripttimeout(5);
  }
  ~Env() {
    core::FlushLog(2000);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  support::CountingTransferServer server;
  core::RealClock clock;
  core::ConfigStore config;
  upload::TransferStats transfer_stats;
  rpc::GrpcCache pool{clock, config, [](std::string_view) { return std::set<std::string>(); }};
  upload::TransferClient client{config, transfer_stats, pool,
                                [](std::string_view) { return std::nullopt; }};
  control::PluginStats stats;
  control::PluginRunner runner{config, clock, client, stats};
  telvar3::MonitorItem item;
};

Env& TheEnv() {
  static Env* env = new Env();
  return *env;
}

void BM_PluginRunEmptyList(benchmark::State& state) {
  Env& env = TheEnv();
  env.runner.PluginRun(env.item);  // warm: the pooled connection is made once
  const double self0 = CpuSeconds(RUSAGE_SELF);
  const double thread0 = CpuSeconds(RUSAGE_THREAD);
  const double child0 = CpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) env.runner.PluginRun(env.item);
  const double runs = static_cast<double>(state.iterations());
  // Seconds per run times 1e6: 0.02 s over 100 runs gives 200. This figure includes the loopback
  // server's threads; the thread figure below leaves them out.
  state.counters["self_cpu_us_per_run"] = (CpuSeconds(RUSAGE_SELF) - self0) / runs * 1e6;
  state.counters["thread_cpu_us_per_run"] = (CpuSeconds(RUSAGE_THREAD) - thread0) / runs * 1e6;
  state.counters["child_cpu_us_per_run"] = (CpuSeconds(RUSAGE_CHILDREN) - child0) / runs * 1e6;
}
BENCHMARK(BM_PluginRunEmptyList)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100 runs, then every descriptor and child is accounted for.
void BM_HundredRunsLeaveNothingBehind(benchmark::State& state) {
  Env& env = TheEnv();
  // Descriptors that the first run opens and keeps, such as the pooled connection, must be in the
  // baseline, or they would count as left behind.
  env.runner.PluginRun(env.item);
  const int fds0 = OpenFds();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) env.runner.PluginRun(env.item);
  }
  const int fd_delta = OpenFds() - fds0;
  const int children = Children();
  // With WNOHANG this gives 0 while a child still runs and reaps one that has ended, so it must
  // follow the count of children. Only -1 with ECHILD means there is none.
  const bool no_child = ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  state.counters["fd_delta"] = fd_delta;
  state.counters["children_left"] = children;
  state.counters["samples_received"] = static_cast<double>(env.server.samples());
  if (fd_delta != 0 || children != 0 || !no_child) state.SkipWithError("runs left state behind");
}
BENCHMARK(BM_HundredRunsLeaveNothingBehind)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
