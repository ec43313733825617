#include "metrics/gauges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_fixture.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A registry like the process-wide one, private to one test.
struct Fixture {
  Registry registry;
  ProcessCollector process_stats{host::SelfProc::Real()};
  ExpositionHandler handler{registry};
  HostGauges gauges{registry};
  Fixture() { registry.Register(process_stats); }

  std::string Render() {
    std::string out;
    registry.Render(out);
    return out;
  }
  // Gives every labelled family one child so that all of them are shown.
  void PopulateAll() {
    gauges.RegisterMemoryGauges();
    for (GaugeVec* g : {&gauges.cpu_usage, &gauges.cpu_iowait, &gauges.cpu_irq, &gauges.cpu_softirq,
                        &gauges.cpu_idle, &gauges.cpu_user, &gauges.cpu_nice, &gauges.cpu_system,
                        &gauges.cpu_steal, &gauges.cpu_guest}) {
      g->WithLabelValues({"cpu"}).Set(12.5);
    }
    for (GaugeVec* g :
         {&gauges.disk_io_read_requests, &gauges.disk_io_write_requests, &gauges.disk_io_util,
          &gauges.disk_io_read_bytes, &gauges.disk_io_write_bytes}) {
      g->WithLabelValues({"sda"}).Set(5);
    }
    for (GaugeVec* g :
         {&gauges.disk_df_free, &gauges.disk_df_used, &gauges.disk_df_free_percent,
          &gauges.disk_df_used_percent, &gauges.disk_inodes_free, &gauges.disk_inodes_used,
          &gauges.disk_inodes_free_percent, &gauges.disk_inodes_used_percent}) {
      g->WithLabelValues({"/dev/sda1", "/"}).Set(42);
    }
    for (GaugeVec* g : {&gauges.net_in_bytes, &gauges.net_out_bytes, &gauges.net_in_percent,
                        &gauges.net_out_percent}) {
      g->WithLabelValues({"eth0"}).Set(1e9);
    }
    for (GaugeVec* g :
         {&gauges.plugin_current_latency, &gauges.plugin_max_latency, &gauges.plugin_fail_num}) {
      g->WithLabelValues({"sys.custom.check"}).Set(3);
    }
    gauges.process_alive.WithLabelValues({"nginx", "1234"}).Set(1);
    gauges.transfer_conn_create_nums.WithLabelValues({"10.0.0.1:8433"}).Set(2);
    gauges.hbs_conn_create_nums.WithLabelValues({"10.0.0.2:8080"}).Set(1);
    gauges.memory_used.Set(1024);
    gauges.loadavg1min.Set(0.25);
  }
};

struct ExpectedFamily {
  std::string name;
  std::string help;
  std::vector<std::string> labels;
};

const std::vector<ExpectedFamily>& ExpectedFamilies() {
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

struct ParsedFamily {
  std::string help;
  std::string type;
  std::vector<std::string> sample_lines;
};

// Splits an exposition into families by their HELP lines; fails the test on
// a line that belongs to no announced family.
std::map<std::string, ParsedFamily> Parse(const std::string& text) {
  std::map<std::string, ParsedFamily> families;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      auto rest = line.substr(7);
      auto sp = rest.find(' ');
      EXPECT_NE(sp, std::string::npos) << line;
      families[rest.substr(0, sp)].help = rest.substr(sp + 1);
    } else if (line.rfind("# TYPE ", 0) == 0) {
      auto rest = line.substr(7);
      auto sp = rest.find(' ');
      families[rest.substr(0, sp)].type = rest.substr(sp + 1);
    } else {
      auto end = line.find_first_of("{ ");
      auto name = line.substr(0, end);
      if (!families.count(name)) {
        ADD_FAILURE() << "sample before its HELP line: " << line;
        continue;
      }
      families[name].sample_lines.push_back(line);
    }
  }
  return families;
}

std::vector<std::string> LabelNames(const std::string& sample_line) {
  std::vector<std::string> names;
  auto open = sample_line.find('{');
  if (open == std::string::npos) return names;
  size_t pos = open + 1;
  while (sample_line[pos] != '}') {
    auto eq = sample_line.find('=', pos);
    names.push_back(sample_line.substr(pos, eq - pos));
    pos = eq + 2;  // past ="
    while (sample_line[pos] != '"') pos += sample_line[pos] == '\\' ? 2 : 1;
    ++pos;
    if (sample_line[pos] == ',') ++pos;
  }
  return names;
}

