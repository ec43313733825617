/*
 * Tests the log library from the outside: line and file-name formatting, level filtering, size and
 * date rotation, reopening, closing, and the periodic sweep run by the writer thread. Callers hand
 * lines to a logger, one background thread writes them to the file, and the tests flush or close
 * before they read it back. Rotation tests build their own logger on a temporary directory and a
 * fake clock, so dates and sweep times move when the test says so. Tests that go through
 * InitLogger share one process-wide log, which is why they set its directory and level themselves.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/rotate_logger.h"
#include "re2/re2.h"
#include "support/fake_clock.h"
#include "support/local_time.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;
using support::TempDir;

// A local wall-clock time, whatever the machine's time zone.
system_clock::time_point Local(int y, int mo, int d, int h, int mi, int s, int64_t micros = 0) {
  // The time_t carries whole seconds, so the microseconds are added afterwards as a duration.
  return system_clock::from_time_t(support::LocalTime(y, mo, d, h, mi, s)) +
         std::chrono::microseconds(micros);
}

// A file that cannot be read gives an empty string. A check that some text is present then fails
// as it should, but a check that text is absent would pass, so pair the latter with a check that
// the file has content.
std::string Read(const std::string& path) { return ToString(path).value_or(""); }

// Every file under dir, concatenated in name order.
std::string ReadDir(const std::string& dir) {
  // directory_iterator gives no fixed order, hence the sort. It compares names as text, so index
  // 10 comes before index 2; use the result for counting and finding, not for checking the order
  // of lines across files.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  std::string all;
  for (auto& n : names) all += Read(n);
  return all;
}

// Creates a file of the given size and back-dates it. The temporary stream is destroyed, and so
// flushed and closed, at the end of its statement; a write reaching the file after utimensat would
// replace the chosen modification time. The ASSERT leaves this helper on failure, not the test
// that called it.
void WriteFile(const std::string& path, size_t size, std::time_t mtime) {
  std::ofstream(path) << std::string(size, 'x');
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Directory, clock and matching options for one logger. The options carry a raw pointer to the
// clock, so declare the fixture before the logger: locals are destroyed in reverse order, and the
// clock then outlives the writer thread that reads it.
struct Fixture {
  TempDir dir;
  // Held by pointer so that the const Options() can hand the logger a clock it may read.
  std::shared_ptr<support::FakeClock> clock = std::make_shared<support::FakeClock>();
  // The default limit of 1 MiB keeps small tests in one file. A zero gap lets the existence check
  // follow at the next line, which the tests that unlink the log file depend on.
  RotateOptions Options(int64_t size_bytes = 1 << 20) const {
    RotateOptions o;
    o.dir = dir.str();
    o.prefix = "agent_";
    o.suffix = ".log";
    o.size_bytes = size_bytes;
    o.clock = clock.get();
    o.exist_check_gap = 0us;
    return o;
  }
  // Must use the same directory, prefix and suffix as Options(), or the tests look for files the
  // logger does not write.
  std::string Name(system_clock::time_point t, int64_t idx) const {
    return LogFileName(dir.str(), "agent_", ".log", t, idx);
  }
};

// The index follows the eight-digit date with no separator or padding: 20240105 with index 10
// becomes 2024010510. An empty prefix and suffix leave just the digits.
TEST(Log, FileNameFormat) {
  EXPECT_EQ(LogFileName("log", "agent_", ".log", Local(2024, 1, 5, 12, 0, 0), 0),
            "log/agent_202401050.log");
  EXPECT_EQ(LogFileName("log", "agent_", ".log", Local(2024, 1, 5, 12, 0, 0), 10),
            "log/agent_2024010510.log");
  EXPECT_EQ(LogFileName("/var/x", "", "", Local(2023, 12, 31, 23, 59, 59), 3), "/var/x/202312313");
}

TEST(Log, HeaderAndNewlineRule) {
  struct Row {
    int64_t micros;
    Level level;
    std::string message;
    std::string want;
  };
  const std::vector<Row> rows = {
      {42, Level::kInfo, "hello", "[2024-01-05 12:34:56.42] [INFO]hello\n"},
      {0, Level::kDebug, "ends\n", "[2024-01-05 12:34:56.0] [DEBUG]ends\n"},
      {100000, Level::kWarn, "w", "[2024-01-05 12:34:56.100000] [WARN]w\n"},
      {999999, Level::kError, "two\nlines", "[2024-01-05 12:34:56.999999] [ERROR]two\nlines\n"},
      {7, Level::kInfo, "", "[2024-01-05 12:34:56.7] [INFO]"},  // empty: no newline
  };
  Fixture f;
  // Set before the logger is made, because the file name takes its date from this clock.
  f.clock->SetWallTime(Local(2024, 1, 5, 12, 34, 56));
  auto log = NewRotateLogger(f.Options());
  ASSERT_TRUE(log) << log.error();
  std::string want;
  for (const Row& r : rows) {
    // The clock moves on before the one Flush at the end, so each line shows its own time only if
    // the header is stamped in Write and not when the writer thread gets to the line.
    f.clock->SetWallTime(Local(2024, 1, 5, 12, 34, 56, r.micros));
    ASSERT_TRUE((*log)->Write(r.level, r.message));
    want += r.want;
  }
  ASSERT_TRUE((*log)->Flush(5s));
  EXPECT_EQ(Read((*log)->CurrentPath()), want);
}

// These calls print at the real time, so the header is matched by pattern. The fraction is a lone
// 0 or up to six digits with no leading zero. Info joins its operands and adds the newline;
// StdWrite is given a message that already ends in one and must not double it.
TEST(Log, InfoJoinsOperandsAndEndsWithOneNewline) {
  EXPECT_EQ(detail::JoinOperands("a", 1, 2.5), "a 1 2.5\n");
  testing::internal::CaptureStderr();
  Info("started", 7);
  StdWrite(Level::kWarn, "as is\n");
  const std::string err = testing::internal::GetCapturedStderr();
  const RE2 line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(0|[1-9]\d{0,5})\] \[INFO\]started 7\n)"
                 R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(0|[1-9]\d{0,5})\] \[WARN\]as is\n)");
  EXPECT_TRUE(RE2::FullMatch(err, line)) << err;
}

// Mismatches show up in the text instead of failing: a verb without an operand prints
// %!d(MISSING), operands left over are listed after EXTRA, separated by commas, and a lone % at
// the end prints %!(NOVERB). %v prints an operand in its default form.
TEST(Log, FormatVerbs) {
  struct Row {
    std::string got, want;
  };
  const std::vector<Row> rows = {
      {Sprintf("[m][op] %s", "x"), "[m][op] x"},
      {Sprintf("%d|%v|%v|%v|%v", 42, 42, 2.5, true, std::string("s")), "42|42|2.5|true|s"},
      {Sprintf("%02d:%02d", 5, 12), "05:12"},
      {Sprintf("%5s|%-5s|%-4d|%+d", "ab", "cd", 7, 5), "   ab|cd   |7   |+5"},
      {Sprintf("%.2f|%6.2f|%x|%X|%c", 3.14159, 3.14159, 255, 255, 65), "3.14|  3.14|ff|FF|A"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      // A verb that does not fit its operand prints the default form.
      {Sprintf("%s|%d|%f", 42, "str", 7), "42|str|7"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "two", 3), "1%!(EXTRA two, 3)"},
      {Sprintf("ends in %"), "ends in %!(NOVERB)"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

// A text of exactly kLogExcerptBytes stays whole, and one byte more is cut and gets the full
// length appended. The literal 1025 ties the constant to 1024, so changing the constant means
// changing this row; 3 << 20 is 3145728.
TEST(Log, LogExcerptKeepsTheFirstKiBAndTheLength) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(kLogExcerptBytes, 'a'), std::string(kLogExcerptBytes, 'a')},
      {std::string(kLogExcerptBytes + 1, 'b'),
       std::string(kLogExcerptBytes, 'b') + "... (1025 bytes)"},
      {std::string(size_t{3} << 20, 'c'),
       std::string(kLogExcerptBytes, 'c') + "... (3145728 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogExcerpt(c.text), c.want) << c.text.size();
}

// Names match in all upper or all lower case. Mixed case such as "Warn", an empty string and
// unknown names fall back to INFO without an error.
TEST(Log, ParseLevel) {
  const std::vector<std::pair<std::string, Level>> rows = {
      {"DEBUG", Level::kDebug}, {"debug", Level::kDebug}, {"INFO", Level::kInfo},
      {"info", Level::kInfo},   {"WARN", Level::kWarn},   {"warn", Level::kWarn},
      {"ERROR", Level::kError}, {"error", Level::kError}, {"Warn", Level::kInfo},
      {"Debug", Level::kInfo},  {"", Level::kInfo},       {"fatal", Level::kInfo},
  };
  for (auto& [text, want] : rows) EXPECT_EQ(ParseLevel(text), want) << text;
}

// Each row reopens the process-wide log in a fresh directory and sends one line per level. "Warn"
// is not a recognised spelling and so filters as INFO, which lets the info line through. Counting
// occurrences, instead of just finding the text, also catches a line written twice.
TEST(Log, LevelFilterThroughTheAgentLog) {
  struct Row {
    std::string level;
    bool debug, info, warn, error;
  };
  const std::vector<Row> rows = {
      {"WARN", false, false, true, true},   {"Warn", false, true, true, true},
      {"error", false, false, false, true}, {"debug", true, true, true, true},
      {"", true, true, true, true},  // empty means DEBUG at InitLogger
  };
  for (const Row& r : rows) {
    TempDir dir;
    ASSERT_TRUE(InitLogger(dir.str(), "lvl_", ".log", 1, r.level));
    DEBUGF("line %s", "debug");
    INFOF("line %d", 2);
    WARNF("line %v", "warn");
    ERRORF("line %s", "error");
    FlushLog(5000);
    const std::string all = ReadDir(dir.str());
    EXPECT_EQ(support::Occurrences(all, "[DEBUG]line debug\n"), r.debug ? 1u : 0u)
        << r.level << "\n"
        << all;
    EXPECT_EQ(support::Occurrences(all, "[INFO]line 2\n"), r.info ? 1u : 0u) << r.level;
    EXPECT_EQ(support::Occurrences(all, "[WARN]line warn\n"), r.warn ? 1u : 0u) << r.level;
    EXPECT_EQ(support::Occurrences(all, "[ERROR]line error\n"), r.error ? 1u : 0u) << r.level;
  }
  TempDir dir;
  ASSERT_TRUE(InitLogger(dir.str(), "lvl_", ".log", 1, "DEBUG"));
  // Changes the level of the log that is already open, with no reopening: WARN is dropped from
  // here on and ERROR still passes.
  SetLogLevel("ERROR");
  EXPECT_FALSE(LogEnabled(Level::kWarn));
  EXPECT_TRUE(LogEnabled(Level::kError));
  WARN("dropped");
  ERROR("kept", 1);
  FlushLog(5000);
  EXPECT_EQ(ReadDir(dir.str()).find("dropped"), std::string::npos);
  EXPECT_EQ(support::Occurrences(ReadDir(dir.str()), "[ERROR]kept 1\n"), 1u);
  // The level belongs to the whole process, so the ERROR filter is lifted again before other tests
  // run.
  SetLogLevel("DEBUG");
}

// Lines written while the log is reopened by a reload all land in one of the
// files, whole.
TEST(Log, ReloadLosesNoLine) {
  TempDir a, b;
  ASSERT_TRUE(InitLogger(a.str(), "rl_", ".log", 1, "INFO"));
  constexpr int kThreads = 4, kLines = 3000;
  {
    // Leaving this block joins the writers, so every line has been handed over before the flush
    // and the count below.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) INFOF("[reload] t%d n%d", t, i);
      });
    }
    for (int i = 0; i < 6; ++i) {
      // Even rounds open b and odd rounds open a. As the log starts in a, each of the six reloads
      // switches directory, and the last one ends in a.
      EXPECT_TRUE(InitLogger((i % 2 ? a : b).str(), "rl_", ".log", 1, "INFO"));
      std::this_thread::sleep_for(1ms);
    }
  }
  FlushLog(5000);
  const std::string all = ReadDir(a.str()) + ReadDir(b.str());
  // 4 × 3000 = 12000 lines are expected over both directories. Matching the number of newlines as
  // well rules out split lines and stray extra ones.
  EXPECT_EQ(support::Occurrences(all, "[INFO][reload] t"), size_t{kThreads * kLines});
  EXPECT_EQ(support::Occurrences(all, "\n"), size_t{kThreads * kLines});
}

// With the header each line takes 76 bytes, so 99 lines make 7524 bytes against a limit of 1000.
// The file still stays at index 0, because the size is looked at by line count and not at every
// write.
TEST(Log, RotatesBySizeAtTheHundredthLine) {
  Fixture f;
  const auto now = Local(2024, 3, 1, 10, 0, 0);
  f.clock->SetWallTime(now);
  auto made = NewRotateLogger(f.Options(/*size_bytes=*/1000));
  ASSERT_TRUE(made) << made.error();
  RotateLogger& log = **made;
  const std::string pad(40, 'p');
  for (int i = 1; i <= 99; ++i) ASSERT_TRUE(log.Write(Level::kInfo, "line " + pad));
  ASSERT_TRUE(log.Flush(5s));
  // Far over the size, but only the hundredth line looks at it.
  EXPECT_GT(fs::file_size(f.Name(now, 0)), 1000u);
  EXPECT_EQ(log.idx(), 0);
  EXPECT_FALSE(fs::exists(f.Name(now, 1)));

  ASSERT_TRUE(log.Write(Level::kInfo, "line 100"));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(log.idx(), 1);
  EXPECT_EQ(log.CurrentPath(), f.Name(now, 1));
  ASSERT_TRUE(log.Write(Level::kInfo, "line 101"));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_NE(Read(f.Name(now, 1)).find("line 101\n"), std::string::npos);
  EXPECT_EQ(Read(f.Name(now, 0)).find("line 101"), std::string::npos);
}

