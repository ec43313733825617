#include "control/kernel_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/klog_conf.h"
#include "core/file.h"
#include "host/kmsg.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"
#include "support/poll.h"

namespace control {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// ---- parsing ----

struct ParseCase {
  const char* line;
  std::optional<std::string> message;  // nothing: not a kernel line
};

// Each row pairs a raw line with the message expected from it. A malformed line or one from
// another facility gives no value at all, while a kernel line holding nothing but a stamp gives an
// empty message, so the two outcomes have to stay distinct.
TEST(ParseKernelLineTest, Table) {
  const std::vector<ParseCase> cases = {
      // One space before a two-digit day, with and without the uptime stamp.
      {"Dec 15 18:45:20 web1 kernel: [1234.567890] Out of memory: Killed process 42",
       "Out of memory: Killed process 42"},
      {"Dec 15 18:45:20 web1 kernel: Out of memory: Killed process 42",
       "Out of memory: Killed process 42"},
      // Two spaces before a one-digit day: every field moves by one.
      {"Dec  5 08:05:09 web1 kernel: [12.5] eth0: link down", "eth0: link down"},
      {"Dec  5 08:05:09 web1 kernel: eth0: link down", "eth0: link down"},
      // Spaces inside the message are kept as they are.
      {"Jan 1 00:00:00 h kernel: a  b", "a  b"},
      {"dec 31 23:59:59 h kernel: x", "x"},
      {"FEB 29 12:00:00 h kernel: x", "x"},
      // A stamp padded with spaces is not a stamp field: it stays in the message.
      {"Dec 15 18:45:20 h kernel: [    1.234567] usb 1-1", "[    1.234567] usb 1-1"},
      {"Dec 15 18:45:20 h kernel: [1.5]", ""},
      // Another facility.
      {"Dec 15 18:45:20 web1 sshd[812]: Accepted publickey for root", std::nullopt},
      {"Dec 15 18:45:20 web1 kernelx: x", std::nullopt},
      // Bad month, day or time.
      {"Foo 15 18:45:20 h kernel: x", std::nullopt},
      {"Feb 30 18:45:20 h kernel: x", std::nullopt},
      {"Apr 31 18:45:20 h kernel: x", std::nullopt},
      {"Dec 0 18:45:20 h kernel: x", std::nullopt},
      {"Dec 123 18:45:20 h kernel: x", std::nullopt},
      {"Dec 15 24:00:00 h kernel: x", std::nullopt},
      {"Dec 15 18:60:00 h kernel: x", std::nullopt},
      {"Dec 15 8:45:20 h kernel: x", std::nullopt},
      {"Dec 15 18:45:20.5 h kernel: x", std::nullopt},
      // Too few fields.
      {"Dec 15 18:45:20 h kernel:", std::nullopt},
      {"Dec  5 08:05:09 h kernel:", std::nullopt},
      {"", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    const std::optional<KernelRecord> got = ParseKernelLine(c.line);
    // Tests whether an expectation is set, not whether it is empty: the "[1.5]" row wants "" and
    // must go on to the comparison below.
    if (!c.message) {
      EXPECT_FALSE(got.has_value()) << c.line;
      continue;
    }
    // ASSERT rather than EXPECT, because going through got-> on an empty optional is undefined
    // behaviour.
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(got->facility, "kernel");
    EXPECT_EQ(got->message, *c.message) << c.line;
  }
}

// ---- helpers ----

std::string KernelLine(int n) {
  // Without a line feed, since this is the form HandleLine takes and the record file holds. The
  // text contains "disk error", so it hits the fixture's default rule, and n makes lines distinct
  // so that a recorded one can be found again.
  return "Dec 15 18:45:20 web1 kernel: [1234.5] disk error " + std::to_string(n);
}

// Both ends are included and each line ends in a line feed: KernelLines(1, 5) is five lines. With
// from greater than to the result is empty.
std::string KernelLines(int from, int to) {
  std::string out;
  for (int n = from; n <= to; ++n) out += KernelLine(n) + "\n";
  return out;
}

// Rules from (name, short name) pairs.
std::shared_ptr<const KlogRuleList> Rules(
    std::initializer_list<std::pair<std::string, std::string>> pairs) {
  // The pairs keep their order, which matters because the first matching rule takes the line and
  // samples come out in rule order.
  KlogRuleList rules;
  for (const auto& [name, short_name] : pairs) {
    rules.push_back(KlogRule{.name = name, .short_name = short_name});
  }
  return std::make_shared<const KlogRuleList>(std::move(rules));
}

// The placeholder keeps a record that can't be read apart from one that is empty.
std::string ReadRecord(const std::string& path) { return core::ToString(path).value_or("<none>"); }

int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  // Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
  // "aaa".
  for (size_t i = text.find(needle); i != std::string_view::npos; i = text.find(needle, i + 1)) ++n;
  return n;
}

// A watcher over a temporary host whose log directory is <root>/agent-log; lines are handed to
// it directly unless a test starts its thread.
class KernelLogTest : public ::testing::Test {
 protected:
  // The watcher writes its record here. Without the directory its open would fail, as the
  // unwritable-record test provokes on purpose.
  KernelLogTest() { host_.Mkdir("agent-log"); }

