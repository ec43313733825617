#include "upload/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "support/fake_clock.h"
#include "support/fake_sender.h"
#include "support/faulty_spool_fs.h"
#include "support/pipeline.h"
#include "support/poll.h"
#include "upload/stats.h"

namespace upload {
namespace {

using namespace support;
using std::chrono::milliseconds;
using std::chrono::seconds;

class SpoolTest : public ::testing::Test {
 protected:
  // The body runs once the members are built, so net_ and spool_ are constructed while config_ is
  // still empty. It has to be this way round because the configuration needs the server's address.
  SpoolTest() {
    cfg_ = PipelineConfig(root_.path(), net_.server.address());
    config_.Set(cfg_);
    dir_ = cfg_->resend.datadir;
    gray_dir_ = cfg_->resend.datadirgray;
  }

  // Called from the initialiser of spool_, while the fixture is still being built, so it may use
  // just members declared before spool_.
  SpoolOptions Options() {
    SpoolOptions o;
    o.fs = &fs_;
    o.refill_period = milliseconds(2);
    // Four failed reads in a row make a pass give a file up; the failed-read test below counts
    // against this number.
    o.max_failed_reads = 4;
    return o;
  }

  // Changes the configuration by copy and swap.
  void Edit(const std::function<void(core::GlobalConfig&)>& edit) {
    // A new object is swapped in, so a reader holding the old configuration sees no change. cfg_,
    // dir_ and gray_dir_ keep their values from the constructor; a test that edits a path must
    // pass the new one itself.
    auto next = std::make_shared<core::GlobalConfig>(*config_.Get());
    edit(*next);
    config_.Set(next);
  }

  // A spool file `stamp` in dir holding exactly `text`.
  // Written aside and renamed into place, so a running refill task never sees
  // it half-written.
  fs::path PutFile(const std::string& dir, int64_t stamp, const std::string& text) {
    fs::path p = fs::path(dir) / std::to_string(stamp);
    // The aside file lies outside dir, where a listing of dir cannot pick it up.
    fs::path aside = root_.path() / ("aside_" + std::to_string(stamp));
    WriteWhole(aside, text);
    fs::create_directories(dir);
    fs::rename(aside, p);
    return p;
  }

  std::vector<std::string> ReceivedTags() {
    std::vector<std::string> tags;
    for (const auto& s : net_.server.transfer().Samples()) tags.push_back(s.tags());
    return tags;
  }

  TempRoot root_;
  core::ConfigStore config_;
  TransferStats stats_;
  Loopback net_{config_, stats_};
  std::shared_ptr<core::GlobalConfig> cfg_;
  std::string dir_;
  std::string gray_dir_;
  FaultySpoolFs fs_;
  std::atomic<int64_t> now_{kT0};
  ScriptedClock clock_{now_};
  Spool spool_{config_, clock_, stats_, net_.client, Options()};
};

// ---- file names ----

TEST(SpoolName, ParsesDecimalIntegersOnly) {
  struct Case {
    std::string name;
    std::optional<int64_t> want;
  };
  // Both limits of int64_t are accepted and one past the maximum is refused. A sign and leading
  // zeros are fine, but a leading space or trailing characters spoil the whole name, so
  // 1700000000.tmp does not count as a spool file.
  const Case cases[] = {
      {"1700000000", 1700000000},
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"notes.txt", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1700000000.tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseSpoolName(c.name);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
  // The error quotes the name and tells malformed text from a number that does not fit in 64 bits.
  EXPECT_EQ(ParseSpoolName("x1").error(), "parsing \"x1\": invalid syntax");
  EXPECT_EQ(ParseSpoolName("99999999999999999999").error(),
            "parsing \"99999999999999999999\": value out of range");
}

// ---- store side ----

TEST_F(SpoolTest, FirstStoreCreatesFileNamedNowAndLaterStoresAppendWithoutListing) {
  auto a = MakeSamples(3, "a");
  spool_.StartToStore(a, dir_);
  EXPECT_EQ(spool_.StoreTimeStamp(), kT0);
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{std::to_string(kT0)});

  // Within the split time the current file is used without looking at the
  // directory: a listing failure changes nothing.
  fs_.fail_list = true;
  // An age of exactly 60 s still counts as within the split time; the one second added further
  // down makes it 61 and starts the new file.
  now_ += 60;
  auto b = MakeSamples(2, "b");
  spool_.StartToStore(b, dir_);
  fs_.fail_list = false;
  EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0)), Lines(a) + Lines(b));

  // Past the split time a new file begins.
  now_ += 1;
  auto c = MakeSamples(1, "c");
  spool_.StartToStore(c, dir_);
  EXPECT_EQ(spool_.StoreTimeStamp(), kT0 + 61);
  EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0 + 61)), Lines(c));
}

TEST_F(SpoolTest, YoungFileLeftByEarlierRunIsAppendedTo) {
  auto old = MakeSamples(2, "old");
  // At 30 s the file is younger than the split time. This spool has stored nothing yet, so it can
  // learn of the file just by listing the directory.
  PutFile(dir_, kT0 - 30, Lines(old));
  auto fresh = MakeSamples(2, "fresh");
  spool_.StartToStore(fresh, dir_);
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{std::to_string(kT0 - 30)});
  EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0 - 30)), Lines(old) + Lines(fresh));
  // The file was found, not made: the current time stays unset.
  EXPECT_EQ(spool_.StoreTimeStamp(), 0);
}

TEST_F(SpoolTest, OldFileIsNotAppendedToAndNewFileIsCreated) {
  // One second past the limit of 60. The text is no sample line, which shows that the old file is
  // left byte for byte as it was.
  PutFile(dir_, kT0 - 61, "x\n");
  spool_.StartToStore(MakeSamples(1), dir_);
  EXPECT_EQ(DirNames(dir_),
            (std::vector<std::string>{std::to_string(kT0 - 61), std::to_string(kT0)}));
  EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0 - 61)), "x\n");
}

TEST_F(SpoolTest, CreatingTheCurrentFileNeverTruncatesIt) {
  // Create must succeed for a missing file and for an existing one, and leave the contents of the
  // latter alone; truncating would wipe samples already stored under that name.
  EXPECT_TRUE(PosixSpoolFs().Create((root_.path() / "kept").string()));
  WriteWhole(root_.path() / "kept", "line\n");
  ASSERT_TRUE(PosixSpoolFs().Create((root_.path() / "kept").string()));
  EXPECT_EQ(ReadWhole(root_.path() / "kept"), "line\n");

  // A negative split time makes even a file of this very second too old, so
  // GetDataFileName goes on to create a file that already exists.
  Edit([](core::GlobalConfig& c) { c.resend.splittime = -1; });
  PutFile(dir_, kT0, "stored\n");
  EXPECT_EQ(spool_.GetDataFileName(dir_, kT0), std::to_string(kT0));
  EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0)), "stored\n");
}