TEST(GaugesTest, ExposesExactlyTheFixedFamiliesWithHelpTypeAndLabels) {
  Fixture f;
  f.PopulateAll();
  auto families = Parse(f.Render());

  std::set<std::string> own;
  for (const auto& [name, fam] : families) {
    if (name.rfind("process_", 0) != 0 && name.rfind("promhttp_", 0) != 0) own.insert(name);
  }
  std::set<std::string> expected;
  for (const auto& want : ExpectedFamilies()) expected.insert(want.name);
  EXPECT_EQ(own, expected);
  EXPECT_EQ(expected.size(), 40u);

  for (const auto& want : ExpectedFamilies()) {
    SCOPED_TRACE(want.name);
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

TEST(GaugesTest, MemoryGaugesAppearOnlyAfterTheirRegistration) {
  Fixture f;
  f.gauges.memory_used.Set(7);  // a collector may set before registering: still hidden
  std::string before = f.Render();
  EXPECT_THAT(before, Not(HasSubstr("sys_host_memory_used")));
  EXPECT_THAT(before, Not(HasSubstr("sys_host_memory_free")));
  EXPECT_THAT(before, HasSubstr("sys_host_loadavg1min 0\n"));

  f.gauges.RegisterMemoryGauges();
  f.gauges.RegisterMemoryGauges();  // a repeated call must not duplicate families
  auto families = Parse(f.Render());
  for (const char* name : {"sys_host_memory_used", "sys_host_memory_free",
                           "sys_host_memory_used_percent", "sys_host_memory_free_percent"}) {
    ASSERT_TRUE(families.count(name)) << name;
    EXPECT_EQ(families[name].sample_lines.size(), 1u) << name;
  }
  EXPECT_EQ(families["sys_host_memory_used"].sample_lines[0], "sys_host_memory_used 7");
  std::string after = f.Render();
  size_t first = after.find("# HELP sys_host_memory_used ");
  EXPECT_EQ(after.find("# HELP sys_host_memory_used ", first + 1), std::string::npos);
}

TEST(GaugesTest, LabelledFamilyShowsOneSortedChildPerLabelValue) {
  Fixture f;
  EXPECT_THAT(f.Render(), Not(HasSubstr("sys_host_cpu_usage")));
  f.gauges.cpu_usage.WithLabelValues({"cpu1"}).Set(30);
  f.gauges.cpu_usage.WithLabelValues({"cpu"}).Set(20);
  f.gauges.cpu_usage.WithLabelValues({"cpu0"}).Set(10);
  f.gauges.cpu_usage.WithLabelValues({"cpu0"}).Set(11.5);  // same child, new value
  auto families = Parse(f.Render());
  EXPECT_THAT(families["sys_host_cpu_usage"].sample_lines,
              ::testing::ElementsAre("sys_host_cpu_usage{cpu=\"cpu\"} 20",
                                     "sys_host_cpu_usage{cpu=\"cpu0\"} 11.5",
                                     "sys_host_cpu_usage{cpu=\"cpu1\"} 30"));
}

// A family holds at most kMaxSeries children: later label values are refused (and counted) while
// the existing ones keep working; a removed child leaves the exposition and frees its place.
TEST(GaugesTest, FamilyIsBoundedAndRemovedSeriesAreCounted) {
  Fixture f;
  auto& alive = f.gauges.process_alive;
  for (size_t i = 0; i < GaugeVec::kMaxSeries; ++i) {
    alive.WithLabelValues({"p", std::to_string(i)}).Set(1);
  }
  alive.WithLabelValues({"p", "over"}).Set(1);
  alive.WithLabelValues({"p", "over2"}).Set(1);
  alive.WithLabelValues({"p", "0"}).Set(0);  // an existing child is still set
  EXPECT_EQ(f.gauges.series.dropped.load(), 2);
  std::string text = f.Render();
  EXPECT_THAT(text, Not(HasSubstr("pid=\"over\"")));
  EXPECT_THAT(text, HasSubstr("sys_host_process_alive{process=\"p\",pid=\"0\"} 0\n"));

  EXPECT_TRUE(alive.Remove({"p", "0"}));
  EXPECT_FALSE(alive.Remove({"p", "0"}));
  EXPECT_EQ(f.gauges.series.expired.load(), 1);
  alive.WithLabelValues({"p", "over"}).Set(1);  // the freed place is taken
  EXPECT_EQ(f.gauges.series.dropped.load(), 2);
  text = f.Render();
  EXPECT_THAT(text, Not(HasSubstr("pid=\"0\"")));
  EXPECT_THAT(text, HasSubstr("sys_host_process_alive{process=\"p\",pid=\"over\"} 1\n"));
}

TEST(GaugesTest, ChildrenAreOrderedValueByValue) {
  Fixture f;
  auto& df = f.gauges.disk_df_free;
  df.WithLabelValues({"/dev/sdb", "/"}).Set(1);
  df.WithLabelValues({"/dev/sda", "/var"}).Set(2);
  df.WithLabelValues({"/dev/sda", "/"}).Set(3);
  // Same concatenation, different split: must stay two children.
  df.WithLabelValues({"/dev/sda/", "x"}).Set(4);
  df.WithLabelValues({"/dev/sda", "/x"}).Set(5);
  EXPECT_THAT(Parse(f.Render())["sys_host_disk_df_free"].sample_lines,
              ::testing::ElementsAre("sys_host_disk_df_free{device=\"/dev/sda\",mount=\"/\"} 3",
                                     "sys_host_disk_df_free{device=\"/dev/sda\",mount=\"/var\"} 2",
                                     "sys_host_disk_df_free{device=\"/dev/sda\",mount=\"/x\"} 5",
                                     "sys_host_disk_df_free{device=\"/dev/sda/\",mount=\"x\"} 4",
                                     "sys_host_disk_df_free{device=\"/dev/sdb\",mount=\"/\"} 1"));
}

TEST(GaugesTest, WrongLabelCountIsNotExposed) {
  Fixture f;
  f.gauges.process_alive.WithLabelValues({"only-one"}).Set(1);
  f.gauges.loadavg5min.WithLabelValues({"extra"}).Set(9);
  f.gauges.cpu_usage.Set(5);  // a labelled family has no label-less child
  std::string text = f.Render();
  EXPECT_THAT(text, Not(HasSubstr("only-one")));
  EXPECT_THAT(text, Not(HasSubstr("sys_host_process_alive")));
  EXPECT_THAT(text, Not(HasSubstr("sys_host_cpu_usage")));
  EXPECT_THAT(text, HasSubstr("sys_host_loadavg5min 0\n"));
}

TEST(GaugesTest, LabelValuesAndValuesAreWrittenInTheTextFormsOfTheFormat) {
  Fixture f;
  f.gauges.process_alive.WithLabelValues({"a\"b\\c\nd", "1"}).Set(1);
  EXPECT_THAT(f.Render(),
              HasSubstr("sys_host_process_alive{process=\"a\\\"b\\\\c\\nd\",pid=\"1\"} 1\n"));

  struct Case {
    double v;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{0, "0"},
                                         {-0.5, "-0.5"},
                                         {0.1, "0.1"},
                                         {12.5, "12.5"},
                                         {123456789012, "123456789012"},
                                         {1e6, "1000000"},
                                         {-42, "-42"},
                                         {9007199254740993.0, "9007199254740992"},
                                         {1e300, "1e+300"},
                                         {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                                         {std::numeric_limits<double>::infinity(), "+Inf"},
                                         {-std::numeric_limits<double>::infinity(), "-Inf"}}) {
    std::string out;
    expfmt::AppendValue(out, c.v);
    EXPECT_EQ(out, c.text);
  }

  std::string header;
  expfmt::AppendHeader(header, "m", "back\\slash\nnewline \"quoted\"", "gauge");
  EXPECT_EQ(header, "# HELP m back\\\\slash\\nnewline \"quoted\"\n# TYPE m gauge\n");
}

// Reads one ungzipped body back; fails on a malformed gzip member.
std::string Gunzip(const std::string& zipped) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zipped.data()));
  zs.avail_in = static_cast<uInt>(zipped.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);
  return out;
}