TEST(Log, RecreatesADeletedFileWithTheSameIndex) {
  Fixture f;
  const auto now = Local(2024, 3, 1, 10, 0, 0);
  f.clock->SetWallTime(now);
  // Must exist before the logger is made, which then resumes at index 4 because 10 bytes are under
  // the limit. A start above 0 shows that recreating the file keeps the index instead of starting
  // over.
  WriteFile(f.Name(now, 4), 10, std::time(nullptr));
  auto made = NewRotateLogger(f.Options());
  ASSERT_TRUE(made) << made.error();
  RotateLogger& log = **made;
  ASSERT_TRUE(log.Write(Level::kInfo, "one"));
  ASSERT_TRUE(log.Flush(5s));
  ASSERT_EQ(::unlink(f.Name(now, 4).c_str()), 0);

  // An unlinked file that is still open goes on accepting writes, so "two" may end up in the
  // deleted one. The test therefore asks only that the file is back, and checks contents with
  // "three".
  ASSERT_TRUE(log.Write(Level::kInfo, "two"));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_TRUE(fs::exists(f.Name(now, 4)));
  ASSERT_TRUE(log.Write(Level::kInfo, "three"));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_NE(Read(f.Name(now, 4)).find("[INFO]three\n"), std::string::npos);
  EXPECT_EQ(log.idx(), 4);
}