TEST_F(SpoolTest, StrayNamesAreSkippedAndNeverLeadToFileZero) {
  WriteWhole(fs::path(dir_) / "notes.txt", "my notes\n");
  auto batch = MakeSamples(4);
  spool_.StartToStore(batch, dir_);
  // There is no file named 0: a name that fails to parse must not pass for stamp zero.
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{std::to_string(kT0), "notes.txt"}));
  EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0)), Lines(batch));

  // The batch is resent once the file is ready; the stray file stays as it is.
  now_ += 61;
  // The empty stop token can never ask for a stop, so the pass ends by itself when no ready file
  // is left.
  spool_.FillPass({}, dir_);
  EXPECT_EQ(ReceivedTags().size(), 4u);
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(ReadWhole(fs::path(dir_) / "notes.txt"), "my notes\n");
  const std::string log = root_.Log();
  // A lower bound, since more than one listing may meet the stray file and log it again.
  EXPECT_GE(Count(log,
                  "[cache][getDataFileName] Invalid file Name: notes.txt, err: parsing "
                  "\"notes.txt\": invalid syntax"),
            1u);
  EXPECT_GE(Count(log, "[cache][getFileNameArr] Invalid file Name: notes.txt"), 1u);
}

TEST_F(SpoolTest, StoreWhenTheDirectoryCannotBeListedGoesToAFileNamedNow) {
  fs_.fail_list = true;
  // Without a listing the spool cannot tell whether a young file exists, so it falls back to the
  // clock for the name and loses no samples. The current time stays 0, as it does for a file that
  // was found.
  spool_.StartToStore(MakeSamples(2), dir_);
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{std::to_string(kT0)});
  EXPECT_EQ(spool_.StoreTimeStamp(), 0);
  EXPECT_EQ(Count(root_.Log(), "[cache][getDataFileName] Find data dir err: "), 1u);
}

TEST_F(SpoolTest, UnwritableSpoolLosesTheBatchWithALineAndLaterBatchesGoThrough) {
  fs_.fail_open_write = true;
  spool_.StartToStore(MakeSamples(3, "lost"), dir_);
  // One switch fails both the creation and the opening, hence one line from each step: the store
  // is still tried after the creation failed.
  EXPECT_EQ(Count(root_.Log(), "[cache][storeThroughBuff] failed to open write file: "), 1u);
  EXPECT_EQ(Count(root_.Log(), "[cache][getDataFileName] Create file "), 1u);

  fs_.fail_open_write = false;
  auto kept = MakeSamples(3, "kept");
  spool_.StartToStore(kept, dir_);
  EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0)), Lines(kept));
}

TEST_F(SpoolTest, DiskFullLosesOnlyWhatDidNotFitAndKeepsTheFileLineAligned) {
  auto first = MakeSamples(1, "first");
  spool_.StartToStore(first, dir_);
  // Room for a few bytes only: the next batch is cut short by the disk.
  fs_.space_left = 10;
  auto lost = MakeSamples(3, "lost");
  spool_.StartToStore(lost, dir_);
  // One line for each of the three lost samples, not one for the failed write.
  EXPECT_EQ(Count(root_.Log(), "[cache][storeThroughBuff] Write data: "), 3u);
  const fs::path file = fs::path(dir_) / std::to_string(kT0);
  // Any bytes that did reach the disk must not remain, or the first line of the next batch would
  // be joined to them and become unreadable.
  EXPECT_EQ(ReadWhole(file), Lines(first));

  // Room again: later batches go through whole.
  fs_.space_left = -1;
  auto later = MakeSamples(2, "later");
  spool_.StartToStore(later, dir_);
  EXPECT_EQ(ReadWhole(file), Lines(first) + Lines(later));
}

TEST_F(SpoolTest, LargeBatchOnAFullDiskLosesOnlyTheSamplesOfFailedWrites) {
  auto batch = MakeSamples(500);
  fs_.space_left = 8192;  // room for about two buffers
  spool_.StartToStore(batch, dir_);
  const std::string got = ReadWhole(fs::path(dir_) / std::to_string(kT0));
  ASSERT_FALSE(got.empty());
  // With a newline at the very end, the search in the loop below finds one for each line.
  EXPECT_EQ(got.back(), '\n');
  // Every line in the file is a whole line of the batch, in batch order; what
  // did not fit is logged sample by sample.
  size_t next = 0;
  size_t kept = 0;
  // Walks the file line by line while next moves forward through the batch to the sample with the
  // same text; samples passed over are the lost ones. As next never goes back, a line stored twice
  // or out of order would run it to the end and fail the assertion.
  for (size_t at = 0; at < got.size();) {
    const size_t nl = got.find('\n', at);
    const std::string line = got.substr(at, nl - at + 1);
    while (next < batch.size() && Lines({batch[next]}) != line) ++next;
    ASSERT_LT(next, batch.size()) << "not a line of the batch: " << line;
    ++next;
    ++kept;
    at = nl + 1;
  }
  EXPECT_LT(kept, 500u);
  // Kept and logged samples must add up to the batch: if 60 lines were kept, 440 would have to be
  // logged.
  EXPECT_EQ(Count(root_.Log(), "[cache][storeThroughBuff] Write data: "), 500 - kept);
}

TEST_F(SpoolTest, NonFiniteValueLeavesAnEmptyLine) {
  auto batch = MakeSamples(3);
  // JSON has no form for NaN, so this sample yields no text, but its newline is still written and
  // its neighbours stay on lines of their own.
  batch[1].value = std::nan("");
  spool_.StartToStore(batch, dir_);
  std::string want;
  want += Lines({batch[0]}) + "\n" + Lines({batch[2]});
  EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0)), want);
}

TEST_F(SpoolTest, FileBeingWrittenIsMarkedOnlyDuringTheStore) {
  const std::string name = std::to_string(kT0);
  EXPECT_FALSE(spool_.FileStates().GetFileState(name));
  // Sets the mark by hand, as if a store were busy with the file.
  spool_.FileStates().ModifyFileState(name, true);
  PutFile(dir_, kT0 - 100, "");
  PutFile(dir_, kT0, "");
  now_ += 200;
  // The ages are now 300 and 200 s, both past the split time, so just the mark can hold the
  // younger file back.
  auto ready = spool_.GetFileNameArr(dir_, now_);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].stamp, kT0 - 100);
  // The gray spool's file of the same name shares the mark.
  PutFile(gray_dir_, kT0, "");
  EXPECT_EQ(spool_.GetFileNameArr(gray_dir_, now_).size(), 0u);

  // A store clears the mark on its way out, also when it fails.
  fs_.fail_open_write = true;
  // The store marks the file itself and must clear the mark on the failing path too; a mark left
  // behind would keep the file from being refilled until the entry expired.
  spool_.StoreThroughBuff(dir_ + "/" + name, MakeSamples(1));
  EXPECT_FALSE(spool_.FileStates().GetFileState(name));
  EXPECT_EQ(spool_.GetFileNameArr(dir_, now_).size(), 2u);
}

