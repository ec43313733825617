/*
 * Runs LogSweeper on a temporary directory and compares the names left behind. Files are given
 * modification times relative to a fake clock, so ages are exact and nothing depends on real time.
 * A pass looks at files with the configured prefix and removes them by age and by a budget on the
 * numbers in their names. The last test installs the pass through SetLogSweep and drives it by
 * moving the clock; there it has to wait until the writer sleeps on the clock before advancing it
 * or checking files.
 */
#include "core/log_sweeper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/poll.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LogFileNumberTest, ReadsFromTheFourteenthCharacterBeforeTheFirstDot) {
  struct Case {
    const char* name;
    std::optional<double> number;
  };
  // Thirteen characters cover "agent" and an eight-digit date, and the number runs from there to
  // the first dot. "agent2023111412.log.1" gives 12, while the longer prefix of
  // "agent_202311143.log" shifts the start onto the last date digit and gives 43. The rest must be
  // a number as a whole, so "12x", "abc" and "inf" give 0. Names too short to reach that point
  // give no value, which differs from 0.
  const Case cases[] = {
      {"agent202311140.log", 0},
      {"agent2023111412.log", 12},
      {"agent2023111412.log.1", 12},
      {"agent_202311143.log", 43},  // a six-character prefix reads the last date digit too
      {"agent20231114.log", 0},     // nothing after the date
      {"agent.log", std::nullopt},
      {"agent2023111.log", std::nullopt},  // twelve characters
      {"agent20231114abc.log", 0},
      {"agent20231114inf.log", 0},
      {"agent2023111412x.log", 0},
      {"agent202311141.5", 1},
      {"agent2023111412", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(LogFileNumber(c.name), c.number) << c.name;
}

// A log directory in a temp dir, files with mtimes relative to the fake clock's wall time.
class LogSweeperTest : public ::testing::Test {
 protected:
  LogSweeperTest() {
    support::LogCapture::Get();
    static std::atomic<int> counter{0};
    // The process id separates test programs running at the same time, and the counter separates
    // tests within one program. Removing the directory first clears leftovers of an earlier
    // process that had the same id.
    dir_ = fs::path(::testing::TempDir()) /
           ("sweeper_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Configure([this](GlobalConfig& c) {
      c.log.logdir = dir_.string();
      c.log.logprefix = "agent";
      c.log.logretention = 86400;
    });
  }
  ~LogSweeperTest() override {
    std::error_code ec;
    // The error_code form is used because an exception leaving a destructor would end the program.
    fs::remove_all(dir_, ec);
  }

  void Configure(const std::function<void(GlobalConfig&)>& edit) { config_.Update(edit); }

  // A file (or a directory) whose modification time lies age_s seconds before the clock's now.
  void Make(const std::string& name, int64_t age_s, bool directory = false) {
    const fs::path p = dir_ / name;
    if (directory) {
      fs::create_directories(p);
    } else {
      std::ofstream(p) << "x";
    }
    const int64_t t = clock_.UnixNow() - age_s;
    const timespec times[2] = {{t, 0}, {t, 0}};
    // The time is set after the file is written and closed, since a later write would change it
    // again. A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so names are sorted before any comparison.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  ConfigStore config_;
  support::FakeClock clock_;
};

// Both ends are included: 0 to 3 gives four names.
std::vector<std::string> Indexed(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i) + ".log");
  return out;
}