// One thread writes the lines and follows the count for the size and existence checks; a line
// below the level writes nothing but still wakes it for the checks.
TEST(Log, OneThreadWritesAndRotatesAndDroppedLinesStillDriveTheChecks) {
  Fixture f;
  const auto now = Local(2024, 3, 1, 10, 0, 0);
  f.clock->SetWallTime(now);
  RotateOptions opts = f.Options(/*size_bytes=*/1000);
  opts.level = Level::kWarn;
  auto made = NewRotateLogger(std::move(opts));
  ASSERT_TRUE(made) << made.error();
  RotateLogger& log = **made;
  // Polled because a new thread may not carry its name yet when the constructor returns.
  ASSERT_TRUE(support::PollUntil([] { return support::ThreadNames().count("log-writer") == 1; }));
  EXPECT_EQ(support::ThreadNames().count("log-rotate"), 0u);

  // Count 1, well over the 1000-byte limit. The file is then deleted, so these bytes do not count
  // towards the later size check; the "big" line puts the recreated file over the limit instead.
  ASSERT_TRUE(log.Write(Level::kWarn, "kept " + std::string(2000, 'p')));
  ASSERT_TRUE(log.Flush(5s));
  ASSERT_EQ(::unlink(f.Name(now, 0).c_str()), 0);
  // Idle writer: the dropped line alone must wake it for the existence check.
  ASSERT_TRUE(support::PollUntil([&] { return log.Flush(0ms); }));
  // Count 2. Write reports success for a line below the level too, so its result does not tell
  // whether anything reached the file.
  ASSERT_TRUE(log.Write(Level::kInfo, "dropped"));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_TRUE(std::filesystem::exists(f.Name(now, 0)));
  // The hundredth count is a dropped line too: its size check moves to the next index.
  ASSERT_TRUE(log.Write(Level::kWarn, "big " + std::string(2000, 'p')));
  // "kept", "dropped" and "big" were counts 1 to 3, so these 97 lines bring the count to exactly
  // 100.
  for (int i = 4; i <= 100; ++i) ASSERT_TRUE(log.Write(Level::kDebug, "dropped"));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(log.idx(), 1);
  EXPECT_EQ(Read(f.Name(now, 0)).find("dropped"), std::string::npos);
}