TEST_F(SpoolTest, FileStateEntriesExpireAfterAnHour) {
  spool_.FileStates().ModifyFileState("42", true);
  // One second short of the lifetime the entry still holds; when its age equals the lifetime, it
  // reads as unmarked.
  now_ += FileStateMap::kLifetime - 1;
  EXPECT_TRUE(spool_.FileStates().GetFileState("42"));
  now_ += 1;
  EXPECT_FALSE(spool_.FileStates().GetFileState("42"));
  // Setting it again makes a fresh entry; the sweep removes the stale ones.
  spool_.FileStates().ModifyFileState("43", true);
  now_ += FileStateMap::kSweepEvery;
  // The sweep happens inside ModifyFileState. Of the names 42, 43 and 44, just the one set here is
  // left afterwards.
  spool_.FileStates().ModifyFileState("44", false);
  EXPECT_EQ(spool_.FileStates().Size(), 1u);
}

// ---- refill side ----

TEST_F(SpoolTest, FileOf2500LinesIsSentInChunksOf1000And500AndDeleted) {
  auto batch = MakeSamples(2500);
  fs::create_directories(dir_);
  spool_.StoreThroughBuff(dir_ + "/" + std::to_string(kT0 - 100), batch);
  const int64_t before = stats_.unmarshal_failed_num.load();
  spool_.FillPass({}, dir_);
  EXPECT_EQ(net_.UpdateSizes(), (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_TRUE(DirNames(dir_).empty());
  EXPECT_EQ(spool_.LatestFileName(), kT0 - 100);
  EXPECT_EQ(stats_.unmarshal_failed_num.load(), before);
  auto got = net_.server.transfer().Samples();
  ASSERT_EQ(got.size(), 2500u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(sample::FromProto(got[i]), batch[i]) << i;
  }
  EXPECT_EQ(stats_.samples_resent.load(), 2500);
  // A 0-32 s pause after each full chunk; after the file, 0-32 s and then
  // 0-999 ms.
  EXPECT_EQ(clock_.RandBounds(), (std::vector<int64_t>{33, 33, 33, 1000}));
  EXPECT_EQ(clock_.Pauses(),
            (std::vector<milliseconds>{seconds(32), seconds(32), seconds(32), milliseconds(999)}));
}

TEST_F(SpoolTest, FailedFirstChunkIsDeliveredByThePersistentSend) {
  PutFile(dir_, kT0 - 100, Lines(MakeSamples(2500)));
  net_.server.transfer().update.FailNext(3, support::Unavailable());
  const int64_t retries = stats_.transfer_retry_num.load();
  spool_.FillPass({}, dir_);
  // The first chunk appears four times, three failed attempts of the ordinary send and one success
  // of the persistent send; then come the second 1000 and the last 500.
  EXPECT_EQ(net_.UpdateSizes(), (std::vector<size_t>{1000, 1000, 1000, 1000, 1000, 500}));
  EXPECT_TRUE(DirNames(dir_).empty());
  // Three attempts failed but two of them are retries. The persistent send's successful call is a
  // first attempt again and adds nothing.
  EXPECT_EQ(stats_.transfer_retry_num.load() - retries, 2);
  EXPECT_EQ(Count(root_.Log(), "[cache][sendData] Filled point sender to transfer failed, retry "),
            3u);
}

TEST_F(SpoolTest, PersistentSendGivesUpWhenANewerFileIsReadyAndThatFileGoesFirst) {
  const auto older = PutFile(dir_, kT0 - 200, Lines(MakeSamples(1000, "older")));
  net_.server.transfer().update.FailWith(support::Unavailable());
  // While the persistent send waits, a newer file becomes ready.
  int pauses = 0;
  // The new file appears at the fifth pause. One ordinary send pauses twice, so by then the
  // persistent send is under way.
  clock_.SetOnPause([&](milliseconds) {
    if (++pauses == 5) PutFile(dir_, kT0 - 100, Lines(MakeSamples(3, "newer")));
  });
  spool_.FillPass({}, dir_);
  EXPECT_EQ(DirNames(dir_).size(), 2u);
  EXPECT_EQ(ReadWhole(older), Lines(MakeSamples(1000, "older"))) << "the file stays whole";

  clock_.SetOnPause(nullptr);
  net_.server.transfer().update.Reset();
  // Drops the failed calls from the record, so the sizes checked below belong to the second pass
  // alone.
  net_.server.transfer().ClearRecord();
  spool_.FillPass({}, dir_);
  EXPECT_EQ(spool_.LatestFileName(), kT0 - 100);
  // The three samples of the newer file go before the 1000 of the older one.
  EXPECT_EQ(net_.UpdateSizes(), (std::vector<size_t>{3, 1000}));
  EXPECT_TRUE(DirNames(dir_).empty());
}

TEST_F(SpoolTest, NewestReadyFileIsSentFirstAndYoungFilesWait) {
  PutFile(dir_, kT0 - 300, Lines(MakeSamples(1, "oldest")));
  PutFile(dir_, kT0 - 200, Lines(MakeSamples(1, "middle")));
  PutFile(dir_, kT0 - 100, Lines(MakeSamples(1, "newest")));
  // Just 10 s old, so a store may still append to it; deleting it after a send could lose such
  // lines.
  PutFile(dir_, kT0 - 10, Lines(MakeSamples(1, "current")));
  spool_.FillPass({}, dir_);
  std::vector<std::string> order;
  for (const auto& s : net_.server.transfer().Samples()) order.push_back(s.metric());
  EXPECT_EQ(order, (std::vector<std::string>{"newest", "middle", "oldest"}));
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{std::to_string(kT0 - 10)});
}

TEST_F(SpoolTest, PassStopsAtTheFirstFileThatIsNotDelivered) {
  PutFile(dir_, kT0 - 200, Lines(MakeSamples(1, "older")));
  PutFile(dir_, kT0 - 100, Lines(MakeSamples(1, "newer")));
  net_.server.transfer().update.FailWith(support::Unavailable());
  // The persistent send gives up as soon as the newest ready file changed;
  // a stop token ends it here instead.
  std::stop_source stop;
  int pauses = 0;
  // With the server failing and no newer file turning up, the persistent send would keep retrying;
  // the sixth pause asks it to stop.
  clock_.SetOnPause([&](milliseconds) {
    if (++pauses == 6) stop.request_stop();
  });
  spool_.FillPass(stop.get_token(), dir_);
  // A set, because failed attempts record the same sample again and again. That "older" is missing
  // from it shows that the pass did not move on.
  std::set<std::string> metrics;
  for (const auto& s : net_.server.transfer().Samples()) metrics.insert(s.metric());
  EXPECT_EQ(metrics, std::set<std::string>{"newer"});
  EXPECT_EQ(DirNames(dir_).size(), 2u);
}

TEST_F(SpoolTest, ANumberNamedDirectoryIsSkippedAndLoggedOnce) {
  // By its name this would be the newest ready file. The inner directory makes it non-empty, so a
  // simple remove could not clear it away either.
  fs::create_directories(fs::path(dir_) / std::to_string(kT0 - 100) / "inner");
  auto good = MakeSamples(2);
  PutFile(dir_, kT0 - 200, Lines(good));
  spool_.FillPass({}, dir_);
  spool_.FillPass({}, dir_);
  spool_.StartToStore(good, dir_);  // never chosen as the file to append to
  EXPECT_EQ(ReceivedTags(), (std::vector<std::string>{"i=0", "i=1"}));
  EXPECT_TRUE(fs::is_directory(fs::path(dir_) / std::to_string(kT0 - 100) / "inner"));
  const std::string log = root_.Log();
  // Two passes and a store meet the directory, yet it is logged just the first time.
  EXPECT_EQ(Count(log, "skip directory in data dir"), 1u);
  EXPECT_EQ(Count(log, "read file err"), 0u);
}

TEST_F(SpoolTest, AHugeCorruptLineIsLoggedAsItsFirstKibibyteAndLength) {
  auto good = MakeSamples(1);
  // 3 << 20 is 3145728, the length that the log line has to give after the first 1024 characters.
  const std::string huge(3 << 20, 'x');
  PutFile(dir_, kT0 - 100, huge + "\n" + Lines(good));
  spool_.FillPass({}, dir_);
  EXPECT_EQ(ReceivedTags(), std::vector<std::string>{"i=0"});
  const std::string log = root_.Log();
  // The whole log stays below 65536 bytes, so the 3 MiB line cannot have been written out in full
  // anywhere.
  EXPECT_LT(log.size(), 64u << 10);
  EXPECT_EQ(Count(log, "unmarshal failed, content: " + std::string(1024, 'x') +
                           "... (3145728 "
                           "bytes), err="),
            1u);
}

TEST_F(SpoolTest, LinesPastTheBoundAreSkippedWholeAndTheGoodLinesAfterThemAreSent) {
  auto good = MakeSamples(3);
  struct Case {
    std::string name;
    std::string bad;  // written before the good lines
    uint64_t size;    // the bad line's length in the log
  };
  const uint64_t bound = Spool::kMaxLineBytes;
  const Case cases[] = {
      {"one byte over", std::string(bound + 1, 'y') + "\n", bound + 1},
      {"zeros without a line feed", std::string(bound + 5000, '\0'), bound + 5000 + 0},
  };
  for (const auto& c : cases) {
    net_.server.transfer().ClearRecord();
    const int64_t before = stats_.unmarshal_failed_num.load();
    // The zeros case ends in the good lines' first line: it is part of the over-long line.
    const std::string text = c.bad + Lines(good);
    PutFile(dir_, kT0 - 100, text);
    spool_.FillPass({}, dir_);
    const bool swallowed = c.bad.back() != '\n';
    const uint64_t size = swallowed ? c.size + Lines({good[0]}).size() - 1 : c.size;
    EXPECT_EQ(stats_.unmarshal_failed_num.load() - before, 1) << c.name;
    EXPECT_EQ(ReceivedTags(), swallowed ? (std::vector<std::string>{"i=1", "i=2"})
                                        : (std::vector<std::string>{"i=0", "i=1", "i=2"}))
        << c.name;
    EXPECT_TRUE(DirNames(dir_).empty()) << c.name;
    EXPECT_EQ(Count(root_.Log(), "... (" + std::to_string(size) + " bytes), err=line longer than " +
                                     std::to_string(bound) + " bytes"),
              1u)
        << c.name;
  }
  // A line just at the bound is still parsed (and fails as JSON, not as too long).
  PutFile(dir_, kT0 - 100, std::string(bound, 'z') + "\n");
  spool_.FillPass({}, dir_);
  EXPECT_EQ(Count(root_.Log(), "(" + std::to_string(bound) + " bytes), err=line longer"), 0u);
}

TEST_F(SpoolTest, ASparseFileOfZerosIsReadWithinTheBoundAndDeleted) {
  auto good = MakeSamples(2);
  PutFile(dir_, kT0 - 200, Lines(good));
  // 256 MiB of zeros that take no disk: one line without a line feed.
  const fs::path sparse = fs::path(dir_) / std::to_string(kT0 - 100);
  { std::ofstream(sparse, std::ios::binary).put('\0'); }
  fs::resize_file(sparse, uint64_t{256} << 20);
  const int64_t before = stats_.unmarshal_failed_num.load();
  spool_.FillPass({}, dir_);
  EXPECT_EQ(stats_.unmarshal_failed_num.load() - before, 1);
  EXPECT_EQ(ReceivedTags(), (std::vector<std::string>{"i=0", "i=1"}));
  EXPECT_TRUE(DirNames(dir_).empty());
  EXPECT_EQ(Count(root_.Log(), "... (268435456 bytes), err=line longer than"), 1u);
}

// Entries named like ready spool files that are not regular files are never opened for
// reading or writing (a FIFO would hold the open for good, a link leads out of the spool):
// the refill passes them over to the older good file, stores never choose them, and each is
// logged once however many passes see it.
TEST_F(SpoolTest, FifosLinksAndDevicesNamedLikeSpoolFilesAreSkippedAndLoggedOnce) {
  const fs::path outside = root_.path() / "outside";
  const std::string outside_text = Lines(MakeSamples(2, "outside"));
  WriteWhole(outside, outside_text);
  struct Case {
    std::string kind;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      // The zero device: endless zeros without a line feed.
      {"device",
       [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0); }},
  };
  int64_t offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    if (c.kind == "device" && ::geteuid() != 0) continue;  // mknod needs root
    // Paths of their own: each is logged once for the life of the spool.
    offset += 1;
    net_.server.transfer().ClearRecord();
    auto good = MakeSamples(2, "good");
    PutFile(dir_, kT0 - 200, Lines(good));
    // Ready by age, and also the newest file within the split time for a store.
    const fs::path odd = fs::path(dir_) / std::to_string(kT0 - 100 - offset);
    const fs::path current = fs::path(dir_) / std::to_string(kT0 - 10 - offset);
    c.make(odd);
    c.make(current);

    // A pass stuck in the FIFO's open is let go after a while, so that the test fails.
    auto pass = std::async(std::launch::async, [&] {
      spool_.FillPass({}, dir_);
      spool_.FillPass({}, dir_);
    });
    if (pass.wait_for(10s) != std::future_status::ready) {
      for (const auto& p : {odd, current}) {
        int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      ADD_FAILURE() << "the pass blocked in an open";
    }
    pass.get();
    std::vector<std::string> metrics;
    for (const auto& s : net_.server.transfer().Samples()) metrics.push_back(s.metric());
    EXPECT_EQ(metrics, (std::vector<std::string>{"good", "good"}));

    spool_.StartToStore(MakeSamples(1, "stored"), dir_);
    EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0)), Lines(MakeSamples(1, "stored")));
    EXPECT_EQ(ReadWhole(outside), outside_text) << "written through a link";
    EXPECT_EQ(fs::symlink_status(odd).type() == fs::file_type::regular, false);
    EXPECT_EQ(Count(root_.Log(),
                    "skip " + c.kind + " in data dir, not a regular file: " + odd.string() + "\n"),
              1u);
    EXPECT_EQ(Count(root_.Log(), "skip " + c.kind + " in data dir, not a regular file: " +
                                     current.string() + "\n"),
              1u);
    fs::remove(odd);
    fs::remove(current);
    fs::remove(fs::path(dir_) / std::to_string(kT0));
  }
  // Opened directly, not after a scan: refused without blocking and without following.
  const fs::path fifo = root_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = root_.path() / "link";
  fs::create_symlink(outside, link);
  for (const auto& p : {fifo, link}) {
    auto r = PosixSpoolFs().OpenRead(p.string());
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code, core::Error::Code::kNotRegular) << p;
    auto w = PosixSpoolFs().OpenAppend(p.string());
    ASSERT_FALSE(w) << p;
    EXPECT_EQ(w.error().code, core::Error::Code::kNotRegular) << p;
  }
  EXPECT_EQ(ReadWhole(outside), outside_text);
}