TEST(ExpositionTest, ServesPlainOrGzipWithTheFormatContentType) {
  Fixture f;
  f.PopulateAll();
  ExpositionReply plain = f.handler.Serve(false);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain.content_encoding, "");
  EXPECT_THAT(plain.body, HasSubstr("sys_host_cpu_usage{cpu=\"cpu\"} 12.5\n"));

  ExpositionReply zipped = f.handler.Serve(true);
  EXPECT_EQ(zipped.content_encoding, "gzip");
  EXPECT_EQ(zipped.content_type, plain.content_type);
  ASSERT_GE(zipped.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(zipped.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(zipped.body[1]), 0x8b);
  std::string unzipped = Gunzip(zipped.body);
  EXPECT_THAT(unzipped, HasSubstr("sys_host_cpu_usage{cpu=\"cpu\"} 12.5\n"));
  EXPECT_LT(zipped.body.size(), unzipped.size());

  // A second body on the same thread reuses the compressor: it must start clean.
  ExpositionReply again = f.handler.Serve(true);
  EXPECT_THAT(Gunzip(again.body), HasSubstr("sys_host_loadavg1min 0.25\n"));
}

TEST(ExpositionTest, AcceptEncodingNegotiation) {
  struct Case {
    const char* header;
    bool gzip;
  };
  for (const Case& c : std::vector<Case>{
           {"", false},
           {"gzip", true},
           {"gzip, deflate, br", true},
           {"deflate, gzip;q=0.5", true},
           {" GZIP ", true},
           {"x-gzip", true},
           {"gzip;q=0", false},
           {"gzip; q=0.000", false},
           {"deflate", false},
           {"identity", false},
           {"*", true},
           {"*;q=0", false},
           {"*, gzip;q=0", false},
           {"gzipx", false},
           {"gzip;q=abc", false},
       }) {
    EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << "'" << c.header << "'";
  }
}

