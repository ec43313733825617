#include "control/plugin_runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "control/md5.h"
#include "control/plugin_output.h"
#include "plugin_test_util.h"
#include "support/poll.h"
#include "support/process.h"

namespace control {
namespace {

using support::FakeClock;

// Prints its output, and leaves a mark so a test can tell whether it ran.
std::string Script(const std::string& output, int exit_status = 0) {
  // The quoted 'OUT' stops the shell from expanding anything in the output, so it is printed as
  // given. The touch comes first, so the mark appears even when the exit status is not 0.
  return "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\ncat <<'OUT'\n" + output + "\nOUT\nexit " +
         std::to_string(exit_status) + "\n";
}

TEST(Md5Test, KnownSumsOfBytesAndFiles) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  const support::TempDir dir("md5");
  // Larger than one read buffer, so the sum spans several reads.
  const std::string big(200'000, 'x');
  WriteFile(dir / "f", big);
  EXPECT_EQ(FileMd5Hex((dir / "f").string()), Md5Hex(big));
  EXPECT_FALSE(FileMd5Hex((dir / "missing").string()).has_value());
}

TEST(ScriptPathTest, JoinsWithOneSlash) {
  EXPECT_EQ(ScriptPath("/opt/plugins/", "a.sh"), "/opt/plugins/a.sh");
  // Plain concatenation would give /opt/pluginsa.sh, a file outside the directory.
  EXPECT_EQ(ScriptPath("/opt/plugins", "a.sh"), "/opt/plugins/a.sh");
}

TEST(DecodeOutputTest, NestingIsBounded) {
  // Depth 3 gives [{"x":{"x":1}}]: one array and two objects. The key "x" is no sample field, so
  // the value under it must be skipped without an error, yet its nesting still counts.
  auto nested = [](int depth) {
    // The array is one level, each object one more.
    std::string s = "[";
    for (int i = 1; i < depth; ++i) s += "{\"x\":";
    s += "1";
    for (int i = 1; i < depth; ++i) s += "}";
    return s + "]";
  };
  EXPECT_FALSE(DecodeNumericOutput(nested(kMaxOutputDepth)).error);
  // One level past the limit, paired with the exact limit above, so an off-by-one in either
  // direction shows.
  auto deep = DecodeNumericOutput(nested(kMaxOutputDepth + 1));
  ASSERT_TRUE(deep.error);
  EXPECT_NE(deep.error->find("nested deeper"), std::string::npos);
  // Brackets inside strings do not count.
  EXPECT_FALSE(DecodeNumericOutput("[{\"Tags\":\"" + std::string(500, '[') + "\"}]").error);
  // Far deeper than any stack could take is refused, not parsed.
  EXPECT_TRUE(DecodeStringOutput(std::string(1'000'000, '[')).error);
}

// Keys match in any case and null elements are dropped, but one wrongly typed field rejects the
// whole output. "null" and "[]" are valid with no samples, whereas empty output is an error.
TEST(DecodeOutputTest, TypesAndCases) {
  struct Case {
    const char* output;
    bool ok;
    size_t samples;
  };
  const Case cases[] = {
      {"null", true, 0},
      {"[]", true, 0},
      {"[null, {\"vAlUe\": 2.5, \"TAGS\": \"a=b\"}, null]", true, 1},
      {"[{\"Value\": \"1\"}]", false, 0},
      {"[{\"Timestamp\": 1.5}]", false, 0},
      {"[{\"Tags\": 3}]", false, 0},
      {"[1]", false, 0},
      {"{\"Value\": 1}", false, 0},
      {"not json", false, 0},
      {"", false, 0},
      {"[{\"Value\": 1}] trailing", false, 0},
  };
  for (const Case& c : cases) {
    auto d = DecodeNumericOutput(c.output);
    EXPECT_EQ(!d.error.has_value(), c.ok) << c.output;
    EXPECT_EQ(d.samples.size(), c.samples) << c.output;
  }
  auto text = DecodeStringOutput("[{\"value\": \"up\", \"tags\": \"k=v\"}]");
  ASSERT_FALSE(text.error);
  ASSERT_EQ(text.samples.size(), 1u);
  EXPECT_EQ(text.samples[0].value, "up");
  EXPECT_EQ(text.samples[0].tags, "k=v");
  // The two decoders are strict in opposite ways: a number is an error here, just as a quoted "1"
  // is for the numeric one.
  EXPECT_TRUE(DecodeStringOutput("[{\"Value\": 1}]").error);
}

// What an output counts and why it is refused: null elements are no entries, any other element
// is one even when a later one fails, and output that is no JSON counts none.
TEST(DecodeOutputTest, EntriesAndReasons) {
  struct Case {
    std::string output;
    size_t entries;
    std::string error;  // empty: decoded
  };
  const Case cases[] = {
      {"[null, {\"Value\": 1}, null, {}]", 2, ""},
      {"[{\"Value\": 1}, 7, {}]", 3,
       "json: cannot unmarshal number into field MetricValue of type object"},
      {"[{\"Tags\": 3}, {}, {}]", 3,
       "json: cannot unmarshal number into field MetricValue.Tags of type string"},
      {"[{}, {}", 0, "json: unexpected end of JSON input"},
      {"{\"Value\": 1}", 0, "json: cannot unmarshal object into field []MetricValue of type array"},
  };
  for (const Case& c : cases) {
    auto d = DecodeNumericOutput(c.output);
    EXPECT_EQ(d.entries, c.entries) << c.output;
    EXPECT_EQ(d.error.value_or(""), c.error) << c.output;
    if (d.error) {
      EXPECT_TRUE(d.samples.empty()) << c.output;
    }
  }
}

// A JSON list of n copies of element.
std::string ListOf(size_t n, const std::string& element) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + element;
  return out + "]";
}

TEST(DecodeOutputTest, SamplesAreBoundedAtTheCap) {
  auto at_cap = DecodeNumericOutput(ListOf(kMaxOutputSamples, R"({"Value":1})"));
  EXPECT_FALSE(at_cap.error);
  EXPECT_EQ(at_cap.samples.size(), kMaxOutputSamples);
  auto text_at_cap = DecodeStringOutput(ListOf(kMaxOutputSamples, R"({"Value":"up"})"));
  EXPECT_FALSE(text_at_cap.error);
  EXPECT_EQ(text_at_cap.samples.size(), kMaxOutputSamples);

  auto over = DecodeNumericOutput(ListOf(kMaxOutputSamples + 1, R"({"Value":1})"));
  ASSERT_TRUE(over.error);
  EXPECT_EQ(*over.error, "output holds more than 100000 samples");
  EXPECT_TRUE(over.samples.empty());
  EXPECT_EQ(over.entries, kMaxOutputSamples + 1);
}

// The runner keeps 4 MiB of output; the most hostile shape of it, empty objects, used to build a
// document of about 70 times its size. Decoded one element at a time it stays a few times it.
TEST(DecodeOutputTest, HostileOutputAtTheLimitStaysSmall) {
  const size_t n = (kMaxPluginOutputBytes - 2) / 3;
  const std::string output = ListOf(n, "{}");
  ASSERT_LE(output.size(), kMaxPluginOutputBytes);
  const int64_t output_kib = static_cast<int64_t>(output.size() / 1024);
  const int64_t before = support::SelfResidentKiB().kib;
  support::RestartSelfPeakResident();
  auto d = DecodeNumericOutput(output);
  const int64_t added = support::SelfResidentKiB().peak_kib - before;
  EXPECT_EQ(d.error.value_or(""), "output holds more than 100000 samples");
  EXPECT_EQ(d.entries, n);
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "resident memory is the sanitizer's under ASan";
#endif
  EXPECT_LT(added, 8 * output_kib) << "output " << output_kib << " KiB";
}

using PluginRunTest = PluginFixture;

// Under ASan freed memory waits in the sanitizer's quarantine, so resident growth is its own.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kResidentIsOurs = false;
#else
constexpr bool kResidentIsOurs = true;
#endif

TEST_F(PluginRunTest, NamesAndSumsOfDifferentCountDoNotRun) {
  // Both files are in place and the script's sum is right, so only the mismatch of two names with
  // one sum can stop the run.
  const std::string sum = Installed("a.sh", Script("[]"));
  Installed("a.conf", "x=1\n");
  const auto item = Item("a.sh,a.conf", sum);
  runner_.PluginRun(item);
  EXPECT_FALSE(fs::exists(plugin_dir_ / "ran"));
  // Failures are counted under the item's full name string, commas included, not per file.
  EXPECT_EQ(Failures("a.sh,a.conf"), 1);
  EXPECT_TRUE(Sent().empty());
  EXPECT_NE(Log().find("[plugins][PluginRun] number of scripts is not equal number of md5sum"),
            std::string::npos);
  // The latency of a failed run is recorded too.
  EXPECT_TRUE(stats_.GetCurrentLatencyMap().contains("a.sh,a.conf"));
}

TEST_F(PluginRunTest, NamesThatLeaveThePluginDirectoryAreRefused) {
  // A valid script is on offer, so a refusal has to come from the name and not from a failed
  // download.
  const std::string sum = Offered("x", Script("[]"));
  // "ok.sh,../x" shows that one bad name refuses the whole item, and "a..b" that two dots are
  // refused even without a slash.
  const std::string names[] = {"../x", "/abs", "a/b", "", "ok.sh,../x", "a..b"};
  for (const std::string& name : names) {
    // Gives as many sums as names. Otherwise the count check would reject the item and the name
    // check would go untested.
    const std::string sums = name.find(',') != std::string::npos ? sum + "," + sum : sum;
    runner_.PluginRun(Item(name, sums));
    EXPECT_EQ(Failures(name), 1) << name;
    EXPECT_NE(Log().find("[plugins][PluginRun] check script "), std::string::npos) << name;
  }
  // No request at all: names are checked before anything is fetched.
  EXPECT_TRUE(files_.Requests().empty());
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_FALSE(fs::exists(root_ / "ran"));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PluginRunTest, MissingOrStaleScriptsAreFetchedAndRunInTheSameRun) {
  struct Case {
    const char* name;
    bool stale;      // an older version is on disk
    bool companion;  // a second file comes with the script
  };
  for (const Case& c : {Case{"missing", false, false}, Case{"stale", true, false},
                        Case{"companion", false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(plugin_dir_);
    sender_.ClearRecord();
    if (c.stale) Installed("check.sh", Script("[{\"Value\": 99}]"));
    const std::string body =
        c.companion ? Script("[{\"Value\": 1}]").insert(10, ". \"$(dirname \"$0\")/lib.conf\"\n")
                    : Script("[{\"Value\": 1}]");
    std::string names = "check.sh";
    std::string sums = Offered("check.sh", body);
    if (c.companion) {
      names += ",lib.conf";
      sums += "," + Offered("lib.conf", "LEVEL=1\n");
    }

    runner_.PluginRun(Item(names, sums));

    EXPECT_EQ(Failures(names), 0);
    EXPECT_TRUE(fs::exists(plugin_dir_ / "ran"));
    EXPECT_EQ(support::ReadWhole(plugin_dir_ / "check.sh"), body);
    EXPECT_EQ(fs::status(plugin_dir_ / "check.sh").permissions(), fs::perms(0755));
    if (c.companion) {
      EXPECT_EQ(support::ReadWhole(plugin_dir_ / "lib.conf"), "LEVEL=1\n");
    }
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value(), 1);  // the new script's output, not the stale one's
    // Only the script and companion remain: no temporary file is left behind.
    EXPECT_EQ(support::DirNames(plugin_dir_).size(), c.companion ? 3u : 2u);
  }
}

TEST_F(PluginRunTest, DownloadThatDoesNotMatchItsSumIsNeverRun) {
  struct Case {
    const char* name;
    bool stale;
    int status;  // 0: answer tampered bytes
  };
  for (const Case& c : {Case{"tampered, missing", false, 0}, Case{"tampered, stale", true, 0},
                        Case{"not found", false, 404}, Case{"server error", true, 500}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(plugin_dir_);
    // Created again, because the cases without a stale script list this directory at the end and
    // expect it to be empty.
    fs::create_directories(plugin_dir_);
    const std::string stale = Script("[{\"Value\": 99}]");
    if (c.stale) Installed("check.sh", stale);
    const std::string good = Script("[]");
    const std::string sum = Offered("check.sh", good);
    if (c.status == 0) {
      // Replaces the offered bytes while the item keeps the sum of the good script. The
      // replacement would leave the mark, so its absence shows it never ran.
      files_.SetBody("/check.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\necho '[]'\n");
    } else {
      files_.SetStatus("/check.sh", c.status);
    }
    // The cases share one script name and its count keeps growing, so each compares with the value
    // before its own run.
    const int64_t failures_before = Failures("check.sh");
    const size_t mark = support::LogCapture::Get().Mark();

    runner_.PluginRun(Item("check.sh", sum));

    EXPECT_EQ(Failures("check.sh"), failures_before + 1);
    EXPECT_FALSE(fs::exists(plugin_dir_ / "ran"));
    // Not even the time-out sample goes out when the script could not be started.
    EXPECT_TRUE(Sent().empty());
    // The script on disk is untouched and nothing else is left in the directory.
    if (c.stale) {
      // The old script is neither run nor replaced: a failed download must leave the file as it
      // was.
      EXPECT_EQ(support::ReadWhole(plugin_dir_ / "check.sh"), stale);
      EXPECT_EQ(support::DirNames(plugin_dir_), std::vector<std::string>{"check.sh"});
    } else {
      EXPECT_TRUE(support::DirNames(plugin_dir_).empty());
    }
    const std::string log = support::LogCapture::Get().Since(mark);
    if (c.status == 0) {
      EXPECT_NE(log.find("md5sum mismatch, expected:" + sum + ", got:"), std::string::npos);
    } else {
      EXPECT_NE(log.find("download script failed, StatusCode:" + std::to_string(c.status)),
                std::string::npos);
    }
  }
}

TEST_F(PluginRunTest, DirectoryWithoutTrailingSlashHoldsTheScripts) {
  SetConfig("", "");
  const std::string sum = Offered("check.sh", Script("[]"));
  runner_.PluginRun(Item("check.sh", sum));
  EXPECT_EQ(Failures("check.sh"), 0);
  EXPECT_TRUE(fs::exists(plugin_dir_ / "check.sh"));
  EXPECT_FALSE(fs::exists(root_ / "pluginscheck.sh"));
}

TEST_F(PluginRunTest, TimeOutOfZeroOrLessIsThirtySeconds) {
  for (int64_t timeout : {0, -1}) {
    // Taken anew on each pass, so the log line of the first pass can't satisfy the check of the
    // second.
    const size_t mark = support::LogCapture::Get().Mark();
    auto item = Item("t.sh", Installed("t.sh", Script("[]")));
    item.set_scripttimeout(timeout);
    runner_.PluginRun(item);
    EXPECT_NE(support::LogCapture::Get().Since(mark).find(
                  "[plugins][PluginRun] start exec plugin:" + (plugin_dir_ / "t.sh").string() +
                  ",jobid:0,timeout:30"),
              std::string::npos)
        << timeout;
  }
}

TEST_F(PluginRunTest, TimeOutIsCappedSoItsDeadlineStaysAhead) {
  constexpr int64_t kCap = core::kMaxWait.count();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t timeout;
    int64_t used;
  };
  const Case cases[] = {
      {0, 30},
      {-1, 30},
      {std::numeric_limits<int64_t>::min(), 30},
      {1, 1},
      {5, 5},
      {kCap, kCap},
      {kCap + 1, kCap},
      {kMax / 1'000'000'000 + 1, kCap},  // overflows in nanoseconds
      {kMax / 1000 + 1, kCap},           // overflows in milliseconds
      {int64_t{1} << 62, kCap},
      {kMax, kCap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    EXPECT_EQ(ScriptTimeoutSeconds(c.timeout), c.used);
  }
  // Such a time-out lets the script finish instead of killing it at once.
  int n = 0;
  for (int64_t timeout : {int64_t{1} << 62, kMax}) {
    SCOPED_TRACE(timeout);
    sender_.ClearRecord();
    const std::string name = "cap" + std::to_string(n++) + ".sh";
    auto item = Item(name, Installed(name, Script("[]")));
    item.set_scripttimeout(timeout);
    const size_t mark = support::LogCapture::Get().Mark();
    runner_.PluginRun(item);
    EXPECT_EQ(Failures(name), 0);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value(), 1);
    EXPECT_NE(support::LogCapture::Get().Since(mark).find(",timeout:" + std::to_string(kCap)),
              std::string::npos);
  }
}

bool ProcessGone(pid_t pid) {
  // A killed grandchild may linger as a zombie where nothing reaps orphans.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // With no stat file to read, the process no longer exists.
  if (!std::getline(stat, line)) return true;
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // spaces or parentheses, so the search is for the last one. In "812 (sleep) Z 1" that is index
  // 10, and the state is at index 12.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(PluginRunTest, ScriptPastItsTimeOutIsKilledWithItsGroup) {
  const std::string body =
      "#!/bin/sh\nsleep 30 &\necho $! > \"$(dirname \"$0\")/grandchild\"\nwait\necho '[]'\n";
  auto item = Item("slow.sh", Installed("slow.sh", body));
  item.set_scripttimeout(1);

  runner_.PluginRun(item);

  EXPECT_EQ(Failures("slow.sh"), 1);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(sent[0].value(), 0);
  EXPECT_EQ(sent[0].tags(), "plugin=plugin.check");
  EXPECT_EQ(sent[0].endpoint(), kIp);
  EXPECT_EQ(sent[0].timestamp(), FakeClock::kWallStart);
  EXPECT_EQ(sent[0].frequency(), 30);
  const pid_t grandchild = std::stoi(support::ReadWhole(plugin_dir_ / "grandchild"));
  EXPECT_TRUE(support::PollUntil([&] { return ProcessGone(grandchild); }));
  EXPECT_NE(Log().find("[plugins][PluginRun] exec plugin:" + (plugin_dir_ / "slow.sh").string() +
                       " timeout, killed,jobid:"),
            std::string::npos);
  EXPECT_TRUE(sender_.GraySamples().empty());
}

TEST_F(PluginRunTest, NumericOutputIsStampedAndShippedWithTheTimeOutSample) {
  SetConfig("/gray");
  clock_.SetWall(1'800'000'000);
  const std::string out =
      "[{\"metric\": \"ignored\", \"TAGS\": \"disk=sda\", \"Value\": 1.5, \"MetricType\": "
      "\"counter\", \"Timestamp\": 5, \"Frequency\": 9},\n {\"tags\": \"disk=sdb\", \"value\": 2}]";
  runner_.PluginRun(Item("check.sh", Installed("check.sh", Script(out))));

  EXPECT_EQ(Failures("check.sh"), 0);
  EXPECT_EQ(stats_.PluginProcessNum(), 2);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sender_.Updates().size(), 1u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.endpoint(), kIp);
    EXPECT_EQ(s.timestamp(), 1'800'000'000);
    EXPECT_EQ(s.frequency(), 30);
  }
  EXPECT_EQ(sent[0].metric(), "plugin.check");
  EXPECT_EQ(sent[0].tags(), "disk=sda");
  EXPECT_EQ(sent[0].value(), 1.5);
  EXPECT_EQ(sent[0].metrictype(), "counter");
  EXPECT_EQ(sent[1].metric(), "plugin.check");
  EXPECT_EQ(sent[1].tags(), "disk=sdb");
  EXPECT_EQ(sent[1].value(), 2);
  EXPECT_EQ(sent[2].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(sent[2].tags(), "plugin=plugin.check");
  EXPECT_EQ(sent[2].value(), 1);
  EXPECT_EQ(sent[2].metrictype(), "");
  // The same list goes to the gray service.
  EXPECT_EQ(sender_.GraySamples().size(), 3u);
}

TEST_F(PluginRunTest, OutputOutcomes) {
  struct Case {
    const char* name;
    std::string output;
    int exit_status;
    int64_t report_type;
    int64_t failures;
    size_t sent;  // numeric samples
    size_t sent_text;
  };
  const Case cases[] = {
      {"empty array", "[]", 0, 0, 0, 1, 0},
      {"null", "null", 0, 0, 0, 1, 0},
      {"null element skipped", "[null, {\"Value\": 3}]", 0, 0, 0, 2, 0},
      {"not json", "<<not json>>", 0, 0, 1, 0, 0},
      {"string value", "[{\"Value\": \"3\"}]", 0, 0, 1, 0, 0},
      {"too deep", std::string(100, '[') + std::string(100, ']'), 0, 0, 1, 0, 0},
      {"exit status 1", "[{\"Value\": 3}]", 1, 0, 1, 0, 0},
      {"type 2 sends nothing", "[{\"Value\": 3}]", 0, 2, 0, 0, 0},
      {"type 1 text", "[{\"Value\": \"up\", \"Tags\": \"svc=a\"}]", 0, 1, 0, 0, 1},
      {"type 1 undecodable is not a failure", "[{\"Value\": 3}]", 0, 1, 0, 0, 0},
      {"illegal type", "[]", 0, 7, 0, 0, 0},
  };
  int n = 0;
  std::vector<telvar3::TransferStringRequest> text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.ClearRecord();
    fs::remove(plugin_dir_ / "ran");
    const std::string name = "case" + std::to_string(n++) + ".sh";
    const size_t mark = support::LogCapture::Get().Mark();
    runner_.PluginRun(Item(name, Installed(name, Script(c.output, c.exit_status)), c.report_type));
    EXPECT_TRUE(fs::exists(plugin_dir_ / "ran"));
    EXPECT_EQ(Failures(name), c.failures);
    EXPECT_EQ(Sent().size(), c.sent);
    EXPECT_EQ(sender_.StringSamples().size(), c.sent_text);
    if (c.sent_text > 0) text = sender_.StringUpdates();
    if (c.failures == 1 && c.exit_status == 0) {
      // The whole output is logged with the decode failure.
      const std::string log = support::LogCapture::Get().Since(mark);
      EXPECT_NE(log.find("[plugins][PluginRun] decode plugin:"), std::string::npos);
      EXPECT_NE(log.find(c.output), std::string::npos);
    }
  }
  ASSERT_EQ(text.size(), 1u);
  ASSERT_EQ(text[0].metricvalues_size(), 1);
  EXPECT_EQ(text[0].metricvalues(0).metric(), "plugin.check");
  EXPECT_EQ(text[0].metricvalues(0).endpoint(), kIp);
  EXPECT_EQ(text[0].metricvalues(0).value(), "up");
  EXPECT_EQ(text[0].metricvalues(0).tags(), "svc=a");
  EXPECT_EQ(text[0].metricvalues(0).timestamp(), FakeClock::kWallStart);
}

// n bytes of the letter c on standard output, or on standard error when to is ">&2".
std::string Flood(size_t n, char c, const std::string& to = "") {
  return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' " + c + " " + to + "\n";
}

TEST_F(PluginRunTest, OutputPastItsLimitIsAFailureAndNotKept) {
  struct Case {
    const char* name;
    size_t out;
    size_t err;
  };
  const Case cases[] = {
      {"stdout", 20'000'000, 0},
      {"stderr", 20, 20'000'000},
      {"both", 20'000'000, 20'000'000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.ClearRecord();
    const std::string name = "flood" + std::to_string(n++) + ".sh";
    const std::string body = "#!/bin/sh\n" + Flood(c.out, '[') + Flood(c.err, 'e', ">&2");
    const size_t mark = support::LogCapture::Get().Mark();
    const int64_t rss_before = support::RssKiB(::getpid());
    runner_.PluginRun(Item(name, Installed(name, body)));
    const int64_t rss_grown = support::RssKiB(::getpid()) - rss_before;
    const std::string log = support::LogCapture::Get().Since(mark);

    EXPECT_EQ(Failures(name), 1);
    EXPECT_TRUE(Sent().empty());
    EXPECT_NE(log.find("[plugins][PluginRun] exec plugin:" + (plugin_dir_ / name).string() +
                       " output too large, stdout:" + std::to_string(c.out) +
                       " bytes, stderr:" + std::to_string(c.err) +
                       " bytes, limit:" + std::to_string(kMaxPluginOutputBytes) + " bytes,jobid:"),
              std::string::npos);
    EXPECT_LT(log.size(), size_t{64} << 10);
    // Two kept buffers of kMaxPluginOutputBytes at most, with room for their growth.
    if (kResidentIsOurs) {
      EXPECT_LT(rss_grown, 24 << 10) << "KiB";
    }
  }
}

TEST_F(PluginRunTest, EndlessOutputEndsAtItsTimeOutWithMemoryBounded) {
  auto item = Item("yes.sh", Installed("yes.sh", "#!/bin/sh\nexec yes\n"));
  item.set_scripttimeout(1);
  const int64_t rss_before = support::RssKiB(::getpid());
  runner_.PluginRun(item);
  const int64_t rss_grown = support::RssKiB(::getpid()) - rss_before;
  EXPECT_EQ(Failures("yes.sh"), 1);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(sent[0].value(), 0);
  if (kResidentIsOurs) {
    EXPECT_LT(rss_grown, 24 << 10) << "KiB";
  }
}

TEST_F(PluginRunTest, LongOutputIsLoggedAsItsStartAndLength) {
  struct Case {
    const char* name;
    std::string body;
    int64_t failures;
    char letter;  // the flooded letter: its first KiB is logged, no more
    std::string logged;
  };
  const Case cases[] = {
      {"stderr of a good run", "#!/bin/sh\necho '[]'\n" + Flood(3000, 'e', ">&2"), 0, 'e',
       "stderr, error:" + std::string(1024, 'e') + "... (3000 bytes),jobid:"},
      {"undecodable output", "#!/bin/sh\n" + Flood(5000, 'x'), 1, 'x',
       "output:\n" + std::string(1024, 'x') + "... (5000 bytes)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "long" + std::to_string(n++) + ".sh";
    const size_t mark = support::LogCapture::Get().Mark();
    runner_.PluginRun(Item(name, Installed(name, c.body)));
    const std::string log = support::LogCapture::Get().Since(mark);
    EXPECT_EQ(Failures(name), c.failures);
    EXPECT_NE(log.find(c.logged), std::string::npos);
    EXPECT_EQ(log.find(std::string(1025, c.letter)), std::string::npos);
  }
}

}  // namespace
}  // namespace control