TEST_F(SpoolTest, SkippedEntriesAreLoggedOncePerPathUpToTheBound) {
  const size_t n = Spool::kMaxSkippedPaths + 6;
  fs::create_directories(dir_);
  for (size_t i = 0; i < n; ++i) {
    fs::create_symlink("/dev/null", fs::path(dir_) / std::to_string(kT0 - 1000 - i));
  }
  spool_.FillPass({}, dir_);
  spool_.FillPass({}, dir_);
  EXPECT_EQ(Count(root_.Log(), "skip symbolic link in data dir"), Spool::kMaxSkippedPaths);
  EXPECT_EQ(DirNames(dir_).size(), n) << "skipped, never deleted";
}

// A clock once set ahead left a file named in the future: it is resent now instead of when the
// clock reaches its name, and new batches go to a file named after the current time.
TEST_F(SpoolTest, FileNamedMoreThanTheSplitTimeAheadIsReadyAndNotAppendedTo) {
  auto future = MakeSamples(2, "future");
  PutFile(dir_, kT0 + 61, Lines(future));
  PutFile(dir_, kT0 + 60, Lines(MakeSamples(1, "near")));  // within the split time: current
  auto batch = MakeSamples(1, "new");
  spool_.StartToStore(batch, dir_);
  EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0 + 61)), Lines(future));
  EXPECT_EQ(ReadWhole(fs::path(dir_) / std::to_string(kT0 + 60)),
            Lines(MakeSamples(1, "near")) + Lines(batch));

  spool_.FillPass({}, dir_);
  std::vector<std::string> metrics;
  for (const auto& s : net_.server.transfer().Samples()) metrics.push_back(s.metric());
  EXPECT_EQ(metrics, (std::vector<std::string>{"future", "future"}));
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{std::to_string(kT0 + 60)});

  // The clock set back while a file is current: the next store starts a file named now.
  fs::remove_all(dir_);
  spool_.StartToStore(batch, dir_);
  ASSERT_EQ(spool_.StoreTimeStamp(), kT0);
  now_ = kT0 - 1000;
  spool_.StartToStore(batch, dir_);
  EXPECT_EQ(spool_.StoreTimeStamp(), kT0 - 1000);
  EXPECT_EQ(DirNames(dir_),
            (std::vector<std::string>{std::to_string(kT0 - 1000), std::to_string(kT0)}));
  auto ready = spool_.GetFileNameArr(dir_, now_);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].stamp, kT0);
}

