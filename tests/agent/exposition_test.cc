// The whole exposition of the agent's registry, byte for byte, in two states: right after the
// start (nothing set yet) and with every family filled. Dashboards read the family names, the
// HELP and TYPE lines, the label order and the series order; the golden files pin them. The two
// figures of the machine running the test (its CPU time and its descriptor limit) are masked.
//
// After an intended change of the exposition, rewrite the files with
//   TELVAR3_UPDATE_GOLDEN=1 build/tests/agent_tests --gtest_filter='ExpositionGolden*'
// and read the diff before committing it.
#include "metrics/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/self_metrics.h"
#include "collect/scheduler.h"
#include "control/plugin_stats.h"
#include "metrics/gauges.h"
#include "support/agent_gauges.h"
#include "support/exposition_text.h"
#include "support/host_fixture.h"
#include "upload/stats.h"

namespace agent {
namespace {

using support::FixturePath;
using support::LabelNames;
using support::Parse;
using ::testing::HasSubstr;
using ::testing::Not;
using Labels = std::initializer_list<std::string_view>;

using support::AgentGauges;

// The exposition with the values of the host-dependent process lines replaced by "X".
std::string Masked(const std::string& body) {
  // Reads the body line by line and puts back the newline that getline strips, so unmasked lines
  // pass through unchanged. A line such as "process_max_fds 1024" comes out as "process_max_fds
  // X": the name is still compared, the number is not.
  std::istringstream in(body);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // The space at the end of each name matters: it ends the name, so a longer name with the same
    // start is left alone. The HELP and TYPE lines begin with "#" and therefore never match, which
    // keeps them under the golden comparison.
    for (std::string_view name : {"process_cpu_seconds_total ", "process_max_fds "}) {
      if (line.starts_with(name)) line = std::string(name) + "X";
    }
    out += line;
    out += '\n';
  }
  return out;
}

// A registry like the agent's, private to one test: the process statistics, the route's
// counts and every gauge family.
struct Fixture {
  // Declared first because handler and gauges are built from a reference to it. Members are built
  // in the order of declaration and destroyed in reverse, so the registry also outlives both of
  // them.
  metrics::Registry registry;
  metrics::ProcessCollector process_stats{host::SelfProc::Real()};
  metrics::ExpositionHandler handler{registry};
  AgentGauges gauges{registry};
  // Only the process statistics are registered by hand here. The gauges and the handler are given
  // the registry in their own constructors.
  Fixture() { registry.Register(process_stats); }

  // Gives every labelled family one child so that all of them are shown.
  void PopulateAll() {
    // The values are arbitrary but fixed. One child per family is a condition of the family test,
    // which asks for exactly one sample line in each family, so a second child added here would
    // break it.
    collect::HostGauges& h = gauges.host;
    for (metrics::GaugeVec* g :
         {&h.cpu.cpu_usage, &h.cpu.cpu_iowait, &h.cpu.cpu_irq, &h.cpu.cpu_softirq, &h.cpu.cpu_idle,
          &h.cpu.cpu_user, &h.cpu.cpu_nice, &h.cpu.cpu_system, &h.cpu.cpu_steal,
          &h.cpu.cpu_guest}) {
      g->WithLabelValues({"cpu"}).Set(12.5);
    }
    for (metrics::GaugeVec* g :
         {&h.disk_io.disk_io_read_requests, &h.disk_io.disk_io_write_requests,
          &h.disk_io.disk_io_util, &h.disk_io.disk_io_read_bytes, &h.disk_io.disk_io_write_bytes}) {
      // The family test compares whole lines for disk_io_read_bytes and disk_io_write_bytes
      // against this 5, so change both places together.
      g->WithLabelValues({"sda"}).Set(5);
    }
    for (metrics::GaugeVec* g :
         {&h.df.disk_df_free, &h.df.disk_df_used, &h.df.disk_df_free_percent,
          &h.df.disk_df_used_percent, &h.df.disk_inodes_free, &h.df.disk_inodes_used,
          &h.df.disk_inodes_free_percent, &h.df.disk_inodes_used_percent}) {
      // Label values are given by position, the device first and the mount point second, matching
      // the label order {"device", "mount"} in ExpectedFamilies.
      g->WithLabelValues({"/dev/sda1", "/"}).Set(42);
    }
    for (metrics::GaugeVec* g : {&h.net.net_in_bytes, &h.net.net_out_bytes, &h.net.net_in_percent,
                                 &h.net.net_out_percent}) {
      g->WithLabelValues({"eth0"}).Set(1e9);
    }
    control::PluginGauges& p = gauges.plugins;
    for (metrics::GaugeVec* g :
         {&p.plugin_current_latency, &p.plugin_max_latency, &p.plugin_fail_num}) {
      g->WithLabelValues({"sys.custom.check"}).Set(3);
    }
    gauges.procs.process_alive.WithLabelValues({"nginx", "1234"}).Set(1);
    gauges.transfer.transfer_conn_create_nums.WithLabelValues({"10.0.0.1:8433"}).Set(2);
    gauges.hbs.hbs_conn_create_nums.WithLabelValues({"10.0.0.2:8080"}).Set(1);
    h.mem.memory_used.Set(1024);
    // Setting memory_used is not enough to show it: the four memory families join the exposition
    // only with this call. Without it the family test would find 36 of its 40 names.
    h.mem.Expose();
    h.load.loadavg1min.Set(0.25);
  }

