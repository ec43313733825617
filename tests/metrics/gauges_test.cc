/*
 * Checks the metric registry from setting a gauge to the text or gzip body a scrape receives.
 * Gauge families join a Registry when built, their children are set by label values, and Render
 * writes the registered families as exposition text, which the tests compare directly or split
 * with Parse. Process statistics and a counter view feed the same registry, and ExpositionHandler
 * wraps its output in a reply while counting its own requests. The last tests destroy families and
 * set children while another thread renders.
 */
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

#include "support/exposition_text.h"
#include "support/host_fixture.h"

namespace metrics {
namespace {

using support::LabelNames;
using support::Parse;
using support::ParsedFamily;
using ::testing::HasSubstr;
using ::testing::Not;

// Families like the agent's, with their labels; the agent's own set is tested with its owners
// (tests/agent/exposition_test.cc).
struct TestGauges {
  // Building the struct is what registers the families, so the registry must exist before it and
  // outlive it. The braces after each name part list the label names; an empty list makes a family
  // with one label-less value.
  explicit TestGauges(Registry& registry)
      : cpu_usage(registry, {"sys", "host", "cpu_usage", "node cpu usage"}, {"cpu"}),
        disk_df_free(registry, {"sys", "host", "disk_df_free", "node disk df free"},
                     {"device", "mount"}),
        loadavg1min(registry, {"sys", "host", "loadavg1min", "node load avg 1 min"}, {}),
        loadavg5min(registry, {"sys", "host", "loadavg5min", "node load avg 5 min"}, {}),
        process_alive(registry,
                      {"sys", "host", "process_alive",
                       "1 while a watched process runs; 0 with an empty pid when none matched"},
                      {"process", "pid"}) {}

  GaugeVec cpu_usage, disk_df_free, loadavg1min, loadavg5min, process_alive;
};

// A registry like the process-wide one, private to one test.
struct Fixture {
  // The registry comes first because members are built in this order and destroyed in reverse: the
  // handler and the gauges refer to it, and the gauges leave it in their destructors.
  Registry registry;
  ProcessCollector process_stats{host::SelfProc::Real()};
  ExpositionHandler handler{registry};
  TestGauges gauges{registry};
  Fixture() { registry.Register(process_stats); }