TEST_F(SpoolTest, LineThatIsNotJsonIsCountedAndTheRestIsSent) {
  auto good = MakeSamples(4);
  PutFile(dir_, kT0 - 100,
          Lines({good[0], good[1]}) + "this is not json\n" + Lines({good[2], good[3]}));
  const int64_t before = stats_.unmarshal_failed_num.load();
  spool_.FillPass({}, dir_);
  // A bad line is counted and passed over. The file is deleted all the same; kept, it would have
  // its good lines sent again by the next pass.
  EXPECT_EQ(stats_.unmarshal_failed_num.load() - before, 1);
  EXPECT_EQ(ReceivedTags(), (std::vector<std::string>{"i=0", "i=1", "i=2", "i=3"}));
  EXPECT_TRUE(DirNames(dir_).empty());
  EXPECT_EQ(Count(root_.Log(),
                  "[receiver][ReadThroughBuff] unmarshal failed, content: this is not json, err="),
            1u);
}

TEST_F(SpoolTest, FileCutInItsLastLineLosesOnlyThatLine) {
  auto good = MakeSamples(5);
  std::string text = Lines(good);
  std::string cut = Lines(MakeSamples(1, "cut"));
  // Half a line without a newline, as an interrupted write leaves it. The reader must treat this
  // tail as a line too, or the loss would go uncounted.
  text += cut.substr(0, cut.size() / 2);
  PutFile(dir_, kT0 - 100, text);
  const int64_t before = stats_.unmarshal_failed_num.load();
  spool_.FillPass({}, dir_);
  EXPECT_EQ(stats_.unmarshal_failed_num.load() - before, 1);
  EXPECT_EQ(ReceivedTags().size(), 5u);
  EXPECT_TRUE(DirNames(dir_).empty());
}

TEST_F(SpoolTest, AppendingToACutFileStartsOnAFreshLine) {
  std::string cut = Lines(MakeSamples(1, "cut"));
  // The 20 bytes at the end have no newline. Were the next batch appended directly, its first
  // sample would merge with them and be lost as well.
  PutFile(dir_, kT0 - 30, Lines(MakeSamples(2, "before")) + cut.substr(0, 20));
  auto after = MakeSamples(3, "after");
  spool_.StartToStore(after, dir_);
  // The file keeps its name and is 130 s old now, hence ready for the pass.
  now_ += 100;
  const int64_t before = stats_.unmarshal_failed_num.load();
  spool_.FillPass({}, dir_);
  EXPECT_EQ(stats_.unmarshal_failed_num.load() - before, 1);
  std::multiset<std::string> metrics;
  for (const auto& s : net_.server.transfer().Samples()) metrics.insert(s.metric());
  EXPECT_EQ(metrics.count("before"), 2u);
  EXPECT_EQ(metrics.count("after"), 3u);
}

TEST_F(SpoolTest, LinesLongerThanTheBufferAreReadWhole) {
  auto batch = MakeSamples(3);
  // More than three buffers long and no multiple of the buffer size, so the line spans several
  // buffers and ends in the middle of one.
  batch[1].tags = "long=" + std::string(3 * Spool::kBufferSize + 17, 'x');
  fs::create_directories(dir_);
  spool_.StoreThroughBuff(dir_ + "/" + std::to_string(kT0 - 100), batch);
  const int64_t before = stats_.unmarshal_failed_num.load();
  spool_.FillPass({}, dir_);
  EXPECT_EQ(stats_.unmarshal_failed_num.load(), before);
  auto got = net_.server.transfer().Samples();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].tags(), batch[1].tags);
  EXPECT_EQ(got[2].tags(), "i=2");
}