  std::string Messages() const { return host_.fs().Var("log/messages"); }
  std::string Record() const { return host_.root() + "/agent-log/kernel.record"; }
  void WriteMessages(const std::string& text) { host_.Write("var/log/messages", text); }
  void WriteRecord(const std::string& text) { host_.Write("agent-log/kernel.record", text); }

  std::unique_ptr<CollectKernelLog> MakeWatcher() {
    // The callbacks capture this and read the members when called, so the watcher must not outlive
    // the fixture. Tests keep it in a local variable, which is destroyed first.
    return std::make_unique<CollectKernelLog>(
        host_.fs(), host_.root() + "/agent-log", clock_, [this] { return rules_; },
        [this] { return inited_.load(); }, CollectKernelLog::Options{});
  }

  // Hands lines first..last of the log to the watcher as a follower that just opened it would.
  void Feed(CollectKernelLog& w, const std::string& text) {
    int64_t n = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      w.HandleLine({std::string(rest.substr(0, nl)), ++n});
      // Drops the line and its line feed. When the text ends without one, find gives npos, substr
      // has already taken the whole rest, and this empties the view so the loop ends.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }

  // The number of value-1 samples per rule tag, and the tags of value-0 samples.
  static std::vector<std::string> Summary(const std::vector<sample::MetricValue>& samples) {
    // Writes each sample as "tags=value", for instance "type=disk=1", and checks the metric name
    // and type on the way. A value other than 0 or 1 shows as "?", so it can't pass for either.
    std::vector<std::string> out;
    for (const auto& s : samples) {
      EXPECT_EQ(s.metric, "sys.host.kernel.log");
      EXPECT_EQ(s.metric_type, "gauge");
      out.push_back(s.tags + "=" + (s.value == 1 ? "1" : s.value == 0 ? "0" : "?"));
    }
    return out;
  }

  support::TempHost host_;
  support::FakeClock clock_;
  // Tests that need other rules assign this before making the watcher, since a plain shared_ptr
  // must not be replaced while another thread reads it.
  std::shared_ptr<const KlogRuleList> rules_ = Rules({{"disk error", "disk"}});
  // Atomic because the watcher thread polls it through the callback while the test body sets it.
  std::atomic<bool> inited_{true};
};

// ---- position ----

struct PositionCase {
  const char* name;
  std::optional<std::string> record;  // nothing: no record file
  std::string messages;
  // How many lines from the start of the log count as handled.
  int64_t want;
};

// The result is the line number of the first match, or the number of lines scanned if there is
// none. A log of one line is the exception: with a record that isn't in it the position is 0, so
// the line gets handled, but with no record file at all it is 1. In the over-long row the scan
// stops after "a" and "b", giving 2, and "c" is not counted.
TEST_F(KernelLogTest, PositionTable) {
  const std::string lines5 = KernelLines(1, 5);
  const std::vector<PositionCase> cases = {
      {"no record: everything there counts as handled", std::nullopt, lines5, 5},
      {"no record, one line", std::nullopt, KernelLines(1, 1), 1},
      {"recorded line found", KernelLine(3), lines5, 3},
      {"record with line feeds around it", "\n" + KernelLine(3) + "\n", lines5, 3},
      {"recorded line found twice: the first counts", KernelLine(2), lines5 + KernelLine(2) + "\n",
       2},
      {"recorded line not there", "gone", lines5, 5},
      {"recorded line not there, one line: it is handled", "gone", KernelLines(1, 1), 0},
      {"empty record matches an empty line", "", "a\n\nb\n", 2},
      {"no log", "gone", "", 0},
      // A line past the scan limit ends the scan there.
      {"line at the limit", "gone", "a\n" + std::string(kMaxScanLine, 'x') + "\nb\n", 3},
      {"over-long line", "gone", "a\nb\n" + std::string(kMaxScanLine + 1, 'x') + "\nc\n", 2},
  };
  for (const PositionCase& c : cases) {
    // Both files are removed before each row, so a row without a record or log really has none
    // instead of the previous row's.
    host_.Remove("agent-log/kernel.record");
    if (c.record) WriteRecord(*c.record);
    host_.Remove("var/log/messages");
    if (!c.messages.empty()) WriteMessages(c.messages);
    EXPECT_EQ(KernelLogPosition(Messages(), Record()), c.want) << c.name;
  }
}

TEST_F(KernelLogTest, FirstStartSkipsTheWholeLogAndHandlesWhatFollows) {
  const size_t mark = support::LogCapture::Get().Mark();
  WriteMessages(KernelLines(1, 1000));
  auto w = MakeWatcher();
  // The start position is 1000, so of the 1001 lines passed in only the last gives a sample and
  // reaches the record.
  Feed(*w, KernelLines(1, 1001));
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=disk=1"));
  EXPECT_EQ(ReadRecord(Record()), KernelLine(1001));
  EXPECT_TRUE(support::HasLogLine(
      support::LogCapture::Get().Since(mark), "INFO",
      "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
      "offset: 1000"));
}

TEST_F(KernelLogTest, RestartResumesAfterTheRecordedLine) {
  WriteMessages(KernelLines(1, 1000));
  WriteRecord(KernelLine(500));
  auto w = MakeWatcher();
  Feed(*w, KernelLines(1, 1000));
  EXPECT_EQ(w->KernelLog().size(), 500u);
  EXPECT_EQ(ReadRecord(Record()), KernelLine(1000));
}

TEST_F(KernelLogTest, RecordOccurringTwiceResumesAfterTheFirst) {
  const std::string log = KernelLines(1, 10) + KernelLine(5) + "\n" + KernelLines(12, 20);
  WriteMessages(log);
  WriteRecord(KernelLine(5));
  auto w = MakeWatcher();
  Feed(*w, log);
  EXPECT_EQ(w->KernelLog().size(), 15u);  // lines 6 to 20
}

// ---- record file ----

TEST_F(KernelLogTest, RecordIsRewrittenPerKernelLineOnlyAndNotWritableByOthers) {
  WriteMessages("x\n");
  WriteRecord("gone");
  // Set with chmod after writing, because the mode given when a file is created is cut down by the
  // umask.
  ASSERT_EQ(::chmod(Record().c_str(), 0777), 0);  // as an older agent left it
  auto w = MakeWatcher();
  w->HandleLine({"x", 1});  // the one line of the log: position 0

  // No rule matches this line, yet the record moves on: it follows kernel lines, not hits.
  w->HandleLine({"Dec 15 18:45:20 web1 kernel: nothing to see", 2});
  EXPECT_EQ(ReadRecord(Record()), "Dec 15 18:45:20 web1 kernel: nothing to see");
  struct stat st {};
  ASSERT_EQ(::stat(Record().c_str(), &st), 0);
  // 022 is the write permission of group and others, so the watcher must have narrowed the 0777
  // set above.
  EXPECT_EQ(st.st_mode & 022, 0u);

  w->HandleLine({"Dec 15 18:45:21 web1 sshd[812]: Accepted publickey for root", 3});
  w->HandleLine({"not a syslog line at all", 4});
  EXPECT_EQ(ReadRecord(Record()), "Dec 15 18:45:20 web1 kernel: nothing to see");

  w->HandleLine({"Dec 1 00:00:00 h kernel: x", 5});  // shorter: nothing of the last one stays
  EXPECT_EQ(ReadRecord(Record()), "Dec 1 00:00:00 h kernel: x");

  // The record vanishes while the watcher is in use. The next kernel line has to create it again,
  // with the write bits of others still off.
  host_.Remove("agent-log/kernel.record");
  w->HandleLine({KernelLine(6), 6});
  ASSERT_EQ(::stat(Record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
  EXPECT_EQ(ReadRecord(Record()), KernelLine(6));
}

TEST_F(KernelLogTest, UnwritableRecordIsLoggedAndTheWatcherGoesOn) {
  WriteMessages("x\n");
  auto w = std::make_unique<CollectKernelLog>(
      host_.fs(), host_.root() + "/no-such-dir", clock_, [this] { return rules_; },
      [] { return true; }, CollectKernelLog::Options{});
  const size_t mark = support::LogCapture::Get().Mark();
  w->HandleLine({"x", 1});
  w->HandleLine({KernelLine(2), 2});
  w->HandleLine({KernelLine(3), 3});
  EXPECT_EQ(w->KernelLog().size(), 2u);
  EXPECT_EQ(Count(support::LogCapture::Get().Since(mark),
                  "[sys][CollectKernelLog] Save log time failed,error: open "),
            2);
}

// ---- matching and collection ----

TEST_F(KernelLogTest, HitsBecomeOneSamplePerHitThenOneZero) {
  // The order is part of the test: "link down" stands before "o+m", so it wins the line that both
  // match.
  rules_ = Rules({{"link down", "link"}, {"disk error", "disk"}, {"o+m", "oom"}});
  WriteMessages("x\n");
  auto w = MakeWatcher();
  w->HandleLine({"x", 1});
  // Matches both "link down" and "o+m": only the first rule gets it.
  w->HandleLine({"Dec 15 18:45:20 h kernel: [1.5] eth0 link down, room", 2});
  w->HandleLine({KernelLine(3), 3});
  w->HandleLine({KernelLine(4), 4});
  w->HandleLine({KernelLine(5), 5});
  // Samples are grouped by rule, not by time, with one entry per hit. The rule without a hit
  // reports a single 0, so its series doesn't go silent.
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=link=1", "type=disk=1", "type=disk=1",
                                                   "type=disk=1", "type=oom=0"));
  // The first call drained the hits, so with no new lines the rules all fall back to 0.
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=link=0", "type=disk=0", "type=oom=0"));
}

TEST_F(KernelLogTest, NoRulesIsLoggedAndCollectsNothing) {
  rules_ = nullptr;
  WriteMessages("x\n");
  auto w = MakeWatcher();
  const size_t mark = support::LogCapture::Get().Mark();
  w->HandleLine({"x", 1});
  w->HandleLine({KernelLine(2), 2});
  EXPECT_TRUE(support::HasLogLine(support::LogCapture::Get().Since(mark), "ERROR",
                                  "[sys][errorKeywordMatch]klog conf pointer.items = nil!"));
  // Zero samples are made per rule, so without a list there is nothing to report, not even zeros.
  EXPECT_THAT(w->KernelLog(), IsEmpty());
}

// Compiled patterns are kept for as long as the same list comes in. Two matches against one list
// cost one compilation, and a different list brings the count to two.
TEST(KlogMatcherTest, CompilesOncePerRuleList) {
  KlogMatcher m;
  auto rules = Rules({{"a", "a"}});
  EXPECT_EQ(m.Match(rules, "xa"), "a");
  EXPECT_EQ(m.Match(rules, "xb"), std::nullopt);
  EXPECT_EQ(m.Compilations(), 1);
  EXPECT_EQ(m.Match(Rules({{"b", "b"}}), "xb"), "b");
  EXPECT_EQ(m.Compilations(), 2);
}

// A pattern may match anywhere in the message unless ^ or $ ties it down, which is why "^eth0"
// fails on "dev eth0 up" while "up$" succeeds.
TEST(KlogMatcherTest, PatternSyntax) {
  KlogMatcher m;
  const struct {
    const char* pattern;
    const char* message;
    bool match;
  } cases[] = {
      {R"(\d+\.\d+ MB)", "freed 12.5 MB", true},
      {"(?i)OUT OF MEMORY", "Out of memory: Killed", true},
      {"(?P<dev>sd[a-z]): I/O error", "blk_update_request: sda: I/O error", true},
      {"^eth0", "dev eth0 up", false},
      {"up$", "dev eth0 up", true},
      {"café", "caf\xC3\xA9 \xFF\xFE", true},  // invalid bytes elsewhere do not stop a match
  };
  for (const auto& c : cases) {
    // Each list is a temporary that may be freed after the call, so a matcher that remembered only
    // a list's address could take the next one for it and use old patterns.
    EXPECT_EQ(m.Match(Rules({{c.pattern, "x"}}), c.message).has_value(), c.match) << c.pattern;
  }
}

TEST(KlogMatcherTest, BrokenOrRunawayRulesDoNotMatchAndAreLoggedOnce) {
  KlogMatcher m;
  const size_t mark = support::LogCapture::Get().Mark();
  // The final "b" defeats the $ in "(a+)+$", so a backtracking engine would try the exponentially
  // many ways to split forty a's before failing.
  const std::string message = std::string(40, 'a') + "b";
  for (int i = 0; i < 3; ++i) {
    // A new list each time: recompiled, yet each broken rule is reported once.
    auto rules = Rules({{"(", "bad"}, {"(a+)+$", "runaway"}, {"b$", "ok"}});
    // Match returns the rule's name, which is the pattern, and not its short name "ok". Reaching
    // the third rule shows that the two broken ones before it don't end the search.
    EXPECT_EQ(m.Match(rules, message), "b$");
    EXPECT_EQ(m.Match(rules, message), "b$");
  }
  const std::string log = support::LogCapture::Get().Since(mark);
  EXPECT_EQ(Count(log, "[sys][errorKeywordMatch] compile rule [(] failed"), 1) << log;
  EXPECT_EQ(Count(log, "[sys][errorKeywordMatch] rule [(a+)+$] gave up"), 1) << log;
}

// ---- the watcher thread ----

// Waiting for the first rules costs no wake-up, and the watcher still starts at the look of
// the init_poll rhythm that would have found them.
TEST_F(KernelLogTest, WatcherWaitsForTheFirstRulesWithoutLooking) {
  KlogConfCache conf;
  std::atomic<int> waits{0};
  WriteMessages(KernelLines(1, 10));
  CollectKernelLog w(
      host_.fs(), host_.root() + "/agent-log", clock_, [this] { return rules_; },
      [&conf] { return conf.KlogConfInited(); }, CollectKernelLog::Options{},
      [&](std::stop_token stop) {
        ++waits;
        return conf.WaitKlogConfInited(stop);
      });
  const size_t mark = support::LogCapture::Get().Mark();
  const auto started = [&] {
    return support::LogCapture::Get().Since(mark).contains("Klog Config init finished");
  };
  w.Start();
  ASSERT_TRUE(support::PollUntil([&] { return waits.load() == 1; }));
  EXPECT_EQ(clock_.Waiting(), 0);  // no look is due while no rules came
  clock_.Advance(7s);
  EXPECT_EQ(clock_.Waiting(), 0);
  EXPECT_FALSE(started());

  conf.SetKlogConfInited(true);
  // Polling from 0 every 3 s would have seen the rules at 9 s.
  ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == 1; }));
  EXPECT_FALSE(started());
  clock_.Advance(1999ms);
  ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == 1; }));
  EXPECT_FALSE(started());
  clock_.Advance(1ms);
  EXPECT_TRUE(support::PollUntil(started));
  EXPECT_EQ(waits.load(), 1);
  w.Stop();
}