// The two times are one second apart across midnight at the end of a leap-year February. The index
// stays at 2 on the new date instead of going back to 0. The line that first sees the new date may
// land on either side, so contents are checked with "late" and "early2".
TEST(Log, DateChangeMovesToTheNewDateWithTheSameIndex) {
  Fixture f;
  const auto before = Local(2024, 2, 29, 23, 59, 59, 500000);
  const auto after = Local(2024, 3, 1, 0, 0, 0, 500000);
  f.clock->SetWallTime(before);
  WriteFile(f.Name(before, 2), 10, std::time(nullptr));
  auto made = NewRotateLogger(f.Options());
  ASSERT_TRUE(made) << made.error();
  RotateLogger& log = **made;
  ASSERT_TRUE(log.Write(Level::kInfo, "late"));
  ASSERT_TRUE(log.Flush(5s));

  f.clock->SetWallTime(after);
  ASSERT_TRUE(log.Write(Level::kInfo, "early"));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(log.CurrentPath(), f.Name(after, 2));
  ASSERT_TRUE(log.Write(Level::kInfo, "early2"));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_NE(Read(f.Name(after, 2)).find("[2024-03-01 00:00:00.500000] [INFO]early2\n"),
            std::string::npos);
  EXPECT_NE(Read(f.Name(before, 2)).find("[2024-02-29 23:59:59.500000] [INFO]late\n"),
            std::string::npos);
}