TEST_F(SpoolTest, FailedReadsAreRetriedAndAFileThatKeepsFailingIsGivenUpForThePass) {
  // Two failed reads (fewer than the bound of 4): the file is still read whole.
  PutFile(dir_, kT0 - 100, Lines(MakeSamples(10)));
  fs_.failing_reads = 2;
  spool_.FillPass({}, dir_);
  EXPECT_EQ(ReceivedTags().size(), 10u);
  EXPECT_TRUE(DirNames(dir_).empty());

  // The newest file meets four failed reads in a row and is given up; the
  // older file still gets its turn, and the newer one is sent by the next pass.
  net_.server.transfer().ClearRecord();
  PutFile(dir_, kT0 - 200, Lines(MakeSamples(2, "older")));
  PutFile(dir_, kT0 - 100, Lines(MakeSamples(3, "newer")));
  // The four failures reach the bound on the newer file and are then used up, so the older file
  // can be read.
  fs_.failing_reads = 4;
  fs_.reads = 0;
  spool_.FillPass({}, dir_);
  // Four failed reads, and at most two more for the small older file: giving up must not turn into
  // a busy loop.
  EXPECT_LE(fs_.reads.load(), 4 + 2);
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{std::to_string(kT0 - 100)});
  // The log covers the whole test: two failures from the first part and four from this one.
  EXPECT_EQ(Count(root_.Log(), "[cache][ReadThroughBuff]  read file err: "), 6u);
  spool_.FillPass({}, dir_);
  EXPECT_TRUE(DirNames(dir_).empty());
  EXPECT_EQ(ReceivedTags().size(), 5u);
}

TEST_F(SpoolTest, FileThatCannotBeOpenedStaysAndStopsThePass) {
  PutFile(dir_, kT0 - 100, Lines(MakeSamples(1)));
  fs_.fail_open_read = true;
  spool_.FillPass({}, dir_);
  // A file that could not be read must not be deleted; it waits for a later pass.
  EXPECT_EQ(DirNames(dir_).size(), 1u);
  EXPECT_EQ(Count(root_.Log(), "[cache][ReadThroughBuff]  br err: "), 1u);
}

TEST_F(SpoolTest, FilePastRetentionIsDeletedUnsent) {
  // Ages of 3601 and 3600 s: exactly an hour is still sent, one second more is not.
  PutFile(dir_, kT0 - 3601, Lines(MakeSamples(5)));
  PutFile(dir_, kT0 - 3600, Lines(MakeSamples(1, "kept")));
  spool_.FillPass({}, dir_);
  EXPECT_TRUE(DirNames(dir_).empty());
  auto got = net_.server.transfer().Samples();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metric(), "kept");
}

TEST_F(SpoolTest, FailedDeleteKeepsTheFileForALaterPass) {
  PutFile(dir_, kT0 - 100, Lines(MakeSamples(2)));
  // Sending comes before deleting, so the file that stays behind is sent again by the next pass: 2
  // + 2 samples.
  fs_.fail_remove = true;
  spool_.FillPass({}, dir_);
  EXPECT_EQ(DirNames(dir_).size(), 1u);
  EXPECT_EQ(Count(root_.Log(), "[cache][ReadThroughBuff]  remove file err: "), 1u);
  fs_.fail_remove = false;
  spool_.FillPass({}, dir_);
  EXPECT_TRUE(DirNames(dir_).empty());
  EXPECT_EQ(ReceivedTags().size(), 4u) << "sent twice: delivery is at least once";
}

// ---- space limits ----

constexpr int64_t kMiB = 1 << 20;

// Text of exactly `bytes` bytes in lines of at most 4 KiB, as a spool file's size stands in.
std::string Filler(int64_t bytes) {
  std::string out;
  while (static_cast<int64_t>(out.size()) < bytes) {
    const int64_t line = std::min<int64_t>(4096, bytes - static_cast<int64_t>(out.size()));
    out.append(static_cast<size_t>(line - 1), 'x');
    out += '\n';
  }
  return out;
}

int64_t DirBytes(const std::string& dir) {
  int64_t sum = 0;
  for (const auto& n : DirNames(dir)) sum += static_cast<int64_t>(fs::file_size(fs::path(dir) / n));
  return sum;
}

std::string Name(int64_t stamp) { return std::to_string(stamp); }

TEST_F(SpoolTest, OverMaxSizeTheStoreDeletesTheOldestFilesFirstCountsAndLogsEach) {
  Edit([](core::GlobalConfig& c) { c.resend.maxsize = 1; });
  for (int64_t age : {300, 200, 100}) PutFile(dir_, kT0 - age, Filler(400 * 1024));
  auto batch = MakeSamples(3, "newest");
  spool_.StartToStore(batch, dir_);
  // 1200 KiB before the store: the oldest file makes enough room.
  EXPECT_EQ(DirNames(dir_),
            (std::vector<std::string>{Name(kT0 - 200), Name(kT0 - 100), Name(kT0)}));
  EXPECT_EQ(ReadWhole(fs::path(dir_) / Name(kT0)), Lines(batch));
  EXPECT_EQ(stats_.spool_space_removed_num.load(), 1);
  EXPECT_EQ(Count(root_.Log(), "[WARN][cache][startToStore] remove file for space: " + dir_ + "/" +
                                   Name(kT0 - 300) +
                                   ", size 409600, spool 1228800 bytes, resend.maxsize 1 MiB"),
            1u);
  EXPECT_EQ(spool_.SpoolBytes(dir_), DirBytes(dir_));

  // Later stores keep the running total without listing (a refused listing changes nothing)
  // until the current file has grown the total to the cap.
  const auto more = MakeSamples(200, "more");
  const int64_t batch_bytes = static_cast<int64_t>(Lines(more).size());
  fs_.fail_list = true;
  for (int stores = 0; stores < 100 && spool_.SpoolBytes(dir_) < kMiB; ++stores) {
    now_ += 1;
    spool_.StartToStore(more, dir_);
    EXPECT_EQ(spool_.SpoolBytes(dir_), DirBytes(dir_));
  }
  EXPECT_EQ(stats_.spool_space_removed_num.load(), 1);
  // Then the next store takes the next oldest; the current file stays, and the spool stays
  // within the cap and one batch.
  fs_.fail_list = false;
  now_ += 1;
  spool_.StartToStore(more, dir_);
  EXPECT_LT(DirBytes(dir_), kMiB + batch_bytes);
  EXPECT_EQ(spool_.SpoolBytes(dir_), DirBytes(dir_));
  EXPECT_EQ(stats_.spool_space_removed_num.load(), 2);
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{Name(kT0 - 100), Name(kT0)}));
  EXPECT_EQ(Count(root_.Log(), "remove file for space: " + dir_ + "/" + Name(kT0 - 200)), 1u);
}

TEST_F(SpoolTest, MaxSizeOfZeroOrLessIsNoLimitAndCostsNoCount) {
  for (int64_t maxsize : {0, -1}) {
    Edit([maxsize](core::GlobalConfig& c) { c.resend.maxsize = maxsize; });
    PutFile(dir_, kT0 - 300, Filler(2 * kMiB));
    now_ += 1;
    spool_.StartToStore(MakeSamples(3), dir_);
    EXPECT_EQ(DirNames(dir_).size(), 2u) << maxsize;
    EXPECT_EQ(spool_.SpoolBytes(dir_), -1) << maxsize;
    spool_.GetFileNameArr(dir_, clock_.UnixNow());
    EXPECT_EQ(DirNames(dir_).size(), 2u) << maxsize;
    fs::remove_all(dir_);
  }
  EXPECT_EQ(stats_.spool_space_removed_num.load(), 0);
  EXPECT_EQ(Count(root_.Log(), "remove file for space"), 0u);
}