  std::string Render() {
    std::string out;
    registry.Render(out);
    return out;
  }
};

// The registry as the agent assembles it, with its sources.
struct AgentExposition {
  // The sources stand above the registry and the collectors because the members below take their
  // addresses or references while they are being built. Moving one of them down would hand out an
  // object whose lifetime has not begun.
  support::TempHost host;
  upload::TransferStats transfer;
  collect::SchedulerCounters builtin;
  control::PluginStats plugins;
  // Built from host.root(), so it has to follow host. Fill() writes its file below the same
  // directory by the relative path "spool/".
  std::string spool_dir = host.root() + "/spool";

  metrics::Registry registry;
  // The lambda is called on the spot, during member initialisation: it first writes the process
  // files into the temporary host and then makes the collector from that host's file system. The
  // collector therefore does not start from the real /proc, as the one in Fixture does.
  metrics::ProcessCollector process_stats{[this] {
    support::WriteOwnProcess(host);
    return host::SelfProc(host.fs());
  }()};
  AgentGauges gauges{registry};
  metrics::ExpositionHandler exposition{registry};
  metrics::CounterView spool_space_removed{"transfer_spool_space_removed_files_total",
                                           "spool files deleted unsent to keep resend.maxsize "
                                           "or resend.minfree",
                                           transfer.spool_space_removed_num};
  // The struct takes pointers to the three sources and callbacks for the rest, so figures that
  // Fill() changes later can still reach the second exposition. The queue length is a constant 17,
  // which keeps the golden text independent of any real queue.
  api::SelfMetrics self_metrics{api::SelfMetricsSources{
      .transfer = &transfer,
      .builtin = &builtin,
      .plugins = &plugins,
      .queued = [] { return size_t{17}; },
      .spool_dirs =
          [this] {
            // Captures this, so an AgentExposition has to stay where it was built; a copy or a
            // move would leave the callback looking at the old object.
            return std::vector<std::pair<std::string, std::string>>{{"regular", spool_dir}};
          },
  }};

  AgentExposition() {
    // The gauges enter the registry through their own constructor; these three collectors have to
    // be registered explicitly or their families would be absent from both golden files.
    registry.Register(process_stats);
    registry.Register(self_metrics);
    registry.Register(spool_space_removed);
  }