// The file of today with the newest modification time wins, and on a tie the higher index. Its
// index is resumed while its size is at most the limit, otherwise the next one is used: 60 KiB
// against 50 KiB at index 1 gives 2, and exactly 50 KiB stays at 1. The tie row has 9 and 10 to
// show that indexes compare as numbers, since as text "9" would win.
TEST(Log, NewRotateLoggerResumesTheRightIndex) {
  struct File {
    int64_t idx;
    size_t size;
    int age_s;  // modification time this many seconds ago
    bool today = true;
  };
  struct Row {
    std::string name;
    std::vector<File> files;
    int64_t want;
  };
  const int64_t limit = 50 * 1024;
  const std::vector<Row> rows = {
      {"none", {}, 0},
      {"newest under limit", {{0, 10 * 1024, 100}, {1, 3 * 1024, 10}}, 1},
      {"newest over limit", {{0, 10 * 1024, 100}, {1, 60 * 1024, 10}}, 2},
      {"newest exactly at limit", {{0, 100, 100}, {1, 50 * 1024, 10}}, 1},
      {"newest is the lower index", {{0, 10, 10}, {1, 10, 100}}, 0},
      {"tie goes to the higher index", {{2, 10, 10}, {10, 10, 10}, {9, 10, 10}}, 10},
      {"other days ignored", {{7, 10, 10, false}}, 0},
  };
  for (const Row& r : rows) {
    Fixture f;
    const auto today = Local(2024, 1, 5, 12, 0, 0);
    f.clock->SetWallTime(today);
    // Read once per row, so that files of equal age get the same modification time and really tie.
    // The ages use the real clock, while the fake one decides the date in the names.
    const std::time_t now = std::time(nullptr);
    for (const File& file : r.files) {
      const auto day = file.today ? today : Local(2024, 1, 4, 12, 0, 0);
      WriteFile(f.Name(day, file.idx), file.size, now - file.age_s);
    }
    auto made = NewRotateLogger(f.Options(limit));
    ASSERT_TRUE(made) << r.name << ": " << made.error();
    EXPECT_EQ((*made)->idx(), r.want) << r.name;
    EXPECT_EQ((*made)->CurrentPath(), f.Name(today, r.want)) << r.name;
  }
}

// The name must be directory, prefix, eight date digits, at least one index digit, suffix. A wrong
// directory gives one error and a malformed date or index another; an index too large for int32_t
// counts as malformed. The prefix "a+b(_" checks that characters special to regular expressions
// are taken literally.
TEST(Log, ParseIdx) {
  struct Row {
    std::string file, dir, prefix, suffix;
    std::expected<int32_t, std::string> want;
  };
  const std::vector<Row> rows = {
      {"log/kesterfold_202401050.log", "log", "kesterfold_", ".log", 0},
      {"log/kesterfold_2024010510.log", "log", "kesterfold_", ".log", 10},
      {"./agent_202401057.log", ".", "agent_", ".log", 7},
      {"/var/log/a+b(_202401053.log", "/var/log", "a+b(_", ".log", 3},
      {"other/kesterfold_202401050.log", "/var/agent", "kesterfold_", ".log",
       std::unexpected("invalid log filename")},
      {"log/kesterfold_2024.log", "log", "kesterfold_", ".log",
       std::unexpected("parse idx failed: invalid format")},
      {"log/kesterfold_20240105x.log", "log", "kesterfold_", ".log",
       std::unexpected("parse idx failed: invalid format")},
      {"log/kesterfold_20240105.log", "log", "kesterfold_", ".log",
       std::unexpected("parse idx failed: invalid format")},
      {"log/kesterfold_2024010599999999999.log", "log", "kesterfold_", ".log",
       std::unexpected("parse idx failed: invalid format")},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ParseIdx(r.file, r.dir, r.prefix, r.suffix), r.want) << r.file;
}

// Many writers across many size rotations: every line arrives whole, and each
// writer's lines keep their order.
TEST(Log, ConcurrentWritersAcrossRotations) {
  Fixture f;
  f.clock->SetWallTime(Local(2024, 1, 5, 12, 0, 0));
  constexpr int kThreads = 4, kLines = 5000;
  {
    // The 20000 lines come to about 775 KB, nearly twelve times this limit, so the index passes 1
    // with room to spare even when one check covers many counts.
    auto made = NewRotateLogger(f.Options(/*size_bytes=*/64 * 1024));
    ASSERT_TRUE(made) << made.error();
    RotateLogger& log = **made;
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          ASSERT_TRUE(log.Write(Level::kInfo, "t" + std::to_string(t) + " n" + std::to_string(i)));
          // Let the rotation thread catch up now and then; under a burst it
          // may otherwise run only at the end (one check covers many counts).
          if (i % 500 == 499) log.Flush(5s);
        }
      });
    }
    // Destroying the jthreads joins them, so no writer still uses the logger when its index is
    // read or when it is destroyed at the end of the block.
    writers.clear();
    EXPECT_GT(log.idx(), 1);  // rotated several times while lines were queued
  }                           // closing writes out what is queued
  // Files in index order.
  std::string all;
  // Walks the indexes as numbers until one is missing. ReadDir would put index 10 before 2 and
  // break the order check below.
  for (int64_t i = 0; fs::exists(f.Name(Local(2024, 1, 5, 12, 0, 0), i)); ++i) {
    all += Read(f.Name(Local(2024, 1, 5, 12, 0, 0), i));
  }
  // The number expected next from each writer. A lost, repeated or swapped line makes n differ
  // from it at once.
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    int t = -1, n = -1;
    // Parsing starts at the level tag to skip the time. Both numbers must be read, so a line torn
    // in the middle or joined to another is likely to stop the test here or at the order check.
    ASSERT_EQ(std::sscanf(line.c_str() + line.find("[INFO]"), "[INFO]t%d n%d", &t, &n), 2) << line;
    ASSERT_EQ(n, next[t]) << "writer " << t << " out of order";
    ++next[t];
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