TEST_F(SpoolTest, CurrentFileAloneOverMaxSizeGoesLastAndTheBatchStartsANewFile) {
  Edit([](core::GlobalConfig& c) { c.resend.maxsize = 1; });
  PutFile(dir_, kT0 - 400, Filler(100));
  PutFile(dir_, kT0 - 10, Filler(kMiB + 10));  // young: the store's file
  auto batch = MakeSamples(2, "newest");
  spool_.StartToStore(batch, dir_);
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{Name(kT0)});
  EXPECT_EQ(ReadWhole(fs::path(dir_) / Name(kT0)), Lines(batch));
  EXPECT_EQ(spool_.StoreTimeStamp(), kT0);
  EXPECT_EQ(stats_.spool_space_removed_num.load(), 2);
  const std::string log = root_.Log();
  EXPECT_LT(log.find("remove file for space: " + dir_ + "/" + Name(kT0 - 400)),
            log.find("remove file for space: " + dir_ + "/" + Name(kT0 - 10)));
}

TEST_F(SpoolTest, BelowMinFreeTheStoreDeletesTheOldestFilesUntilTheFloorHolds) {
  Edit([](core::GlobalConfig& c) { c.resend.minfree = 1; });
  for (int64_t age : {300, 200, 100}) PutFile(dir_, kT0 - age, Filler(400 * 1024));
  fs_.free_bytes = kMiB - 100 * 1024;
  auto batch = MakeSamples(3, "newest");
  spool_.StartToStore(batch, dir_);
  EXPECT_EQ(DirNames(dir_),
            (std::vector<std::string>{Name(kT0 - 200), Name(kT0 - 100), Name(kT0)}));
  EXPECT_EQ(stats_.spool_space_removed_num.load(), 1);
  EXPECT_EQ(Count(root_.Log(), "[cache][startToStore] remove file for space: " + dir_ + "/" +
                                   Name(kT0 - 300) +
                                   ", size 409600, free 946176 bytes, resend.minfree 1 MiB"),
            1u);

  // With nothing older left the current file goes too, and the batch starts a new one.
  fs_.free_bytes = 0;
  now_ += 1;
  auto last = MakeSamples(1, "last");
  spool_.StartToStore(last, dir_);
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{Name(kT0 + 1)});
  EXPECT_EQ(ReadWhole(fs::path(dir_) / Name(kT0 + 1)), Lines(last));
  EXPECT_EQ(stats_.spool_space_removed_num.load(), 4);

  // An unanswered statfs leaves only resend.maxsize (none here): nothing is deleted.
  fs_.fail_statfs = true;
  now_ += 1;
  spool_.StartToStore(MakeSamples(1), dir_);
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{Name(kT0 + 1)});
  EXPECT_EQ(Count(root_.Log(), "[cache][startToStore] free space err: statfs " + dir_), 1u);
}

TEST_F(SpoolTest, ScanRecountsAndTrimsOnlyFilesNoStoreWritesTo) {
  Edit([](core::GlobalConfig& c) { c.resend.maxsize = 1; });
  spool_.StartToStore(MakeSamples(3), dir_);
  ASSERT_EQ(spool_.SpoolBytes(dir_), DirBytes(dir_));
  // Files that came and went behind the spool's back are counted again by the next scan.
  for (int64_t age : {500, 400, 300}) PutFile(dir_, kT0 - age, Filler(400 * 1024));
  PutFile(dir_, kT0 - 30, Filler(400 * 1024));  // young: not ready, not trimmed
  auto ready = spool_.GetFileNameArr(dir_, kT0);
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{Name(kT0 - 300), Name(kT0 - 30), Name(kT0)}));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].stamp, kT0 - 300);
  EXPECT_EQ(spool_.SpoolBytes(dir_), DirBytes(dir_));
  EXPECT_EQ(stats_.spool_space_removed_num.load(), 2);
  EXPECT_EQ(Count(root_.Log(), "[cache][getFileNameArr] remove file for space: "), 2u);

  // A file delivered by the refill leaves the total.
  spool_.FillPass({}, dir_);
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{Name(kT0 - 30), Name(kT0)}));
  EXPECT_EQ(spool_.SpoolBytes(dir_), DirBytes(dir_));

  // The floor on the scan, the same way.
  Edit([](core::GlobalConfig& c) { c.resend.minfree = 1; });
  PutFile(dir_, kT0 - 200, Filler(100));
  fs_.free_bytes = 0;
  EXPECT_TRUE(spool_.GetFileNameArr(dir_, kT0).empty());
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{Name(kT0 - 30), Name(kT0)}));
  EXPECT_EQ(Count(root_.Log(), "[cache][getFileNameArr] remove file for space: " + dir_ + "/" +
                                   Name(kT0 - 200) + ", size 100, free 0 bytes"),
            1u);
}

TEST_F(SpoolTest, EachSpoolDirectoryHasItsOwnMaxSize) {
  Edit([](core::GlobalConfig& c) { c.resend.maxsize = 1; });
  PutFile(dir_, kT0 - 300, Filler(700 * 1024));
  PutFile(gray_dir_, kT0 - 300, Filler(700 * 1024));
  spool_.StartToStore(MakeSamples(3), dir_);
  spool_.StartToStore(MakeSamples(3), gray_dir_);
  EXPECT_EQ(DirNames(dir_).size(), 2u);
  EXPECT_EQ(DirNames(gray_dir_).size(), 2u);
  EXPECT_EQ(stats_.spool_space_removed_num.load(), 0);
}

// The route follows the directory a refill serves: only resend.datadirgray goes
// to the gray service, whatever "gray" the other paths carry.
TEST_F(SpoolTest, RouteFollowsTheSpoolDirectoryNotItsName) {
  const std::string grayhost = (root_.path() / "grayhost" / "spool").string();
  Edit([&](core::GlobalConfig& c) { c.resend.datadir = grayhost; });
  struct Case {
    std::string dir;
    bool gray;
  };
  // A trailing slash must not change the match with the gray directory. grayhost is now the
  // regular directory despite its name, and dir_, which is no longer configured, takes the regular
  // route as well.
  const Case cases[] = {
      {gray_dir_, true},
      {gray_dir_ + "/", true},
      {grayhost, false},
      {dir_, false},
  };
  for (const auto& c : cases) {
    net_.server.transfer().ClearRecord();
    net_.gray.transfer().ClearRecord();
    EXPECT_EQ(spool_.RouteOf(c.dir), c.gray ? "gray" : "") << c.dir;
    PutFile(c.dir, kT0 - 100, Lines(MakeSamples(3)));
    spool_.FillPass({}, c.dir);
    EXPECT_EQ(net_.gray.transfer().Samples().size(), c.gray ? 3u : 0u) << c.dir;
    EXPECT_EQ(net_.server.transfer().Samples().size(), c.gray ? 0u : 3u) << c.dir;
    EXPECT_TRUE(DirNames(c.dir).empty()) << c.dir;
  }
}