// The whole road on the fake clock: waiting for rules, skipping the log that was there, a new
// line, and a rotation with a line written to the old file just before it.
TEST_F(KernelLogTest, WatcherFollowsTheLogAcrossRotation) {
  // Set before Start, so the thread's first look finds the rules not ready.
  inited_ = false;
  WriteMessages(KernelLines(1, 1000));
  auto w = MakeWatcher();
  const size_t mark = support::LogCapture::Get().Mark();
  w->Start();
  // Waits until the watcher thread sleeps on the fake clock again. Advancing or checking before
  // that would race with its work. A failed ASSERT in here leaves only the lambda, not the test.
  const auto settle = [&] {
    ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == 1; }));
  };
  settle();
  clock_.Advance(3s);
  settle();
  EXPECT_FALSE(support::LogCapture::Get().Since(mark).contains("Klog Config init finished"));

  inited_ = true;
  clock_.Advance(3s);
  settle();
  EXPECT_TRUE(
      support::HasLogLine(support::LogCapture::Get().Since(mark), "INFO",
                          "[sys][CollectKernelLog] Klog Config init finished,start to collect!"));
  // The 1000 lines already in the log were skipped, so the rule reports 0.
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=disk=0"));

  // The stream is a temporary, destroyed at the end of the statement, so the line is in the file
  // before the clock moves.
  std::ofstream(Messages(), std::ios::app) << KernelLine(1001) << "\n";
  clock_.Advance(500ms);
  settle();
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=disk=1"));

  // The watcher has not woken since this line was added, so it can only get it by finishing the
  // old file before turning to the new one.
  std::ofstream(Messages(), std::ios::app) << KernelLine(1002) << "\n";
  std::filesystem::rename(Messages(), Messages() + ".1");
  WriteMessages(KernelLine(1) + "\n");  // a new log of one line: that line is handled
  clock_.Advance(500ms);
  settle();
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=disk=1", "type=disk=1"));
  EXPECT_EQ(ReadRecord(Record()), KernelLine(1));
  w->Stop();
}