// No Flush is called: Close itself must write the 2500 queued lines before it returns. Together
// they stay far under 1 MiB, so they are all in the file whose path was taken at the start. A
// Write after Close returns false.
TEST(Log, CloseWritesOutTheQueue) {
  Fixture f;
  std::string path;
  {
    auto made = NewRotateLogger(f.Options());
    ASSERT_TRUE(made) << made.error();
    path = (*made)->CurrentPath();
    for (int i = 0; i < 2500; ++i) ASSERT_TRUE((*made)->Write(Level::kInfo, "q"));
    (*made)->Close();
    EXPECT_FALSE((*made)->Write(Level::kInfo, "after close"));
  }
  EXPECT_EQ(support::Occurrences(Read(path), "[INFO]q\n"), 2500u);
}

// A sweep on the writer thread: counts its passes and the threads they ran on, and can be held
// inside a pass (a hung disk).
struct CountingSweep {
  std::atomic<int> passes{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> off_writer{false};
  // The function keeps a pointer to this object, so the sweep must be taken off the log, or its
  // clock left standing before the next due time, before the object goes away.
  std::function<void()> Pass() {
    return [this] {
      if (support::ThisThreadName() != "log-writer") off_writer = true;
      // Counted on entry, before the hold, so a test can tell that a pass has begun while it is
      // still stuck. To know that it has also returned, tests wait for the writer to be back on
      // the clock.
      ++passes;
      while (hold) std::this_thread::yield();
    };
  }
  // The due time is an absolute point on the clock's steady time; a first_after of zero makes the
  // first pass due at once.
  std::shared_ptr<WriterSweep> On(support::FakeClock& clock, std::chrono::seconds first_after,
                                  std::chrono::seconds period) {
    return std::make_shared<WriterSweep>(WriterSweep{.pass = Pass(),
                                                     .period = period,
                                                     .clock = &clock,
                                                     .next_due = clock.SteadyNow() + first_after});
  }
};

// The log sweep runs on the writer at once, then every 600 s on its grid: the writer waits for
// lines or the sweep's time on the sweep's clock, and lines in between change nothing.
TEST(Log, WriterRunsItsSweepOnItsPeriod) {
  Fixture f;
  auto made = NewRotateLogger(f.Options());
  ASSERT_TRUE(made) << made.error();
  RotateLogger& log = **made;
  CountingSweep sweep;
  log.SetSweep(sweep.On(*f.clock, 0s, 600s));
  // Both conditions matter: the count rises when the pass starts, and Waiting() shows that the
  // writer has finished it and sleeps on the fake clock again. Advancing earlier could move the
  // time in the middle of a pass.
  ASSERT_TRUE(support::PollUntil([&] { return sweep.passes == 1 && f.clock->Waiting() == 1; }));
  EXPECT_EQ(support::ThreadNames().count("housekeeping"), 0u);

  struct Step {
    int advance_s;
    int passes;
  };
  int at = 0;
  // The clock stands at 599, 600, 900, 1200 and 1800 after the steps, and passes are due at 600,
  // 1200 and 1800, giving counts 1, 2, 2, 3 and 4. The line written at 900 wakes the writer
  // between two due times and must neither cause a pass nor shift the next one.
  for (const Step s : {Step{599, 1}, Step{1, 2}, Step{300, 2}, Step{300, 3}, Step{600, 4}}) {
    at += s.advance_s;
    f.clock->Advance(std::chrono::seconds(s.advance_s));
    ASSERT_TRUE(log.Write(Level::kInfo, "line at " + std::to_string(at)));
    ASSERT_TRUE(log.Flush(5s));
    ASSERT_TRUE(support::PollUntil([&] { return f.clock->Waiting() == 1; })) << at;
    EXPECT_EQ(sweep.passes.load(), s.passes) << "at " << at;
  }
  EXPECT_FALSE(sweep.off_writer.load());
  EXPECT_EQ(support::Occurrences(Read(log.CurrentPath()), "[INFO]line at "), 5u);

  // A pass held past two of its times runs once when it returns and keeps its grid.
  sweep.hold = true;
  f.clock->Advance(600s);  // 2400
  // Makes sure the writer is inside the held pass before the clock goes on; otherwise the later
  // times would not fall within it.
  ASSERT_TRUE(support::PollUntil([&] { return sweep.passes == 5; }));
  f.clock->Advance(1200s);  // 3600: the times 3000 and 3600 pass during the pass
  sweep.hold = false;
  ASSERT_TRUE(support::PollUntil([&] { return f.clock->Waiting() == 1; }));
  // The times 3000 and 3600 are not made up for: the count is still 5 after the return and at
  // 4199, and the next pass comes at 4200, a multiple of the period.
  EXPECT_EQ(sweep.passes.load(), 5);
  f.clock->Advance(599s);
  ASSERT_TRUE(log.Flush(5s));
  ASSERT_TRUE(support::PollUntil([&] { return f.clock->Waiting() == 1; }));
  EXPECT_EQ(sweep.passes.load(), 5);
  f.clock->Advance(1s);  // 4200
  ASSERT_TRUE(support::PollUntil([&] { return sweep.passes == 6 && f.clock->Waiting() == 1; }));

  // Removed: no more passes.
  log.SetSweep(nullptr);
  // Takes the clock to 5400, past the times 4800 and 5400 at which the removed sweep would have
  // run.
  f.clock->Advance(1200s);
  ASSERT_TRUE(log.Write(Level::kInfo, "after"));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(sweep.passes.load(), 6);
}

// Under a steady stream of lines the sweep still runs when due, not only once the stream ends,
// and every line is written.
TEST(Log, ASweepRunsWhileLinesKeepComing) {
  Fixture f;
  auto made = NewRotateLogger(f.Options());
  ASSERT_TRUE(made) << made.error();
  RotateLogger& log = **made;
  constexpr int kLines = 20000;  // bounds the files to about 80 MiB
  std::atomic<int> written{0}, passes{0}, written_at_pass{0};
  log.SetSweep(std::make_shared<WriterSweep>(WriterSweep{.pass =
                                                             [&] {
                                                               written_at_pass = written.load();
                                                               ++passes;
                                                             },
                                                         .period = 600s,
                                                         .clock = f.clock.get(),
                                                         .next_due = f.clock->SteadyNow() + 600s}));
  // Long lines: the writer's write takes long enough for the callers to queue more meanwhile.
  const std::string line = "steady " + std::string(4096, 's');
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&](std::stop_token stop) {
        // Four threads test the count before they raise it, so the total can end up to three above
        // kLines. The final comparison therefore uses the count itself.
        while (!stop.stop_requested() && written < kLines) {
          if (log.Write(Level::kInfo, line)) ++written;
        }
      });
    }
    // The stream is well under way, yet no pass has run because the fake clock has not moved.
    ASSERT_TRUE(support::PollUntil([&] { return written > 2000; }));
    EXPECT_EQ(passes.load(), 0);
    f.clock->Advance(600s);
    ASSERT_TRUE(support::PollUntil([&] { return passes == 1; }));
  }
  // The pass saw a count below the cap, so it ran while the writers were still going and not after
  // they had reached their end.
  EXPECT_LT(written_at_pass.load(), kLines);
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(support::Occurrences(ReadDir(f.dir.str()), "[INFO]steady "),
            static_cast<size_t>(written.load()));
  EXPECT_EQ(passes.load(), 1);
}