TEST_F(SpoolTest, SendDataMakesThreeAttemptsWithRetryCountsAndPauses) {
  struct Case {
    std::string route;
    std::atomic<int64_t>* retries;
  };
  const Case cases[] = {{"", &stats_.transfer_retry_num},
                        {"gray", &stats_.transfer_gray_retry_num}};
  net_.server.transfer().update.FailWith(support::Unavailable());
  net_.gray.transfer().update.FailWith(support::Unavailable());
  for (const auto& c : cases) {
    clock_.ClearRandBounds();
    const int64_t before = c.retries->load();
    auto chunk = MakeSamples(2);
    EXPECT_FALSE(spool_.SendData(chunk, c.route)) << c.route;
    EXPECT_EQ(c.retries->load() - before, 2) << c.route;
    // Three attempts have two pauses between them, drawn below 5 and below 30; none follows the
    // last attempt.
    EXPECT_EQ(clock_.RandBounds(), (std::vector<int64_t>{5, 30})) << c.route;
  }
  EXPECT_EQ(net_.server.transfer().update.CallCount(), 3u);
  EXPECT_EQ(net_.gray.transfer().update.CallCount(), 3u);
  const std::string log = root_.Log();
  EXPECT_EQ(Count(log, "Filled point sender to transfer failed, retry 2 ()"), 1u);
  EXPECT_EQ(Count(log, "Filled point sender to transfer failed, retry 2 (gray)"), 1u);

  net_.server.transfer().update.Reset();
  auto chunk = MakeSamples(1);
  EXPECT_TRUE(spool_.SendData(chunk, ""));
  // An empty chunk succeeds without a regular call; the gray route sends it.
  net_.gray.transfer().update.Reset();
  EXPECT_TRUE(spool_.SendData({}, ""));
  EXPECT_TRUE(spool_.SendData({}, "gray"));
  // Reset leaves the record alone: three failed calls and one good chunk make 4, the empty chunk
  // adding none. On the gray side the fourth call is the empty chunk.
  EXPECT_EQ(net_.server.transfer().update.CallCount(), 4u);
  EXPECT_EQ(net_.gray.transfer().update.CallCount(), 4u);
}

TEST_F(SpoolTest, RefillTaskSendsReadyFilesAndStopsPromptly) {
  PutFile(dir_, kT0 - 100, Lines(MakeSamples(7)));
  clock_.SetRealBelow(milliseconds(2));
  spool_.StartFillPointTimer(dir_);
  ASSERT_TRUE(net_.server.transfer().WaitForSamples(7));
  for (int i = 0; i < 500 && !DirNames(dir_).empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(DirNames(dir_).empty());

  // A stop ends the task also while it keeps retrying a chunk.
  net_.server.transfer().update.FailWith(support::Unavailable());
  PutFile(dir_, kT0 - 70, Lines(MakeSamples(1)));
  ASSERT_TRUE(
      net_.server.transfer().update.WaitForCalls(net_.server.transfer().update.CallCount() + 4));
  const auto t0 = std::chrono::steady_clock::now();
  spool_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(DirNames(dir_).size(), 1u);
}

// The refill on the fake clock with a sender that only counts: how often it wakes is the number
// of the clock's sleeps, whatever the machine's speed.
class RefillWakeTest : public ::testing::Test {
 protected:
  RefillWakeTest() {
    config_.Set(PipelineConfig(root_.path(), "127.0.0.1:1"));
    dir_ = config_.Get()->resend.datadir;
    fs::create_directories(dir_);
    sender_.update_answer = [this](SampleSpan s, int) {
      sent_ += s.size();
      return support::FakeSender::Status();
    };
  }

  // Advances the clock by d and waits until the refill task sleeps again.
  void Step(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    ASSERT_TRUE(PollUntil([&] { return clock_.Waiting() == 1; }));
  }

  TempRoot root_;
  core::ConfigStore config_;
  TransferStats stats_;
  FakeClock clock_;
  std::atomic<size_t> sent_{0};
  support::FakeSender sender_;
  std::string dir_;
  Spool spool_{config_, clock_, stats_, sender_};
};

TEST_F(RefillWakeTest, EmptySpoolSleepsUntilAStoreOrTheNextFileIsDue) {
  spool_.StartFillPointTimer(dir_);
  ASSERT_TRUE(PollUntil([&] { return clock_.Waiting() == 1; }));
  // The first pass after one period finds nothing; then half a minute of seconds passes in one
  // sleep.
  for (int i = 0; i < 30; ++i) Step(1s);
  EXPECT_EQ(clock_.Sleeps(), 2);

  // A store wakes the task at once; the file is due splittime (60 s) after its name, and the
  // task sleeps the whole 60 s it may (kIdleRecheck), then the one second left.
  const int64_t stamp = clock_.UnixNow();
  auto batch = MakeSamples(5);
  spool_.StartToStore(batch, dir_);
  ASSERT_TRUE(PollUntil([&] { return clock_.Sleeps() == 3 && clock_.Waiting() == 1; }));
  for (int i = 0; i < 59; ++i) Step(1s);
  EXPECT_EQ(clock_.Sleeps(), 3);
  Step(1s);
  EXPECT_EQ(clock_.Sleeps(), 4);
  EXPECT_EQ(sent_.load(), 0u);
  EXPECT_EQ(clock_.UnixNow() - stamp, 60);
  Step(1s);
  EXPECT_EQ(sent_.load(), 5u);
  EXPECT_TRUE(DirNames(dir_).empty());

  // Once the spool is empty again, a file put in by hand is found within kIdleRecheck.
  Step(1s);
  const int64_t sleeps = clock_.Sleeps();
  WriteWhole(fs::path(dir_) / std::to_string(clock_.UnixNow() - 100), Lines(MakeSamples(2)));
  Step(Spool::kIdleRecheck - 1s);
  EXPECT_EQ(sent_.load(), 5u);
  Step(1s);
  EXPECT_EQ(sent_.load(), 7u);
  EXPECT_LE(clock_.Sleeps() - sleeps, 3);
  spool_.Stop();
}

// Names of this process's threads, as top -H shows them.
std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // The comm file ends in a newline, which is cut off below so that names compare exactly.
    std::string name = ReadWhole(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

TEST_F(SpoolTest, RefillTasksAreNamedAfterTheirRoute) {
  clock_.SetRealBelow(milliseconds(2));
  spool_.StartFillPointTimer(dir_);
  spool_.StartFillPointTimer(gray_dir_);
  EXPECT_TRUE(PollUntil([] {
    auto names = ThreadNames();
    return names.contains("refill") && names.contains("refill-gray");
  }));
  spool_.Stop();
}

}  // namespace
}  // namespace upload