  // Gives families several series each, values of every text form and label values that need
  // escaping, as the collectors and control tasks would.
  void Fill() {
    // These two stand for the values that have no ordinary decimal form; they are put into the
    // network gauges below.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    double v = 0;
    // Sets every child of every family, family by family. The counter v is captured by reference
    // and goes on growing across calls, so no two series set here share a value and a mix-up of
    // series would show in the golden file. cpu_usage gets cpu1 = 1.25, cpu = 2.5 and cpu0 = 3.75,
    // then cpu_iowait starts at 5. Multiples of 1.25 are exact in a double, so the text shows no
    // rounding noise.
    auto set_each = [&](std::initializer_list<metrics::GaugeVec*> families,
                        std::initializer_list<Labels> children) {
      for (metrics::GaugeVec* family : families) {
        for (Labels labels : children) family->WithLabelValues(labels).Set(v += 1.25);
      }
    };
    collect::HostGauges& h = gauges.host;
    collect::CpuGauges& cpu = h.cpu;
    // The children are deliberately out of alphabetical order, here and in the calls below, so the
    // order of series in the golden file can be told apart from the order of creation where the
    // two differ. Adding a family or a child shifts all the values set after it.
    set_each({&cpu.cpu_usage, &cpu.cpu_iowait, &cpu.cpu_irq, &cpu.cpu_softirq, &cpu.cpu_idle,
              &cpu.cpu_user, &cpu.cpu_nice, &cpu.cpu_system, &cpu.cpu_steal, &cpu.cpu_guest},
             {{"cpu1"}, {"cpu"}, {"cpu0"}});
    h.mem.memory_used.Set(8042312);
    h.mem.memory_free.Set(123456);
    h.mem.memory_used_percent.Set(98.49);
    h.mem.memory_free_percent.Set(1.51);
    h.mem.Expose();
    collect::DiskIoGauges& io = h.disk_io;
    set_each({&io.disk_io_read_requests, &io.disk_io_write_requests, &io.disk_io_util,
              &io.disk_io_read_bytes, &io.disk_io_write_bytes},
             {{"vdb"}, {"sda"}});
    collect::DfGauges& df = h.df;
    // The third mount point holds a double quote and a backslash, two of the characters that a
    // label value must escape in the text format.
    set_each({&df.disk_df_free, &df.disk_df_used, &df.disk_df_free_percent,
              &df.disk_df_used_percent, &df.disk_inodes_free, &df.disk_inodes_used,
              &df.disk_inodes_free_percent, &df.disk_inodes_used_percent},
             {{"/dev/sda2", "/var"}, {"/dev/sda1", "/"}, {"/dev/sdb", "/mnt/we\"ird\\x"}});
    collect::NetGauges& net = h.net;
    set_each({&net.net_in_bytes, &net.net_out_bytes, &net.net_in_percent, &net.net_out_percent},
             {{"lo"}, {"eth0"}});
    // This and the next line overwrite values that set_each has just given, so they must come
    // after it. By then 64 earlier steps have brought v to 80, so eth0 had 87.5 in net_in_percent
    // and 85 in net_out_bytes.
    net.net_in_percent.WithLabelValues({"eth0"}).Set(nan);
    net.net_out_bytes.WithLabelValues({"eth0"}).Set(inf);
    h.load.loadavg1min.Set(0.52);
    // A very large value and, on the next line, a negative one, to pin their text beside the plain
    // decimals.
    h.load.loadavg5min.Set(1e300);
    h.load.loadavg15min.Set(-0.5);
    control::PluginGauges& p = gauges.plugins;
    set_each({&p.plugin_current_latency, &p.plugin_max_latency, &p.plugin_fail_num},
             {{"check_b.sh"}, {"check_a.sh,lib.sh"}});
    // The pids are label text, not numbers: "1234" sorts before "99" as text but after it as a
    // number, so the golden file fixes which order the series take. The first series has an empty
    // pid, and the last a newline in the process name, which must not split the sample line.
    metrics::GaugeVec& alive = gauges.procs.process_alive;
    alive.WithLabelValues({"redis", ""}).Set(0);
    alive.WithLabelValues({"nginx", "99"}).Set(1);
    alive.WithLabelValues({"nginx", "1234"}).Set(1);
    alive.WithLabelValues({"a\nb", "7"}).Set(1);
    gauges.transfer.transfer_conn_create_nums.WithLabelValues({"TransferCreate"}).Set(3);
    gauges.hbs.hbs_conn_create_nums.WithLabelValues({"HbsCreate"}).Set(2);

    // From here on the sources are changed and not the gauges. The new figures come into the
    // exposition through the collectors that were given these objects.
    transfer.batch_samples_sent = 120;
    transfer.spool_space_removed_num = 4;
    builtin.built_in_process_num = 150;
    builtin.groups.Record("df", 1500, 12, 1'700'000'000);
    plugins.AddProcessNum(7);
    host.Write("spool/1700000000", "12345");
  }
};

// Returns void because ASSERT and GTEST_SKIP return from the function they stand in. They leave
// only this helper, not the test that called it, so a run that updates goes on after the first
// file and rewrites the second one too.
void ExpectGolden(const std::string& got, const std::string& file) {
  const std::string path = FixturePath(file);
  const char* update = std::getenv("TELVAR3_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites the file. An unset variable, an empty one or "0" leads to
  // the comparison.
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path << " is missing; write it with TELVAR3_UPDATE_GOLDEN=1";
  std::stringstream want;
  // An empty golden file sets the fail bit of want, because no character was copied, but
  // want.str() is still the empty string, so the comparison below remains valid.
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << file;
}

TEST(ExpositionGoldenTest, AtStartAndWithEveryFamilyFilled) {
  AgentExposition a;
  // The handler reports statistics about its own requests, so the number of Serve calls is part of
  // the expected text. This comparison takes the first reply. The second takes the third reply,
  // after one whose body is dropped. An added or removed call would change the input to the golden
  // files.
  ExpectGolden(Masked(a.exposition.Serve(false).body), "exposition_start.golden");
  a.Fill();
  (void)a.exposition.Serve(false);
  ExpectGolden(Masked(a.exposition.Serve(false).body), "exposition.golden");
}

struct ExpectedFamily {
  std::string name;
  std::string help;
  // Compared as an ordered list with the labels of a sample line, so the order here is the order
  // in the exposition. It is empty for a gauge without labels.
  std::vector<std::string> labels;
};

const std::vector<ExpectedFamily>& ExpectedFamilies() {
  // Built once, on the first call, and shared by reference afterwards. Names are matched exactly,
  // including the capital W in sys_host_disk_io_Write_bytes, which its read counterpart does not
  // have.
  static const std::vector<ExpectedFamily> kFamilies = {
      {"sys_host_cpu_usage", "node cpu usage", {"cpu"}},
      {"sys_host_cpu_iowait", "node cpu iowait", {"cpu"}},
      {"sys_host_cpu_irq", "node cpu irq", {"cpu"}},
      {"sys_host_cpu_softirq", "node cpu softirq", {"cpu"}},
      {"sys_host_cpu_idle", "node cpu idle", {"cpu"}},
      {"sys_host_cpu_user", "node cpu user", {"cpu"}},
      {"sys_host_cpu_nice", "node cpu nice", {"cpu"}},
      {"sys_host_cpu_system", "node cpu system", {"cpu"}},
      {"sys_host_cpu_steal", "node cpu steal", {"cpu"}},
      {"sys_host_cpu_guest", "node cpu guest", {"cpu"}},
      {"sys_host_memory_used", "node memory used", {}},
      {"sys_host_memory_free", "node memory free", {}},
      {"sys_host_memory_used_percent", "node memory used percent", {}},
      {"sys_host_memory_free_percent", "node memory free percent", {}},
      {"sys_host_disk_io_read_requests", "node disk read iops", {"device"}},
      {"sys_host_disk_io_write_requests", "node disk write iops", {"device"}},
      {"sys_host_disk_io_util", "node disk io util", {"device"}},
      {"sys_host_disk_io_read_bytes", "node disk io read bytes", {"device"}},
      {"sys_host_disk_io_Write_bytes", "node disk io write bytes", {"device"}},
      {"sys_host_disk_df_free", "node disk df free", {"device", "mount"}},
      {"sys_host_disk_df_used", "node disk df used", {"device", "mount"}},
      {"sys_host_disk_df_free_percent", "node disk df free percent", {"device", "mount"}},
      {"sys_host_disk_df_used_percent", "node disk df used percent", {"device", "mount"}},
      {"sys_host_disk_inodes_free", "node disk inodes free", {"device", "mount"}},
      {"sys_host_disk_inodes_used", "node disk inodes used", {"device", "mount"}},
      {"sys_host_disk_inodes_free_percent", "node disk inodes free percent", {"device", "mount"}},
      {"sys_host_disk_inodes_used_percent", "node disk inodes used percent", {"device", "mount"}},
      {"sys_host_net_in_bytes", "node net in bytes", {"iface"}},
      {"sys_host_net_out_bytes", "node net out bytes", {"iface"}},
      {"sys_host_net_in_percent", "node net in percent", {"iface"}},
      {"sys_host_net_out_percent", "node net out percent", {"iface"}},
      {"sys_host_loadavg1min", "node load avg 1 min", {}},
      {"sys_host_loadavg5min", "node load avg 5 min", {}},
      {"sys_host_loadavg15min", "node load avg 15 min", {}},
      {"sys_host_plugin_current_latency", "node plugin current latency", {"plugin"}},
      {"sys_host_plugin_max_latency", "node plugin max latency", {"plugin"}},
      {"sys_host_plugin_fail_num", "node plugin fail number", {"plugin"}},
      {"sys_host_process_alive",
       "1 while a watched process runs; 0 with an empty pid when none matched",
       {"process", "pid"}},
      {"transfer_connections_create", "connections create nums", {"connections"}},
      {"heartbeat_connections_create", "connections create nums", {"connections"}},
  };
  return kFamilies;
}

TEST(AgentGaugesTest, ExposesExactlyTheFixedFamiliesWithHelpTypeAndLabels) {
  Fixture f;
  f.PopulateAll();
  auto families = Parse(f.Render());

  std::set<std::string> own;
  for (const auto& [name, fam] : families) {
    // rfind with position 0 can match only at the start, so this drops the families beginning with
    // process_ or promhttp_. sys_host_process_alive stays in, because there the word comes later
    // in the name.
    if (name.rfind("process_", 0) != 0 && name.rfind("promhttp_", 0) != 0) own.insert(name);
  }
  std::set<std::string> expected;
  for (const auto& want : ExpectedFamilies()) expected.insert(want.name);
  EXPECT_EQ(own, expected);
  // The set drops duplicates, so the count also catches a name entered twice in the table, which
  // the comparison of the two sets would not notice.
  EXPECT_EQ(expected.size(), 40u);

  for (const auto& want : ExpectedFamilies()) {
    SCOPED_TRACE(want.name);
    // Has to come before the lookup below: operator[] would insert an empty family for a missing
    // name. The size check further down guards sample_lines[0] in the same way.
    ASSERT_TRUE(families.count(want.name));
    const auto& fam = families[want.name];
    EXPECT_EQ(fam.help, want.help);
    EXPECT_EQ(fam.type, "gauge");
    ASSERT_EQ(fam.sample_lines.size(), 1u);
    EXPECT_EQ(LabelNames(fam.sample_lines[0]), want.labels);
  }
  EXPECT_THAT(families["sys_host_disk_io_Write_bytes"].sample_lines[0],
              "sys_host_disk_io_Write_bytes{device=\"sda\"} 5");
  EXPECT_EQ(families["sys_host_disk_io_read_bytes"].sample_lines[0],
            "sys_host_disk_io_read_bytes{device=\"sda\"} 5");
}

TEST(AgentGaugesTest, MemoryGaugesAppearOnlyAfterTheirRegistration) {
  Fixture f;
  f.gauges.host.mem.memory_used.Set(7);  // a collector may set before registering: still hidden
  std::string before = f.Render();
  EXPECT_THAT(before, Not(HasSubstr("sys_host_memory_used")));
  EXPECT_THAT(before, Not(HasSubstr("sys_host_memory_free")));
  // Shows that the exposition is not simply empty: a gauge without labels outside the memory group
  // is visible with value 0 before anyone sets it.
  EXPECT_THAT(before, HasSubstr("sys_host_loadavg1min 0\n"));

  f.gauges.host.mem.Expose();
  f.gauges.host.mem.Expose();  // a repeated call must not duplicate families
  auto families = Parse(f.Render());
  for (const char* name : {"sys_host_memory_used", "sys_host_memory_free",
                           "sys_host_memory_used_percent", "sys_host_memory_free_percent"}) {
    ASSERT_TRUE(families.count(name)) << name;
    EXPECT_EQ(families[name].sample_lines.size(), 1u) << name;
  }
  EXPECT_EQ(families["sys_host_memory_used"].sample_lines[0], "sys_host_memory_used 7");
  std::string after = f.Render();
  // The parsed map is keyed by name and could not show a second block of the same family, so the
  // raw text is searched twice. The space after the name keeps the HELP line of
  // sys_host_memory_used_percent from matching.
  size_t first = after.find("# HELP sys_host_memory_used ");
  EXPECT_EQ(after.find("# HELP sys_host_memory_used ", first + 1), std::string::npos);
}

// The exposition is read by the real checker. Lint findings are accepted only
// for names that are fixed by the agent's contract with its dashboards.
TEST(AgentGaugesTest, PromtoolAcceptsTheExposition) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  // This and the counter are declared before the fixture, so they are destroyed after the registry
  // that the counter is registered with.
  std::atomic<int64_t> removed{2};
  metrics::CounterView counter(
      "transfer_spool_space_removed_files_total",
      "spool files deleted unsent to keep resend.maxsize or resend.minfree", removed);
  Fixture f;
  f.registry.Register(counter);
  f.PopulateAll();
  // Adds a second series whose process name has a quote, a backslash and a newline, so promtool
  // has to parse all three escapes.
  f.gauges.procs.process_alive.WithLabelValues({"we\"ird\\name\nx", "1"}).Set(0);
  // The process id in the name keeps test processes running at the same time from writing to one
  // file.
  auto path = std::filesystem::temp_directory_path() /
              ("gauges_test_" + std::to_string(getpid()) + ".prom");
  {
    // The braces close the stream, and so flush it, before promtool opens the file.
    std::ofstream out(path, std::ios::binary);
    out << f.handler.Serve(false).body;
  }
  // popen hands over standard output only; 2>&1 joins standard error to it, so messages from
  // either stream are checked.
  std::string cmd = "/usr/bin/promtool check metrics < " + path.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  // Reads until end of file before pclose, so the child cannot hang on a full pipe while this side
  // waits for it to end.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  int status = pclose(p);
  std::filesystem::remove(path);

  const std::set<std::string> fixed_names = {
      "sys_host_disk_io_Write_bytes",  // capital W
  };
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // Takes the first word of the line as the metric name, or the whole line if it has no space,
    // since substr accepts npos as a length. A line that starts with anything outside fixed_names
    // fails the test.
    std::string name = line.substr(0, line.find(' '));
    EXPECT_TRUE(fixed_names.count(name)) << "promtool: " << line;
  }
  // Lint findings also give promtool a non-zero exit status, so status 0 can be demanded only when
  // it printed nothing.
  if (output.empty()) {
    EXPECT_EQ(status, 0);
  }
}

// The assembly the agent makes: one registry serving the host gauges, the process
// statistics and the exposition route's own request statistics.
TEST(AgentGaugesTest, OneRegistryServesHostGaugesAndProcessStatistics) {
  metrics::Registry registry;
  metrics::ProcessCollector process_stats{host::SelfProc::Real()};
  registry.Register(process_stats);
  metrics::ExpositionHandler handler(registry);
  AgentGauges gauges(registry);
  gauges.host.load.loadavg15min.Set(1.75);
  gauges.transfer.transfer_conn_create_nums.WithLabelValues({"127.0.0.1:1"}).Set(1);
  // The reply counts the request that is being served, hence requests_in_flight is 1 and not 0
  // below. The newline at the start of some patterns ties the name to the beginning of a line, so
  // a HELP or TYPE line cannot satisfy them.
  metrics::ExpositionReply reply = handler.Serve(false);
  EXPECT_THAT(reply.body, HasSubstr("sys_host_loadavg15min 1.75\n"));
  EXPECT_THAT(reply.body,
              HasSubstr("transfer_connections_create{connections=\"127.0.0.1:1\"} 1\n"));
  EXPECT_THAT(reply.body, HasSubstr("\nprocess_cpu_seconds_total "));
  EXPECT_THAT(reply.body, HasSubstr("\npromhttp_metric_handler_requests_in_flight 1\n"));
  // Families may join after the handler has already served: the next reply shows them without a
  // new handler.
  gauges.host.mem.Expose();
  EXPECT_THAT(handler.Serve(false).body, HasSubstr("\nsys_host_memory_used "));
}

}  // namespace
}  // namespace agent