// A pass that writes more lines than the queue holds, or writes while the logger is being
// closed, neither holds the writer (only it makes room) nor loses its lines.
TEST(Log, ASweepsOwnLinesNeverWaitForTheWriter) {
  Fixture f;
  std::string path;
  auto made = NewRotateLogger(f.Options());
  ASSERT_TRUE(made) << made.error();
  RotateLogger& log = **made;
  path = log.CurrentPath();
  std::atomic<int> passes{0};
  std::atomic<bool> release{false};
  // Three times the queue's capacity, so the pass overfills it even if the queue was empty at the
  // start.
  const int kMany = static_cast<int>(RotateLogger::kQueueLines) * 3;
  log.SetSweep(std::make_shared<WriterSweep>(
      WriterSweep{.pass =
                      [&] {
                        // The first pass floods the queue and returns; the second waits for
                        // release, so that its line is written while Close is in progress.
                        const int pass = ++passes;
                        if (pass == 1) {
                          for (int i = 0; i < kMany; ++i)
                            EXPECT_TRUE(log.Write(Level::kInfo, "many"));
                          return;
                        }
                        while (!release) std::this_thread::yield();
                        EXPECT_TRUE(log.Write(Level::kInfo, "while closing"));
                      },
                  .period = 600s,
                  .clock = f.clock.get(),
                  .next_due = f.clock->SteadyNow()}));
  ASSERT_TRUE(support::PollUntil([&] { return passes == 1 && f.clock->Waiting() == 1; }));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(support::Occurrences(Read(path), "[INFO]many\n"), static_cast<size_t>(kMany));

  f.clock->Advance(600s);
  ASSERT_TRUE(support::PollUntil([&] { return passes == 2; }));
  // Close runs on its own thread because it has to wait for the held pass, which ends only when
  // this thread sets release.
  std::jthread closer([&] { log.Close(); });
  // Another caller's line is refused once Close has begun; the pass's own is still taken.
  ASSERT_TRUE(support::PollUntil([&] { return !log.Write(Level::kInfo, "probe"); }));
  // Set only after a probe line was refused, which proves that Close had begun before the pass
  // writes its line.
  release = true;
  closer.join();
  EXPECT_EQ(support::Occurrences(Read(path), "[INFO]while closing\n"), 1u);
}