  std::string Render() {
    std::string out;
    registry.Render(out);
    return out;
  }
  // Gives every labelled family one child so that all of them are shown.
  void PopulateAll() {
    gauges.cpu_usage.WithLabelValues({"cpu"}).Set(12.5);
    gauges.disk_df_free.WithLabelValues({"/dev/sda1", "/"}).Set(42);
    gauges.process_alive.WithLabelValues({"nginx", "1234"}).Set(1);
    // A family without labels is shown even when never set, with the value 0; this one is set so
    // that a later test has a known number to look for.
    gauges.loadavg1min.Set(0.25);
  }
};

TEST(GaugesTest, LabelledFamilyShowsOneSortedChildPerLabelValue) {
  Fixture f;
  // Until its first child exists, a labelled family writes nothing, not even its HELP and TYPE
  // lines.
  EXPECT_THAT(f.Render(), Not(HasSubstr("sys_host_cpu_usage")));
  f.gauges.cpu_usage.WithLabelValues({"cpu1"}).Set(30);
  f.gauges.cpu_usage.WithLabelValues({"cpu"}).Set(20);
  f.gauges.cpu_usage.WithLabelValues({"cpu0"}).Set(10);
  f.gauges.cpu_usage.WithLabelValues({"cpu0"}).Set(11.5);  // same child, new value
  auto families = Parse(f.Render());
  // Children come out in label order, not in the order they were set: cpu is a prefix of cpu0 and
  // so sorts before it.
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
  // A refused child still gives back something that can be set, so callers need no check; the
  // value just never shows. These two calls bring the dropped count to 2.
  alive.WithLabelValues({"p", "over"}).Set(1);
  alive.WithLabelValues({"p", "over2"}).Set(1);
  alive.WithLabelValues({"p", "0"}).Set(0);  // an existing child is still set
  EXPECT_EQ(f.registry.series().dropped.load(), 2);
  std::string text = f.Render();
  EXPECT_THAT(text, Not(HasSubstr("pid=\"over\"")));
  EXPECT_THAT(text, HasSubstr("sys_host_process_alive{process=\"p\",pid=\"0\"} 0\n"));

  EXPECT_TRUE(alive.Remove({"p", "0"}));
  // Removing a child that is already gone returns false and must not count again, so expired stays
  // at 1.
  EXPECT_FALSE(alive.Remove({"p", "0"}));
  EXPECT_EQ(f.registry.series().expired.load(), 1);
  alive.WithLabelValues({"p", "over"}).Set(1);  // the freed place is taken
  EXPECT_EQ(f.registry.series().dropped.load(), 2);
  text = f.Render();
  // The opening quote is part of the pattern, so pids that merely end in 0, such as 10, do not
  // match.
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
  // Joined without a separator, /dev/sda/ + x and /dev/sda + /x both give /dev/sda/x, so a key
  // made that way would merge them. The expected order also compares the whole device before the
  // mount, which puts /dev/sda with /x ahead of /dev/sda/ with x.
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
  // The family takes no labels, so the 9 must be lost rather than land in its single value, which
  // is still 0 below.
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
  // A quote, a backslash and a newline would each break the quoted label value, so they are
  // written as two characters; the expected text doubles the backslashes once more for C++.
  f.gauges.process_alive.WithLabelValues({"a\"b\\c\nd", "1"}).Set(1);
  EXPECT_THAT(f.Render(),
              HasSubstr("sys_host_process_alive{process=\"a\\\"b\\\\c\\nd\",pid=\"1\"} 1\n"));

  struct Case {
    double v;
    std::string text;
  };
  // Whole numbers such as 1e6 are written in plain digits, while 1e300 keeps its exponent.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is already rounded to ...992
  // before AppendValue sees it.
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
  // Help text escapes backslash and newline but leaves quotes alone, unlike label values, because
  // it is not itself quoted.
  expfmt::AppendHeader(header, "m", "back\\slash\nnewline \"quoted\"", "gauge");
  EXPECT_EQ(header, "# HELP m back\\\\slash\\nnewline \"quoted\"\n# TYPE m gauge\n");
}

// Reads one ungzipped body back; fails on a malformed gzip member.
std::string Gunzip(const std::string& zipped) {
  z_stream zs{};
  // 15 is the largest window zlib supports, and adding 16 makes it accept only the gzip wrapper,
  // so a bare zlib or deflate stream fails here.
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
    // avail_out is what inflate left unused, so the difference is the number of bytes produced in
    // this round. The loop ends on any code but Z_OK, including the one for truncated input, so it
    // cannot spin.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // Z_STREAM_END is reached only after the gzip checksum and length have matched; no input left
  // over means that nothing follows the member.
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
  // 0x1f 0x8b opens every gzip member. The casts matter where char is signed, since 0x8b would
  // then compare as a negative number.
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
  // The name must match exactly but in any case, and a weight of zero refuses in whatever form it
  // is written. An entry for gzip itself beats the wildcard, so "*, gzip;q=0" is a refusal, and an
  // unreadable weight counts as one too.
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
  // A request is in flight while its own body is written but joins the total only afterwards, so
  // the first body shows 1 in flight and 0 served. All three codes are listed from the start, at
  // zero.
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
  // The two earlier replies, one plain and one gzipped, are counted; this third one is not yet.
  EXPECT_EQ(third["promhttp_metric_handler_requests_total"].sample_lines[0],
            "promhttp_metric_handler_requests_total{code=\"200\"} 2");
}

// Reads the value of a family expected to have exactly one sample: the text after the last blank,
// so "process_open_fds 3" gives 3. Without a sample it fails the test and returns -1 instead of
// indexing an empty vector. The map is not const because operator[] may insert.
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
  // The pipe opens two descriptors and dup a third, hence the + 3 below.
  int extra = dup(p[0]);
  auto after = Parse(f.Render());
  EXPECT_EQ(SampleValue(after, "process_open_fds"), fds_before + 3);
  close(p[0]);
  close(p[1]);
  close(extra);

