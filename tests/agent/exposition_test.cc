// The whole exposition of the agent's registry, byte for byte, in two states: right after the
// start (nothing set yet) and with every family filled. Dashboards read the family names, the
// HELP and TYPE lines, the label order and the series order; the golden files pin them. The two
// figures of the machine running the test (its CPU time and its descriptor limit) are masked.
//
// After an intended change of the exposition, rewrite the files with
//   TELVAR3_UPDATE_GOLDEN=1 build/tests/agent_tests --gtest_filter='ExpositionGolden*'
// and read the diff before committing it.
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/self_metrics.h"
#include "collect/scheduler.h"
#include "control/plugin_stats.h"
#include "metrics/gauges.h"
#include "support/host_fixture.h"
#include "upload/stats.h"

namespace agent {
namespace {

using support::FixturePath;
using Labels = std::initializer_list<std::string_view>;

// The exposition with the values of the host-dependent process lines replaced by "X".
std::string Masked(const std::string& body) {
  std::istringstream in(body);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (std::string_view name : {"process_cpu_seconds_total ", "process_max_fds "}) {
      if (line.starts_with(name)) line = std::string(name) + "X";
    }
    out += line;
    out += '\n';
  }
  return out;
}

// The registry as the agent assembles it, with its sources.
struct AgentExposition {
  support::TempHost host;
  upload::TransferStats transfer;
  collect::SchedulerCounters builtin;
  control::PluginStats plugins;
  std::string spool_dir = host.root() + "/spool";

  metrics::Registry registry;
  metrics::ProcessCollector process_stats{[this] {
    support::WriteOwnProcess(host);
    return host::SelfProc(host.fs());
  }()};
  metrics::HostGauges gauges{registry};
  metrics::ExpositionHandler exposition{registry};
  metrics::CounterView spool_space_removed{"transfer_spool_space_removed_files_total",
                                           "spool files deleted unsent to keep resend.maxsize "
                                           "or resend.minfree",
                                           transfer.spool_space_removed_num};
  api::SelfMetrics self_metrics{api::SelfMetricsSources{
      .transfer = &transfer,
      .builtin = &builtin,
      .plugins = &plugins,
      .queued = [] { return size_t{17}; },
      .spool_dirs =
          [this] {
            return std::vector<std::pair<std::string, std::string>>{{"regular", spool_dir}};
          },
  }};

  AgentExposition() {
    registry.Register(process_stats);
    registry.Register(self_metrics);
    registry.Register(spool_space_removed);
  }

  // Gives families several series each, values of every text form and label values that need
  // escaping, as the collectors and control tasks would.
  void Fill() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    double v = 0;
    auto set_each = [&](std::initializer_list<metrics::GaugeVec*> families,
                        std::initializer_list<Labels> children) {
      for (metrics::GaugeVec* family : families) {
        for (Labels labels : children) family->WithLabelValues(labels).Set(v += 1.25);
      }
    };
    metrics::HostGauges& g = gauges;
    set_each({&g.cpu_usage, &g.cpu_iowait, &g.cpu_irq, &g.cpu_softirq, &g.cpu_idle, &g.cpu_user,
              &g.cpu_nice, &g.cpu_system, &g.cpu_steal, &g.cpu_guest},
             {{"cpu1"}, {"cpu"}, {"cpu0"}});
    g.memory_used.Set(8042312);
    g.memory_free.Set(123456);
    g.memory_used_percent.Set(98.49);
    g.memory_free_percent.Set(1.51);
    g.RegisterMemoryGauges();
    set_each({&g.disk_io_read_requests, &g.disk_io_write_requests, &g.disk_io_util,
              &g.disk_io_read_bytes, &g.disk_io_write_bytes},
             {{"vdb"}, {"sda"}});
    set_each({&g.disk_df_free, &g.disk_df_used, &g.disk_df_free_percent, &g.disk_df_used_percent,
              &g.disk_inodes_free, &g.disk_inodes_used, &g.disk_inodes_free_percent,
              &g.disk_inodes_used_percent},
             {{"/dev/sda2", "/var"}, {"/dev/sda1", "/"}, {"/dev/sdb", "/mnt/we\"ird\\x"}});
    set_each({&g.net_in_bytes, &g.net_out_bytes, &g.net_in_percent, &g.net_out_percent},
             {{"lo"}, {"eth0"}});
    g.net_in_percent.WithLabelValues({"eth0"}).Set(nan);
    g.net_out_bytes.WithLabelValues({"eth0"}).Set(inf);
    g.loadavg1min.Set(0.52);
    g.loadavg5min.Set(1e300);
    g.loadavg15min.Set(-0.5);
    set_each({&g.plugin_current_latency, &g.plugin_max_latency, &g.plugin_fail_num},
             {{"check_b.sh"}, {"check_a.sh,lib.sh"}});
    g.process_alive.WithLabelValues({"redis", ""}).Set(0);
    g.process_alive.WithLabelValues({"nginx", "99"}).Set(1);
    g.process_alive.WithLabelValues({"nginx", "1234"}).Set(1);
    g.process_alive.WithLabelValues({"a\nb", "7"}).Set(1);
    g.transfer_conn_create_nums.WithLabelValues({"TransferCreate"}).Set(3);
    g.hbs_conn_create_nums.WithLabelValues({"HbsCreate"}).Set(2);

    transfer.batch_samples_sent = 120;
    transfer.spool_space_removed_num = 4;
    builtin.built_in_process_num = 150;
    builtin.groups.Record("df", 1500, 12, 1'700'000'000);
    plugins.AddProcessNum(7);
    host.Write("spool/1700000000", "12345");
  }
};

void ExpectGolden(const std::string& got, const std::string& file) {
  const std::string path = FixturePath(file);
  const char* update = std::getenv("TELVAR3_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path << " is missing; write it with TELVAR3_UPDATE_GOLDEN=1";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << file;
}

TEST(ExpositionGoldenTest, AtStartAndWithEveryFamilyFilled) {
  AgentExposition a;
  ExpectGolden(Masked(a.exposition.Serve(false).body), "exposition_start.golden");
  a.Fill();
  (void)a.exposition.Serve(false);
  ExpectGolden(Masked(a.exposition.Serve(false).body), "exposition.golden");
}

}  // namespace
}  // namespace agent