// A log linked to /dev/zero is not read (the watcher goes back to sleep instead of reading
// zeros for ever); once a real log replaces the link, its keyword line is counted.
TEST_F(KernelLogTest, WatcherSkipsALogLinkedToDevZeroAndFollowsTheFileThatReplacesIt) {
  std::filesystem::create_directories(std::filesystem::path(Messages()).parent_path());
  std::filesystem::create_symlink("/dev/zero", Messages());
  WriteRecord("a line of an older log");
  auto w = MakeWatcher();
  w->Start();
  const auto settle = [&] {
    ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == 1; }));
  };
  settle();
  clock_.Advance(500ms);
  settle();
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=disk=0"));

  std::filesystem::remove(Messages());
  WriteMessages(KernelLine(1) + "\n");  // the record is not in it: its one line is handled
  clock_.Advance(500ms);
  settle();
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=disk=1"));
  w->Stop();
}

// A host that keeps its kernel log in the journal only has no messages file: the kernel's
// buffer is read instead (kernel records only, not those programs wrote), its place kept as the
// boot and sequence number, so that a restart resumes after it and a reboot counts its buffer
// afresh; once the file appears it is followed as before.
TEST_F(KernelLogTest, WithoutTheLogFileTheKernelBufferIsReadUntilTheFileAppears) {
  host_.Write("proc/sys/kernel/random/boot_id", "boot-a\n");
  const std::string kmsg = host_.Write("dev/kmsg", "6,1,100,-;disk error before the start\n");
  const std::string kept = host_.root() + "/agent-log/kernel.kmsg.record";
  CollectKernelLog::Options options;
  options.kmsg_path = kmsg;
  auto make = [&] {
    return std::make_unique<CollectKernelLog>(
        host_.fs(), host_.root() + "/agent-log", clock_, [this] { return rules_; },
        [] { return true; }, options);
  };
  const auto settle = [&] {
    ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == 1; }));
  };
  auto append = [&](const std::string& text) { std::ofstream(kmsg, std::ios::app) << text; };

  const size_t mark = support::LogCapture::Get().Mark();
  auto w = make();
  w->Start();
  settle();
  append(
      "3,2,200,-;disk error on sda\n SUBSYSTEM=block\n DEVICE=b8:0\n"
      "14,3,300,-;disk error, a program's words\n"
      "3,4,400,-;all fine\n"
      "3,5,500,-;disk err");
  clock_.Advance(500ms);
  settle();
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=disk=1"));
  EXPECT_EQ(ReadRecord(kept), "boot-a 4");
  append("or again\n");
  clock_.Advance(500ms);
  settle();
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=disk=1"));
  EXPECT_EQ(ReadRecord(kept), "boot-a 5");
  w->Stop();
  const std::string log = support::LogCapture::Get().Since(mark);
  EXPECT_EQ(Count(log, "[sys][CollectKernelLog] " + Messages() +
                           " not found, reading kernel "
                           "messages from " +
                           kmsg + " until it appears"),
            1)
      << log;

  // A restart resumes after record 5; one of another boot counts what this boot's buffer holds.
  append("3,6,600,-;disk error six\n");
  w = make();
  w->Start();
  settle();
  clock_.Advance(500ms);
  settle();
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=disk=1"));
  w->Stop();
  host_.Write("agent-log/kernel.kmsg.record", "boot-before 6");
  w = make();
  w->Start();
  settle();
  EXPECT_THAT(Summary(w->KernelLog()),
              ElementsAre("type=disk=1", "type=disk=1", "type=disk=1", "type=disk=1"));

  // The file appears: followed as on any host (its present lines are not counted again).
  WriteMessages(KernelLine(1) + "\n");
  clock_.Advance(500ms);
  settle();
  std::ofstream(Messages(), std::ios::app) << KernelLine(2) << "\n";
  append("3,7,700,-;disk error seven, no longer read\n");
  clock_.Advance(500ms);
  settle();
  EXPECT_THAT(Summary(w->KernelLog()), ElementsAre("type=disk=1"));
  EXPECT_EQ(ReadRecord(Record()), KernelLine(2));
  w->Stop();
}