TEST_F(LogSweeperTest, PassCases) {
  struct File {
    std::string name;
    int64_t age_s = 10;
    bool directory = false;
  };
  struct Case {
    std::string name;
    std::string prefix;
    int64_t retention, logsize, logtotalsize;
    std::vector<File> files;
    std::vector<std::string> left;
  };
  auto files = [](const std::vector<std::string>& names, std::vector<File> more = {}) {
    // Plain names get the default age of 10 seconds, far below any retention used, so just the
    // budget can remove them.
    for (const auto& n : names) more.push_back(File{n});
    return more;
  };
  // The budget K is logtotalsize divided by logsize, and the K + 1 highest numbers stay: 200 / 50
  // = 4 keeps 5 to 9 out of 0 to 9. With 50 / 50 = 1, numbers 2 and 3 stay and names ranking as 0
  // go. A logsize of 0 or a negative total turns the budget off, while a total of 0 gives K = 0
  // and keeps the highest number. In the first case the 60 seconds become 3600, so age 3599 stays
  // and 3601 goes.
  const std::vector<Case> cases = {
      {"retention below an hour counts as an hour",
       "agent",
       60,
       0,
       0,
       {{"agent202311140.log", 3599}, {"agent202311141.log", 3601}, {"other.log", 90000}},
       {"agent202311140.log", "other.log"}},
      {"budget K=4 keeps the five highest indexes", "agent", 86400, 50, 200,
       files(Indexed("agent20231114", 0, 9)), Indexed("agent20231114", 5, 9)},
      {"indexes of two digits rank as numbers", "agent", 86400, 50, 200,
       files(Indexed("agent20231114", 0, 12)), Indexed("agent20231114", 8, 12)},
      {"other prefixes, subdirectories and names under 13 characters stay; names with nothing "
       "or no number after the 13th rank as 0",
       "agent",
       86400,
       50,
       50,
       files(Indexed("agent20231114", 0, 3), {{"agent202311140x", 10, true},
                                              {"agent20231114.log"},
                                              {"agent20231114x.log"},
                                              {"agentx.log", 10},
                                              {"other202311140.log", 90000},
                                              {"agentold", 90000, true}}),
       {"agent202311140x", "agent202311142.log", "agent202311143.log", "agentold", "agentx.log",
        "other202311140.log"}},
      {"a name without a number is kept when 0 is within the budget",
       "agent",
       86400,
       50,
       200,
       files(Indexed("agent20231114", 0, 3), {{"agent20231114.log"}}),
       {"agent20231114.log", "agent202311140.log", "agent202311141.log", "agent202311142.log",
        "agent202311143.log"}},
      {"empty prefix touches nothing",
       "",
       60,
       50,
       50,
       files(Indexed("agent20231114", 0, 3), {{"agent20231113.log", 90000}}),
       {"agent20231113.log", "agent202311140.log", "agent202311141.log", "agent202311142.log",
        "agent202311143.log"}},
      {"logsize 0 keeps by retention only", "agent", 3600, 0, 200,
       files(Indexed("agent20231114", 0, 3), {{"agent20231113.log", 3700}}),
       Indexed("agent20231114", 0, 3)},
      {"a negative total keeps by retention only", "agent", 3600, 50, -50,
       files(Indexed("agent20231114", 0, 3)), Indexed("agent20231114", 0, 3)},
      {"a total of 0 keeps the highest number only", "agent", 3600, 50, 0,
       files(Indexed("agent20231114", 0, 3)), Indexed("agent20231114", 3, 3)},
      {"a budget as large as the files keeps them all", "agent", 3600, 50, 200,
       files(Indexed("agent20231114", 0, 3)), Indexed("agent20231114", 0, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so each has to start from an empty directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const File& f : c.files) Make(f.name, f.age_s, f.directory);
    Configure([&c](GlobalConfig& cfg) {
      cfg.log.logprefix = c.prefix;
      cfg.log.logretention = c.retention;
      cfg.log.logsize = c.logsize;
      cfg.log.logtotalsize = c.logtotalsize;
    });
    LogSweeper sweeper(config_, clock_);
    sweeper.CleanLogPass();
    std::vector<std::string> left = c.left;
    // Indexed counts upwards, but Names sorts by bytes, which puts ...1410.log before ...148.log.
    // Sorting both sides the same way removes the difference.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Names(), left);
  }
}

TEST_F(LogSweeperTest, RetentionFloorIsStoredBackAndRemovalsAreLogged) {
  auto& capture = support::LogCapture::Get();
  // The mark is taken before the pass, so lines logged by earlier tests cannot satisfy the check.
  const size_t mark = capture.Mark();
  Configure([](GlobalConfig& c) { c.log.logretention = 60; });
  Make("agent202311140.log", 7200);
  LogSweeper sweeper(config_, clock_);
  sweeper.CleanLogPass();
  // The raised value is written back to the shared configuration, so other readers of it see 3600
  // as well.
  EXPECT_EQ(config_.Get()->log.logretention, 3600);
  const std::string log = capture.Since(mark);
  EXPECT_TRUE(support::HasLogLine(
      log, "INFO",
      "[cron][CleanLog] remove log " + (dir_ / "agent202311140.log").string() + " success"))
      << log;

  // An empty prefix ends the pass before the fallback.
  Configure([](GlobalConfig& c) {
    c.log.logprefix = "";
    c.log.logretention = 5;
  });
  sweeper.CleanLogPass();
  EXPECT_EQ(config_.Get()->log.logretention, 5);
}

TEST_F(LogSweeperTest, AMissingDirectoryIsLogged) {
  auto& capture = support::LogCapture::Get();
  const size_t mark = capture.Mark();
  Configure([this](GlobalConfig& c) { c.log.logdir = (dir_ / "missing").string(); });
  LogSweeper sweeper(config_, clock_);
  sweeper.CleanLogPass();
  // Just the fixed start of the message is compared, because the reason that follows depends on
  // the system.
  EXPECT_NE(capture.Since(mark).find("[cron][CleanLog] read log dir failed: "), std::string::npos);
}

// The agent's road: the log's writer runs a pass at once, then one every ten minutes, until the
// sweep is removed.
TEST_F(LogSweeperTest, LogWriterSweepsAtOnceThenEveryTenMinutesUntilRemoved) {
  Make("agent202311140.log", 90000);
  LogSweeper sweeper(config_, clock_);
  struct Installed {
    Installed(LogSweeper& sweeper, Clock& clock) {
      // Passing the current time as the first due time makes the first pass run at once. The
      // callback holds a reference to the sweeper, so it must be removed before the sweeper goes
      // away.
      SetLogSweep([&sweeper] { sweeper.CleanLogPass(); }, clock, clock.SteadyNow(),
                  kCleanLogPeriod);
    }
    ~Installed() { ClearLogSweep(); }
  };
  // Declared after the sweeper, so it is destroyed first, even when an ASSERT leaves the test
  // early. The optional lets the test end the sweep midway through reset, and building in place
  // avoids a temporary whose destructor would clear the sweep at once.
  std::optional<Installed> installed(std::in_place, sweeper, clock_);
  // The writer runs on its own thread. Once it waits on the clock its first pass is over, and the
  // directory can be checked.
  ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == 1; }));
  EXPECT_TRUE(Names().empty());

  Make("agent202311141.log", 90000);
  // One second short of the period of 600, so the new file must still be there although its age is
  // past the retention. The last second then makes the pass due.
  clock_.Advance(599s);
  ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == 1; }));
  EXPECT_EQ(Names(), std::vector<std::string>{"agent202311141.log"});
  clock_.Advance(1s);
  EXPECT_TRUE(support::PollUntil([&] { return Names().empty(); }));
  ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == 1; }));

  installed.reset();
  // With no sweep left the writer no longer sleeps on the clock. The next file is old enough to be
  // removed, so its survival after a full period shows that no further pass ran.
  EXPECT_TRUE(support::PollUntil([&] { return clock_.Sleepers() == 0; }));
  Make("agent202311142.log", 90000);
  clock_.Advance(kCleanLogPeriod);
  FlushLog(5000);
  EXPECT_EQ(Names(), std::vector<std::string>{"agent202311142.log"});
}

}  // namespace
}  // namespace core