// The agent log's sweep is kept across a reopening with its due time, and removing it waits for
// a pass that is running.
TEST(Log, AgentLogSweepOutlivesAReopenAndIsRemovedAfterItsPass) {
  TempDir a, b;
  support::FakeClock clock;
  ASSERT_TRUE(InitLogger(a.str(), "sw_", ".log", 1, "INFO"));
  CountingSweep sweep;
  // The process-wide log outlives this test, while the pass refers to the local sweep and clock.
  // ClearLogSweep must therefore have returned before they go out of scope.
  SetLogSweep(sweep.Pass(), clock, clock.SteadyNow(), 600s);
  ASSERT_TRUE(support::PollUntil([&] { return sweep.passes == 1 && clock.Waiting() == 1; }));
  ASSERT_TRUE(InitLogger(b.str(), "sw_", ".log", 1, "INFO"));
  ASSERT_TRUE(support::PollUntil([&] { return clock.Waiting() == 1; }));
  EXPECT_EQ(sweep.passes.load(), 1);  // not again at the reopening
  // The due time set before the reopening still holds, so the second pass comes at 600 on the
  // writer of the new log.
  clock.Advance(600s);
  ASSERT_TRUE(support::PollUntil([&] { return sweep.passes == 2 && clock.Waiting() == 1; }));

  sweep.hold = true;
  clock.Advance(600s);
  ASSERT_TRUE(support::PollUntil([&] { return sweep.passes == 3; }));
  std::atomic<bool> cleared{false};
  // ClearLogSweep blocks while the pass is held, so it needs its own thread; this one has to stay
  // free to end the hold.
  std::jthread clearer([&] {
    ClearLogSweep();
    cleared = true;
  });
  std::this_thread::sleep_for(50ms);  // a chance to return too early
  EXPECT_FALSE(cleared.load());
  sweep.hold = false;
  clearer.join();
  clock.Advance(1200s);
  // Gives the writer something to do after the clock has passed two more periods, so a sweep still
  // in place would have its chance to run before the count is checked.
  INFO("after the sweep is gone");
  FlushLog(5000);
  EXPECT_EQ(sweep.passes.load(), 3);
  EXPECT_FALSE(sweep.off_writer.load());
}

class LogDeathTest : public testing::Test {
 protected:
  // The default style may just fork, and a fork carries over the calling thread alone. A child
  // made that way would lack the log's writer thread if an earlier test had started it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The death tests run their bodies again in a fresh child process, so they
// leave nothing behind that the child would have to clean up.
// The agent prints "Init Logger fail: " and the reason and exits 255 (tests/agent/agent_test.cc).
TEST_F(LogDeathTest, InitLoggerWithAnUncreatableDirectoryReturnsTheReason) {
  // /dev/null is not a directory, so mkdir below it fails for every user, root included. Exit code
  // 1 marks an opening that unexpectedly succeeded. _Exit runs no destructors, but the reason
  // still gets out because standard error is unbuffered.
  EXPECT_EXIT(
      {
        auto opened = InitLogger("/dev/null/sub", "", "", 0, "");
        if (opened) std::_Exit(1);
        std::fprintf(stderr, "reason: %s\n", opened.error().c_str());
        // The old log is closed by now: a line goes to standard error instead of waiting.
        INFO("after the failed opening");
        std::_Exit(255);
      },
      testing::ExitedWithCode(255),
      "reason: mkdir /dev/null/sub: Not a directory\n.*after the failed opening");
}

TEST_F(LogDeathTest, FirstLineOpensTheLogWithDefaults) {
  // The default directory "log" is relative, so the child first moves into a temporary one; the
  // parent's working directory is not touched. The DEBUG call opens the log without any
  // InitLogger. Exit code 2 means chdir failed, 1 that the line is missing and 0 that it was
  // found. The directory is removed by hand since _Exit skips the TempDir destructor.
  EXPECT_EXIT(
      {
        TempDir dir;
        if (::chdir(dir.str().c_str()) != 0) std::_Exit(2);
        DEBUG("lazy", 1);
        FlushLog(5000);
        const std::string name = LogFileName("log", "kesterfold_", ".log", system_clock::now(), 0);
        const bool found = Read(name).find("[DEBUG]lazy 1\n") != std::string::npos;
        std::error_code ec;
        fs::remove_all(dir.str(), ec);
        std::_Exit(found ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace core