TEST(ExpositionTest, CountsItsOwnRequests) {
  Fixture f;
  auto first = Parse(f.handler.Serve(false).body);
  EXPECT_THAT(first["promhttp_metric_handler_requests_in_flight"].sample_lines,
              ::testing::ElementsAre("promhttp_metric_handler_requests_in_flight 1"));
  EXPECT_EQ(first["promhttp_metric_handler_requests_in_flight"].type, "gauge");
  EXPECT_EQ(first["promhttp_metric_handler_requests_total"].type, "counter");
  EXPECT_THAT(first["promhttp_metric_handler_requests_total"].sample_lines,
              ::testing::ElementsAre("promhttp_metric_handler_requests_total{code=\"200\"} 0",
                                     "promhttp_metric_handler_requests_total{code=\"500\"} 0",
                                     "promhttp_metric_handler_requests_total{code=\"503\"} 0"));
  (void)f.handler.Serve(true);
  auto third = Parse(f.handler.Serve(false).body);
  EXPECT_EQ(third["promhttp_metric_handler_requests_total"].sample_lines[0],
            "promhttp_metric_handler_requests_total{code=\"200\"} 2");
}

double SampleValue(std::map<std::string, ParsedFamily>& families, const std::string& name) {
  EXPECT_EQ(families[name].sample_lines.size(), 1u) << name;
  if (families[name].sample_lines.empty()) return -1;
  const std::string& line = families[name].sample_lines[0];
  return std::stod(line.substr(line.rfind(' ') + 1));
}

