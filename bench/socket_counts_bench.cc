// The in-process socket counts and spool volume against the pipelines they replaced, on this
// host. The pipelines' own CPU is in child processes, outside the benchmark's CPU column: the
// counter child_cpu_ms is their CPU per run (from RUSAGE_CHILDREN). The kernel walks its whole
// TCP connection table for each dump, so the TCP figures grow with the machine's memory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collect/agent_metrics.h"
#include "core/log.h"
#include "host/cmd_runner.h"
#include "host/inet_sockets.h"

namespace {

double ChildCpuMs() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// Runs a pipeline per iteration and reports its children's CPU per run.
void RunPipeline(benchmark::State& state, const std::string& command) {
  core::RealClock clock;
  const double before = ChildCpuMs();
  for (auto _ : state) benchmark::DoNotOptimize(host::GetCmdOutBytes(command, clock));
  state.counters["child_cpu_ms"] =
      (ChildCpuMs() - before) / static_cast<double>(state.iterations());
}

// A loopback listener for the life of the program; its port.
uint32_t ListeningPort() {
  static const uint32_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return static_cast<uint32_t>(ntohs(a.sin_port));
  }();
  return port;
}

void BM_TcpStates(benchmark::State& state, host::TcpDump how) {
  for (auto _ : state) benchmark::DoNotOptimize(host::CountTcpStates(how));
}
BENCHMARK_CAPTURE(BM_TcpStates, one_walk, host::TcpDump::kBothFamiliesAtOnce);
BENCHMARK_CAPTURE(BM_TcpStates, per_family, host::TcpDump::kPerFamily);

void BM_TcpStatesPipeline(benchmark::State& state) {
  RunPipeline(state, "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'");
}
BENCHMARK(BM_TcpStatesPipeline)->Iterations(20);

// A listening port is answered from the small tables; port 1 (nothing there) needs the walk.
void BM_PortsInUse(benchmark::State& state, bool listening) {
  const std::vector<uint32_t> ports = {listening ? ListeningPort() : 1u};
  for (auto _ : state) benchmark::DoNotOptimize(host::PortsInUse(ports));
}
BENCHMARK_CAPTURE(BM_PortsInUse, listening, true);
BENCHMARK_CAPTURE(BM_PortsInUse, unused, false);

void BM_PortPipeline(benchmark::State& state) {
  RunPipeline(state,
              core::Sprintf("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:%d$/'|wc -l", ListeningPort()));
}
BENCHMARK(BM_PortPipeline)->Iterations(20);

// A spool of 200 files of 4 KiB in two directories.
const std::string& Spool() {
  static const std::string dir = [] {
    const auto root = std::filesystem::temp_directory_path() /
                      ("telvar3-spool-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "gray");
    for (int i = 0; i < 200; ++i) {
      std::ofstream(root / (i % 2 ? "gray" : "") / std::to_string(1700000000 + i))
          << std::string(4096, 'x');
    }
    return root.string();
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] { std::filesystem::remove_all(Spool()); }) == 0;
  }();
  (void)removed_at_exit;
  return dir;
}

void BM_SpoolVolume(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(collect::DirectoryApparentBytes(Spool()));
}
BENCHMARK(BM_SpoolVolume);

void BM_SpoolVolumePipeline(benchmark::State& state) {
  RunPipeline(state, "du -b " + Spool() + " | awk '{print int($1/1024/1024)}'");
}
BENCHMARK(BM_SpoolVolumePipeline)->Iterations(20);

}  // namespace
