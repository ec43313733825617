/*
 * Checks which lines, under which numbers, a FileFollower hands out while its file grows, is
 * truncated, renamed or removed. Reader runs the follower on a background thread and collects its
 * lines under a mutex. A test changes the file, calls Tick to move the fake clock on by one poll
 * period, then Take to fetch what arrived. Tick waits for the follower to sleep again, so the
 * lines are in place before Take looks.
 */
#include "host/file_follower.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/poll.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using Line = std::pair<std::string, int64_t>;

// Runs a follower on its own thread and keeps what it delivers. The follower is idle (asleep on
// the fake clock with nothing left to hand out) once the clock has one waiter.
class Reader {
 public:
  Reader(std::string path, support::FakeClock& clock, FileFollower::Options options = {})
      : clock_(clock), options_(options) {
    auto follower = FileFollower::Create(std::move(path), clock, options);
    EXPECT_TRUE(follower.has_value());
    thread_ = std::jthread([this, f = std::move(*follower)](std::stop_token stop) mutable {
      // The jthread destructor requests stop on this token before it joins, so an empty result
      // from Next is what lets the Reader be destroyed.
      while (auto line = f.Next(stop)) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line->text, line->number);
      }
    });
    // Existing content is read before the constructor returns, so a test may call Take without a
    // Tick first.
    Settle();
  }

  void Settle() {
    // A timeout is recorded as a failure but returns from Settle alone; the calling test carries
    // on.
    ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == 1; }));
  }
  // One poll period: the follower looks at the file again and hands out what it finds.
  void Tick() {
    clock_.Advance(options_.poll);
    Settle();
  }
  // Lines delivered since the last call.
  std::vector<Line> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  support::FakeClock& clock_;
  const FileFollower::Options options_;
  std::mutex mu_;  // guards lines_
  std::vector<Line> lines_;
  // Declared last so that it is destroyed first: the thread is joined while mu_ and lines_ still
  // exist.
  std::jthread thread_;
};

void Append(const std::string& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next Tick.
  std::ofstream(path, std::ios::app) << text;
}

class FileFollowerTest : public ::testing::Test {
 protected:
  std::string Path() const { return host_.fs().Var("log/messages"); }

  support::TempHost host_;
  support::FakeClock clock_;
};

TEST_F(FileFollowerTest, DeliversTheFileThenWhatIsAppendedOnceItsLineIsComplete) {
  host_.Write("var/log/messages", "a\nb\n");
  Reader reader(Path(), clock_);
  EXPECT_THAT(reader.Take(), ElementsAre(Line{"a", 1}, Line{"b", 2}));

  Append(Path(), "c\nd");
  reader.Tick();
  EXPECT_THAT(reader.Take(), ElementsAre(Line{"c", 3}));
  Append(Path(), "\n");
  reader.Tick();
  EXPECT_THAT(reader.Take(), ElementsAre(Line{"d", 4}));
  reader.Tick();
  EXPECT_THAT(reader.Take(), IsEmpty());
}

TEST_F(FileFollowerTest, TruncationReopensAtLineOne) {
  host_.Write("var/log/messages", "a\nb\nc\n");
  Reader reader(Path(), clock_);
  EXPECT_EQ(reader.Take().size(), 3u);

  // Two bytes now stand where six had been read.
  host_.Write("var/log/messages", "x\n");
  reader.Tick();
  EXPECT_THAT(reader.Take(), ElementsAre(Line{"x", 1}));
}

TEST_F(FileFollowerTest, RenameRotationFinishesTheOldFileThenReadsTheNewOneFromLineOne) {
  host_.Write("var/log/messages", "a\n");
  Reader reader(Path(), clock_);
  EXPECT_THAT(reader.Take(), ElementsAre(Line{"a", 1}));

  // Written just before the rotation, the last one without its line end.
  Append(Path(), "b\nlast");
  std::filesystem::rename(Path(), Path() + ".1");
  host_.Write("var/log/messages", "n1\nn2\n");
  reader.Tick();
  EXPECT_THAT(reader.Take(),
              ElementsAre(Line{"b", 2}, Line{"last", 3}, Line{"n1", 1}, Line{"n2", 2}));
}

TEST_F(FileFollowerTest, MissingOrRemovedFileIsWaitedFor) {
  Reader reader(Path(), clock_);
  reader.Tick();
  EXPECT_THAT(reader.Take(), IsEmpty());

  host_.Write("var/log/messages", "a\nb\n");
  reader.Tick();
  EXPECT_THAT(reader.Take(), ElementsAre(Line{"a", 1}, Line{"b", 2}));

  host_.Remove("var/log/messages");
  reader.Tick();
  reader.Tick();
  EXPECT_THAT(reader.Take(), IsEmpty());
  host_.Write("var/log/messages", "c\n");
  reader.Tick();
  EXPECT_THAT(reader.Take(), ElementsAre(Line{"c", 1}));
}

TEST_F(FileFollowerTest, OverlongLineIsCutAndStillCountsAsOneLine) {
  host_.Write("var/log/messages", "0123456789abc\nshort\n");
  FileFollower::Options options;
  options.max_line = 8;
  Reader reader(Path(), clock_, options);
  EXPECT_THAT(reader.Take(), ElementsAre(Line{"01234567", 1}, Line{"short", 2}));

  // Longer than a whole read, arriving in two pieces.
  Append(Path(), std::string(100 * 1024, 'x'));
  reader.Tick();
  Append(Path(), "yy\nnext\n");
  reader.Tick();
  EXPECT_THAT(reader.Take(), ElementsAre(Line{"xxxxxxxx", 3}, Line{"next", 4}));
}

TEST(FileFollowerCreateTest, RefusesAnEmptyPath) {
  support::FakeClock clock;
  EXPECT_FALSE(FileFollower::Create("", clock, {}).has_value());
}

}  // namespace
}  // namespace host
