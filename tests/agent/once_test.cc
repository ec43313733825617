// The operator's one-shot modes: -t on good and broken configuration files, and -once over the
// fixture host, compared with the collectors' golden samples and with tests/fixtures/once.golden.
//
// After an intended change of -once's output, rewrite once.golden with
//   TELVAR3_UPDATE_GOLDEN=1 build/tests/agent_tests --gtest_filter='CollectOnce*'
// and check its numbers against host.golden before committing it.
#include "agent/once.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/file.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_clock.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using support::FixturePath;

// The scripted clock starts here. The pause in CollectOnceTest adds one second, so the samples
// carry kStart + 1. The btime lines of the two readings below use the same second.
constexpr int64_t kStart = 1'700'000'000;

std::string SourcePath(std::string_view rel) {
  return std::string(TELVAR3_SOURCE_DIR) + "/" + std::string(rel);
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  // The braces matter: with parentheses this would declare a function named in. A newline at the
  // end gives no extra empty entry, so "a\nb\n" yields two lines.
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CheckConfigTest : public testing::Test {
 protected:
  void SetUp() override { support::LogCapture::Get(); }
  std::string Write(std::string_view name, std::string_view text) { return dir_.Write(name, text); }

  support::TempHost dir_;  // a temporary directory for the files
};

TEST_F(CheckConfigTest, ExampleFilePrintsItsWrittenForm) {
  const std::string path = SourcePath("packaging/cfg.example.json");
  auto text = core::ToString(path);
  ASSERT_TRUE(text.has_value());
  // The expected text is made by parsing the same file and writing it out again, so the packaged
  // example can be edited without touching this comparison.
  auto parsed = core::ParseConfig(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const std::string got = CheckConfig(path);
  EXPECT_EQ(got, core::ConfigToJson(*parsed));
  // The comparison above would still hold if both sides changed together. This literal prefix pins
  // the key order and some values independently, so it has to follow an edit of those first
  // settings.
  EXPECT_TRUE(got.starts_with(
      "{\"ip\":\"\",\"zk\":\"127.0.0.1:2181\",\"zk_session_timeout\":3,\"plugin\":{"))
      << got;
}

TEST_F(CheckConfigTest, TokenIsMasked) {
  // The frequency is given because a value of 0 is refused, as the zero.json case below shows, and
  // CheckConfig would then end the process instead of returning text.
  const std::string got = CheckConfig(Write(
      "token.json", R"({"transfer": {"token": "s3cret-value"}, "package": {"frequency": 5}})"));
  EXPECT_EQ(got.find("s3cret-value"), std::string::npos) << got;
  EXPECT_NE(got.find("\"token\":\"******\""), std::string::npos) << got;
}

// A file the start refuses: status 1 and the start's console line on standard error.
TEST_F(CheckConfigTest, BrokenFilesExitOneWithTheStartLine) {
  // In this style the child process runs the test binary again from the start up to the checked
  // statement, instead of continuing from a bare fork, which is unreliable once other threads
  // exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* text;  // null: the file does not exist
    const char* line;  // a regular expression for the console line
  };
  // The patterns accept any directory before the file name, because the child builds the fixture
  // again and its temporary directory can differ from the parent's. Brackets, and the dots and
  // parentheses that could mislead, are escaped since the lines are regular expressions.
  const Case cases[] = {
      {"missing.json", nullptr,
       "\\[ERROR\\]\\[config\\]\\[LoadConfig\\] config file: [^ ]*/missing.json is not existent\\. "
       "maybe you need `mv cfg.example.json cfg.json`"},
      {"cut.json", R"({"zk": "127.0.0.1:2181", "transfer": {)",
       "\\[ERROR\\]\\[config\\]\\[LoadConfig\\] parse config file: [^ ]*/cut.json fail: "},
      {"kind.json", R"({"package": {"size": "1000"}})",
       "\\[ERROR\\]\\[config\\]\\[LoadConfig\\] parse config file: [^ ]*/kind.json fail: "
       ".*package"},
      {"zero.json", R"({"package": {"size": 100, "frequency": 0, "queuelen": 10}})",
       "\\[ERROR\\]\\[config\\]\\[LoadConfig\\] config file: [^ ]*/zero.json refused: "
       "package.frequency must be greater than 0 \\(got 0\\)"},
  };
  for (const Case& c : cases) {
    // A null text writes nothing and only names a path in the empty directory, which gives the
    // case of the missing file.
    const std::string path = c.text ? Write(c.name, c.text) : dir_.root() + "/" + c.name;
    EXPECT_EXIT((void)CheckConfig(path), testing::ExitedWithCode(1), c.line) << c.name;
  }
}

// Two /proc/stat readings a second (100 ticks per CPU) apart: cpu0 spent 30 ticks in user, 10 in
// system, 55 idle and 5 waiting; cpu1 10, 5 and 85 idle.
constexpr std::string_view kStat0 =
    "cpu  1000 0 500 8000 100 0 0 0 0 0\n"
    "cpu0 500 0 250 4000 50 0 0 0 0 0\n"
    "cpu1 500 0 250 4000 50 0 0 0 0 0\n"
    "btime 1700000000\n";
// The first line is the sum of both CPUs: 40 ticks more in user, 15 in system, 140 idle and 5
// waiting make 200, so user has a fifth of the total. Keep the three lines consistent when
// changing one.
constexpr std::string_view kStat1 =
    "cpu  1040 0 515 8140 105 0 0 0 0 0\n"
    "cpu0 530 0 260 4055 55 0 0 0 0 0\n"
    "cpu1 510 0 255 4085 50 0 0 0 0 0\n"
    "btime 1700000000\n";

// -once over a copy of the fixture host whose CPU, interface and disk counters move on (to
// host_later's) during the pause, as a real host's would.
class CollectOnceTest : public testing::Test {
 protected:
  void SetUp() override {
    support::LogCapture::Get();
    // Works on a copy, since the pause below overwrites files and must not touch the shared
    // fixture.
    fs::copy(FixturePath("host"), host_.root(), fs::copy_options::recursive);
    host_.Write("proc/stat", kStat0);
    clock_.SetOnPause([this](std::chrono::milliseconds) {
      // The first pause sees 0 and goes on to change the files; later ones only raise the count. A
      // test can therefore tell from paused_ how often the code under test waited, without the
      // counters moving twice.
      if (paused_++ > 0) return;
      host_.Write("proc/stat", kStat1);
      for (const char* rel : {"proc/net/dev", "proc/diskstats"}) {
        fs::copy_file(FixturePath(std::string("host_later/") + rel), host_.root() + "/" + rel,
                      fs::copy_options::overwrite_existing);
      }
      // Moves the clock together with the counters, so the second reading is a second later in
      // wall time as well.
      unix_now_ += 1;
    });
    cfg_.ip = "10.1.2.3";
    cfg_.transfer.enabled = true;
    cfg_.transfer.interval = 30;
    // All the intervals differ from each other and from the transfer interval of 30, so a sample
    // stamped with the wrong group's interval cannot pass unnoticed.
    cfg_.interval = {.cpu = 10, .net = 11, .mem = 12, .load = 13, .diskio = 14, .agent = 15};
    cfg_.collector = support::FixtureCollectorConfig();
  }

  std::vector<sample::MetricValue> Collect() {
    // Everything that could depend on the machine is replaced: files come from the copied host,
    // time from the scripted clock, file-system sizes from the fixture, and the shell, command and
    // probe callbacks give fixed empty or negative answers. That makes the output repeatable
    // enough to compare byte for byte.
    OnceOptions options{
        .host = host_.fs(),
        .clock = &clock_,
        .statfs = support::FixtureStatfs(),
        .shell = [](const std::string&,
                    std::chrono::seconds) { return collect::ProcessCollectors::ShellResult{}; },
        .cmd_out = [](std::string_view) { return std::string(); },
        .probes = {.check_addr = [](const std::string&) { return false; },
                   .pgrep_updater = [] { return std::string(); },
                   .self_pid = 1},
        .skip_groups = {"top"}};
    return CollectOnce(cfg_, options);
  }

  support::TempHost host_;
  // Stands above clock_, which is built from it. The pause callback raises this value to move the
  // time.
  std::atomic<int64_t> unix_now_{kStart};
  support::ScriptedClock clock_{unix_now_};
  std::atomic<int> paused_{0};
  core::GlobalConfig cfg_;
};

// Every sample of host.golden's memory, load, file-system, open-file and disk collectors shows
// as a JSON line stamped with the address, the tick second and its group's interval. (Its
// interface rates are over 10 s; -once's readings are a second apart.)
TEST_F(CollectOnceTest, GoldenSamplesAsJsonLines) {
  const std::vector<std::string> got = Lines(JsonLines(Collect()));
  EXPECT_EQ(paused_.load(), 1);

  // Maps a collector's name in host.golden to the interval set in SetUp. The file-system and
  // open-file collectors carry the transfer interval, 30. Collectors not listed here are skipped
  // below, the interface rates among them.
  const std::map<std::string, int64_t> frequency = {{"MemMetrics", 12},
                                                    {"LoadAvgMetrics", 13},
                                                    {"DfMetrics", 30},
                                                    {"OpenFileNum", 30},
                                                    {"IOStatsMetrics", 14}};
  std::ifstream golden(FixturePath("host.golden"));
  ASSERT_TRUE(golden.good());
  int checked = 0;
  for (std::string line; std::getline(golden, line);) {
    std::istringstream fields(line);
    std::string collector, metric, tags, value;
    // A golden line has four fields separated by white space; one with fewer, such as an empty
    // line, is passed over.
    if (!(fields >> collector >> metric >> tags >> value)) continue;
    auto f = frequency.find(collector);
    if (f == frequency.end()) continue;
    // The golden file writes "-" for no tags, because an empty field could not be read back with
    // >>. It is turned into an empty string again here.
    sample::MetricValue mv{.metric = metric,
                           .endpoint = "10.1.2.3",
                           .tags = tags == "-" ? "" : tags,
                           .value = std::strtod(value.c_str(), nullptr),
                           .timestamp = kStart + 1,
                           .metric_type = "gauge",
                           .frequency = f->second};
    std::string want;
    ASSERT_TRUE(sample::AppendMetricValueJson(want, mv));
    // Compares the finished line and not the parsed fields, so the number format and the key order
    // are checked too.
    EXPECT_NE(std::ranges::find(got, want), got.end()) << "missing: " << want;
    ++checked;
  }
  // Keeps the test from passing without checking anything, for instance if the collector names in
  // the golden file changed and every line was skipped.
  EXPECT_GT(checked, 40);
}

TEST_F(CollectOnceTest, WholeOutputMatchesOnceGolden) {
  const std::string got = JsonLines(Collect());
  // Runs before the update branch, so output with a line that does not parse ends the test before
  // it can become the new golden file.
  for (const std::string& line : Lines(got)) {
    auto back = sample::ParseMetricValueJson(line);
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(back->endpoint, "10.1.2.3") << line;
    EXPECT_EQ(back->timestamp, kStart + 1) << line;
  }
  const std::string path = FixturePath("once.golden");
  const char* update = std::getenv("TELVAR3_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::trunc) << got;
    GTEST_SKIP() << "rewrote " << path << "; check its numbers before committing it";
  }
  auto want = core::ToString(path);
  ASSERT_TRUE(want.has_value()) << path << " is missing; create it with TELVAR3_UPDATE_GOLDEN=1";
  EXPECT_EQ(got, *want);
}

TEST_F(CollectOnceTest, NothingWhenTransferIsDisabled) {
  cfg_.transfer.enabled = false;
  EXPECT_TRUE(Collect().empty());
  // The result is not just thrown away at the end: with the transfer disabled the code does not
  // even wait between two readings.
  EXPECT_EQ(paused_.load(), 0);
}

TEST(JsonLines, OneObjectPerLineAndNoLineForAValueWithoutJsonForm) {
  const sample::MetricValue a{.metric = "m.a",
                              .endpoint = "10.0.0.1",
                              .value = 1.5,
                              .timestamp = 7,
                              .metric_type = "gauge",
                              .frequency = 60};
  // A copy that differs only in its value. JSON has no NaN, so this sample must vanish without a
  // blank line while its neighbours on both sides stay.
  sample::MetricValue nan = a;
  nan.value = std::numeric_limits<double>::quiet_NaN();
  sample::MetricValue b = a;
  b.metric = "m.b";
  b.tags = "k=<v>";
  support::LogCapture::Get();
  const std::string got = JsonLines(std::vector{a, nan, b});
  EXPECT_EQ(got,
            "{\"Metric\":\"m.a\",\"Endpoint\":\"10.0.0.1\",\"Value\":1.5,\"Timestamp\":7,"
            "\"MetricType\":\"gauge\",\"Frequency\":60}\n"
            "{\"Metric\":\"m.b\",\"Endpoint\":\"10.0.0.1\",\"Tags\":\"k=\\u003cv\\u003e\","
            "\"Value\":1.5,\"Timestamp\":7,\"MetricType\":\"gauge\",\"Frequency\":60}\n");
}

}  // namespace
}  // namespace agent
