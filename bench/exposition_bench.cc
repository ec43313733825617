// Cost of serving the gauge exposition on a registry shaped like a busy host:
// 8 CPUs, 6 disks, 12 mounts, 6 interfaces, 20 plugins, 50 watched processes.
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/gauges.h"
#include "support/agent_gauges.h"

namespace {

// Holds the registry, the handler that serves it and the gauges filled by the constructor. The
// registry is declared first because the handler and the gauges are constructed from it; g is only
// a shorthand for gauges.host and has to follow gauges.
struct Populated {
  metrics::Registry registry;
  metrics::ProcessCollector process_stats{host::SelfProc::Real()};
  metrics::ExpositionHandler handler{registry};
  support::AgentGauges gauges{registry};
  collect::HostGauges& g = gauges.host;

  Populated() {
    registry.Register(process_stats);
    g.mem.Expose();
    // Starts at -1 to add the total, labelled "cpu", ahead of cpu0 to cpu7: nine label values on
    // ten gauges make 90 series.
    for (int c = -1; c < 8; ++c) {
      std::string cpu = c < 0 ? "cpu" : "cpu" + std::to_string(c);
      for (metrics::GaugeVec* v :
           {&g.cpu.cpu_usage, &g.cpu.cpu_iowait, &g.cpu.cpu_irq, &g.cpu.cpu_softirq,
            &g.cpu.cpu_idle, &g.cpu.cpu_user, &g.cpu.cpu_nice, &g.cpu.cpu_system, &g.cpu.cpu_steal,
            &g.cpu.cpu_guest}) {
        v->WithLabelValues({cpu}).Set(12.3 + c);
      }
    }
    // Letters are counted up from 'a', so d = 0 gives sda and d = 5 gives sdf.
    for (int d = 0; d < 6; ++d) {
      std::string dev = "sd" + std::string(1, static_cast<char>('a' + d));
      for (metrics::GaugeVec* v : {&g.disk_io.disk_io_read_requests,
                                   &g.disk_io.disk_io_write_requests, &g.disk_io.disk_io_util,
                                   &g.disk_io.disk_io_read_bytes, &g.disk_io.disk_io_write_bytes}) {
        v->WithLabelValues({dev}).Set(1234567.0 * (d + 1));
      }
    }
    for (int m = 0; m < 12; ++m) {
      std::string dev = "/dev/sd" + std::to_string(m);
      std::string mount = "/data" + std::to_string(m);
      for (metrics::GaugeVec* v :
           {&g.df.disk_df_free, &g.df.disk_df_used, &g.df.disk_df_free_percent,
            &g.df.disk_df_used_percent, &g.df.disk_inodes_free, &g.df.disk_inodes_used,
            &g.df.disk_inodes_free_percent, &g.df.disk_inodes_used_percent}) {
        // Two labels, device first and then mount point; 12 pairs on eight gauges make 96 series,
        // the largest group here.
        v->WithLabelValues({dev, mount}).Set(98765432.1);
      }
    }
    for (int i = 0; i < 6; ++i) {
      std::string iface = "eth" + std::to_string(i);
      for (metrics::GaugeVec* v : {&g.net.net_in_bytes, &g.net.net_out_bytes, &g.net.net_in_percent,
                                   &g.net.net_out_percent}) {
        v->WithLabelValues({iface}).Set(4.5e8);
      }
    }
    for (int p = 0; p < 20; ++p) {
      std::string plugin = "sys.plugin.check" + std::to_string(p);
      for (metrics::GaugeVec* v :
           {&gauges.plugins.plugin_current_latency, &gauges.plugins.plugin_max_latency,
            &gauges.plugins.plugin_fail_num}) {
        v->WithLabelValues({plugin}).Set(p);
      }
    }
    // One series per process, with second labels from 1000 to 1049, so this single gauge carries
    // 50 label pairs.
    for (int p = 0; p < 50; ++p) {
      gauges.procs.process_alive
          .WithLabelValues({"proc" + std::to_string(p), std::to_string(1000 + p)})
          .Set(1);
    }
    gauges.transfer.transfer_conn_create_nums.WithLabelValues({"10.0.0.1:8433"}).Set(3);
    gauges.hbs.hbs_conn_create_nums.WithLabelValues({"10.0.0.2:8080"}).Set(1);
    g.mem.memory_used.Set(8.0e9);
    g.load.loadavg1min.Set(0.42);
  }
};

// Built on the first call and shared by the benchmarks below, so values they set stay set for the
// ones that run later. Initialisation of a function-local static is thread-safe, which matters
// when BM_SetLabelledGauge runs with two threads. The object is never deleted.
Populated& Reg() {
  static Populated* p = new Populated();
  return *p;
}

void BM_ExpositionPlain(benchmark::State& state) {
  auto& r = Reg();
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = r.handler.Serve(false);
    bytes = reply.body.size();
    benchmark::DoNotOptimize(reply);
  }
  // Size of the last reply only, since each pass overwrites it.
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpositionPlain);

// Serves the same shared registry as BM_ExpositionPlain, so the body_bytes and pages/s of the two
// can be set side by side.
void BM_ExpositionGzip(benchmark::State& state) {
  auto& r = Reg();
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = r.handler.Serve(true);
    bytes = reply.body.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpositionGzip);

// The gauges alone, without the process statistics (which read /proc).
void BM_RenderGaugesOnly(benchmark::State& state) {
  auto& r = Reg();
  collect::HostGauges& g = r.g;
  // A second registry over five of the shared gauges; the process collector is not registered
  // here. The constructor gave these gauges 9 + 9 + 12 + 50 + 6 = 86 series.
  metrics::Registry registry;
  for (const metrics::GaugeVec* v : {&g.cpu.cpu_usage, &g.cpu.cpu_idle, &g.df.disk_df_free,
                                     &r.gauges.procs.process_alive, &g.net.net_in_bytes}) {
    registry.Register(*v);
  }
  std::string out;
  for (auto _ : state) {
    // Emptied on each pass so that the text does not pile up; the string normally keeps its
    // capacity, so later passes seldom pay for growth.
    out.clear();
    registry.Render(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderGaugesOnly);

// The label lookup is inside the loop and is part of the measured cost. The pair already exists
// from the constructor (m = 3), so no series is added. With two threads both write the same
// series, each from its own v.
void BM_SetLabelledGauge(benchmark::State& state) {
  auto& g = Reg().g;
  double v = 0;
  for (auto _ : state) g.df.disk_df_free.WithLabelValues({"/dev/sd3", "/data3"}).Set(v += 1);
}
BENCHMARK(BM_SetLabelledGauge)->Threads(1)->Threads(2);

// The counterpart without labels: no lookup, just the cost of Set.
void BM_SetPlainGauge(benchmark::State& state) {
  auto& g = Reg().g;
  double v = 0;
  for (auto _ : state) g.load.loadavg5min.Set(v += 1);
}
BENCHMARK(BM_SetPlainGauge);

}  // namespace