TEST(ExpositionTest, ProcessStatisticsDescribeThisProcess) {
  Fixture f;
  auto families = Parse(f.Render());
  EXPECT_EQ(families["process_cpu_seconds_total"].type, "counter");
  EXPECT_GE(SampleValue(families, "process_cpu_seconds_total"), 0);

  // Open three more descriptors and see the count follow.
  double fds_before = SampleValue(families, "process_open_fds");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int extra = dup(p[0]);
  auto after = Parse(f.Render());
  EXPECT_EQ(SampleValue(after, "process_open_fds"), fds_before + 3);
  close(p[0]);
  close(p[1]);
  close(extra);

  EXPECT_GT(SampleValue(families, "process_max_fds"), 0);
  EXPECT_GT(SampleValue(families, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(SampleValue(families, "process_virtual_memory_bytes"),
            SampleValue(families, "process_resident_memory_bytes"));
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double start = SampleValue(families, "process_start_time_seconds");
  // This test program started moments ago (allow for a slow machine and clock steps).
  EXPECT_LE(start, now + 2);
  EXPECT_GT(start, now - 600);
}

TEST(ExpositionTest, ProcessFiguresComeFromTheHostsProc) {
  support::TempHost t;
  support::WriteOwnProcess(t);
  Registry registry;
  ProcessCollector process_stats{host::SelfProc(t.fs())};
  registry.Register(process_stats);
  std::string text;
  registry.Render(text);
  auto families = Parse(text);

  const auto page = static_cast<double>(host::PageSize());
  EXPECT_DOUBLE_EQ(SampleValue(families, "process_start_time_seconds"),
                   1700000000 + 12345 / static_cast<double>(host::ClockTicks()));
  EXPECT_EQ(SampleValue(families, "process_resident_memory_bytes"), 1200 * page);
  EXPECT_EQ(SampleValue(families, "process_virtual_memory_bytes"), 5000 * page);
  EXPECT_EQ(SampleValue(families, "process_open_fds"), 3);
}

// The exposition is read by the real checker. Lint findings are accepted only
// for names that are fixed by the agent's contract with its dashboards.
TEST(ExpositionTest, CounterViewShowsItsCountAsACounter) {
  std::atomic<int64_t> removed{0};
  CounterView counter("transfer_spool_space_removed_files_total", "files removed", removed);
  Fixture f;
  ASSERT_TRUE(f.registry.Register(counter));
  removed = 3;
  EXPECT_NE(f.Render().find("# HELP transfer_spool_space_removed_files_total files removed\n"
                            "# TYPE transfer_spool_space_removed_files_total counter\n"
                            "transfer_spool_space_removed_files_total 3\n"),
            std::string::npos);
}

TEST(ExpositionTest, PromtoolAcceptsTheExposition) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  std::atomic<int64_t> removed{2};
  CounterView counter("transfer_spool_space_removed_files_total",
                      "spool files deleted unsent to keep resend.maxsize or resend.minfree",
                      removed);
  Fixture f;
  f.registry.Register(counter);
  f.PopulateAll();
  f.gauges.process_alive.WithLabelValues({"we\"ird\\name\nx", "1"}).Set(0);
  auto path = std::filesystem::temp_directory_path() /
              ("gauges_test_" + std::to_string(getpid()) + ".prom");
  {
    std::ofstream out(path, std::ios::binary);
    out << f.handler.Serve(false).body;
  }
  std::string cmd = "/usr/bin/promtool check metrics < " + path.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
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
    std::string name = line.substr(0, line.find(' '));
    EXPECT_TRUE(fixed_names.count(name)) << "promtool: " << line;
  }
  if (output.empty()) {
    EXPECT_EQ(status, 0);
  }
}

TEST(GaugesTest, ConcurrentSettersAndReaders) {
  Fixture f;
  constexpr int kThreads = 4;
  constexpr int kChildren = 200;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::string out;
      f.registry.Render(out);
      ASSERT_EQ(out.back(), '\n');
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < kChildren; ++i) {
          std::string name = "p" + std::to_string(i);
          std::string pid = std::to_string(t);
          f.gauges.process_alive.WithLabelValues({name, pid}).Set(round);
          f.gauges.loadavg1min.Set(i);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  auto lines = Parse(f.Render())["sys_host_process_alive"].sample_lines;
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kChildren));
  for (const auto& l : lines) EXPECT_EQ(l.back(), '4') << l;
}

// The assembly the agent makes: one registry serving the host gauges, the process
// statistics and the exposition route's own request statistics.
TEST(GaugesTest, OneRegistryServesHostGaugesAndProcessStatistics) {
  Registry registry;
  ProcessCollector process_stats{host::SelfProc::Real()};
  registry.Register(process_stats);
  ExpositionHandler handler(registry);
  HostGauges gauges(registry);
  gauges.loadavg15min.Set(1.75);
  gauges.transfer_conn_create_nums.WithLabelValues({"127.0.0.1:1"}).Set(1);
  ExpositionReply reply = handler.Serve(false);
  EXPECT_THAT(reply.body, HasSubstr("sys_host_loadavg15min 1.75\n"));
  EXPECT_THAT(reply.body,
              HasSubstr("transfer_connections_create{connections=\"127.0.0.1:1\"} 1\n"));
  EXPECT_THAT(reply.body, HasSubstr("\nprocess_cpu_seconds_total "));
  EXPECT_THAT(reply.body, HasSubstr("\npromhttp_metric_handler_requests_in_flight 1\n"));
  gauges.RegisterMemoryGauges();
  EXPECT_THAT(handler.Serve(false).body, HasSubstr("\nsys_host_memory_used "));
}

}  // namespace
}  // namespace metrics