  EXPECT_GT(SampleValue(families, "process_max_fds"), 0);
  // The floor of 1 MiB helps catch a figure given in pages or kilobytes instead of bytes.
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
  // Start time is boot time plus start ticks turned into seconds: at 100 ticks a second, 12345
  // ticks are 123.45 s, giving 1700000123.45.
  EXPECT_DOUBLE_EQ(SampleValue(families, "process_start_time_seconds"),
                   1700000000 + 12345 / static_cast<double>(host::ClockTicks()));
  // Memory is read in pages and shown in bytes: with pages of 4096 bytes, 1200 resident pages are
  // 4915200.
  EXPECT_EQ(SampleValue(families, "process_resident_memory_bytes"), 1200 * page);
  EXPECT_EQ(SampleValue(families, "process_virtual_memory_bytes"), 5000 * page);
  EXPECT_EQ(SampleValue(families, "process_open_fds"), 3);
}

TEST(ExpositionTest, CounterViewShowsItsCountAsACounter) {
  std::atomic<int64_t> removed{0};
  CounterView counter("transfer_spool_space_removed_files_total", "files removed", removed);
  Fixture f;
  ASSERT_TRUE(f.registry.Register(counter));
  // Changed after registration on purpose: the rendering must show 3, so the view has to read the
  // live count and not a copy taken when it was built.
  removed = 3;
  EXPECT_NE(f.Render().find("# HELP transfer_spool_space_removed_files_total files removed\n"
                            "# TYPE transfer_spool_space_removed_files_total counter\n"
                            "transfer_spool_space_removed_files_total 3\n"),
            std::string::npos);
}

// A family registers itself when built (or at its first Expose), is written in name order
// whatever the order of registration, keeps a name taken by another family out, and leaves
// the exposition when destroyed.
TEST(GaugesTest, FamiliesJoinAndLeaveTheirRegistry) {
  Registry registry;
  std::string text;
  {
    // Empty name parts add no underscore, so this family is b_later. Being kLater, it stays out of
    // the first rendering although it is already built.
    GaugeVec later(registry, {"b", "", "later", "shown after Expose"}, {}, Exposure::kLater);
    GaugeVec first(registry, {"b", "", "first", "first"}, {});
    GaugeVec second(registry, {"a", "", "x", "second"}, {"k"});
    GaugeVec clash(registry, {"b", "", "first", "same name"}, {});
    second.WithLabelValues({"v"}).Set(2);
    first.Set(1);
    // The second family named b_first can be built and set without harm, but its 9 must appear in
    // neither rendering.
    clash.Set(9);
    registry.Render(text);
    EXPECT_EQ(text,
              "# HELP a_x second\n# TYPE a_x gauge\na_x{k=\"v\"} 2\n"
              "# HELP b_first first\n# TYPE b_first gauge\nb_first 1\n");
    later.Expose();
    // A repeated Expose changes nothing; the family is still written once.
    later.Expose();
    text.clear();
    registry.Render(text);
    EXPECT_EQ(text,
              "# HELP a_x second\n# TYPE a_x gauge\na_x{k=\"v\"} 2\n"
              "# HELP b_first first\n# TYPE b_first gauge\nb_first 1\n"
              "# HELP b_later shown after Expose\n# TYPE b_later gauge\nb_later 0\n");
  }
  EXPECT_FALSE(registry.IsRegistered("b_first"));
  text.clear();
  registry.Render(text);
  EXPECT_EQ(text, "");
}

// A family destroyed while another thread renders leaves the registry in between renderings.
TEST(GaugesTest, FamilyDestroyedDuringRenderingsLeavesCleanly) {
  Registry registry;
  // This family is there throughout and sorts before "passing", so each rendering must begin with
  // its header, whatever the other thread is doing.
  GaugeVec kept(registry, {"kept", "", "", "kept"}, {});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::string out;
      registry.Render(out);
      // rfind with position 0 tests only the start of the string. A failed ASSERT returns from the
      // lambda alone, so the thread ends and can still be joined.
      ASSERT_EQ(out.rfind("# HELP kept kept\n", 0), 0u) << out;
    }
  });
  // Each round builds, fills and destroys a family of the same name, so the previous one has to be
  // gone from the registry for the next to get its place.
  for (int i = 0; i < 200; ++i) {
    GaugeVec passing(registry, {"passing", "", "", "passing"}, {"n"});
    passing.WithLabelValues({std::to_string(i)}).Set(i);
  }
  done = true;
  reader.join();
  EXPECT_FALSE(registry.IsRegistered("passing"));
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
      // back() needs a non-empty string, which holds because the label-less load families are
      // shown from the start.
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
          // The pid is the thread number, so each child has a single writer and ends on that
          // writer's last round, while loadavg1min is set by all writers at once.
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
  // 4 threads times 200 names make 800 children, so kMaxSeries has to be at least that for none to
  // be refused.
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kChildren));
  // Rounds run from 0 to 4, so the last character of a line is its whole value.
  for (const auto& l : lines) EXPECT_EQ(l.back(), '4') << l;
}

}  // namespace
}  // namespace metrics