TEST(KmsgRecordTest, Table) {
  struct Case {
    std::string line;
    std::optional<host::KmsgRecord> want;
  } cases[] = {
      {"6,339,5140900,-;NET: Registered protocol family 10",
       host::KmsgRecord{0, 6, 339, "NET: Registered protocol family 10"}},
      {"30,340,5690716,-,caller=T1;systemd[1]: started",
       host::KmsgRecord{3, 6, 340, "systemd[1]: started"}},
      {"3,1,2,c;", host::KmsgRecord{0, 3, 1, ""}},
      {"3,1,2,-;a; b", host::KmsgRecord{0, 3, 1, "a; b"}},
      {" SUBSYSTEM=block", std::nullopt},
      {"x,1,2,-;m", std::nullopt},
      {"-1,1,2,-;m", std::nullopt},
      {"3,1;m", std::nullopt},
      {"3,1,2;m", std::nullopt},  // no flags field
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = host::ParseKmsgRecord(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->facility, c.want->facility) << c.line;
    EXPECT_EQ(got->level, c.want->level) << c.line;
    EXPECT_EQ(got->seq, c.want->seq) << c.line;
    EXPECT_EQ(got->message, c.want->message) << c.line;
  }
}

// The real buffer hands out one record per read, in order; the reader stops when it is drained.
TEST(KmsgRecordTest, TheHostsBufferReadsAsOrderedRecords) {
  auto reader = host::KmsgReader::Open("/dev/kmsg", host::KmsgStart::After(std::nullopt));
  if (!reader) GTEST_SKIP() << reader.error();
  const std::vector<host::KmsgRecord> records = reader->Read(100000);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().facility, 0);  // the kernel's own first lines
  for (size_t i = 1; i < records.size(); ++i) EXPECT_GT(records[i].seq, records[i - 1].seq);
  auto at_end = host::KmsgReader::Open("/dev/kmsg", host::KmsgStart::AtEnd());
  ASSERT_TRUE(at_end) << at_end.error();
  for (const host::KmsgRecord& r : at_end->Read(100000)) EXPECT_GT(r.seq, records.back().seq);
}

}  // namespace
}  // namespace control
