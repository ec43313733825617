// The name directory and the session layer without a server: list handling,
// record decoding, connect-string forms and connection failures.
#include "discovery/name_container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery/zk_conn.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/zk_server.h"

namespace discovery {
namespace {

using support::HasLogLine;
using support::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

NameNodeContent Record(const std::string& ip, uint32_t port) {
  NameNodeContent rec;
  rec.set_ip(ip);
  rec.set_port(port);
  return rec;
}

// Order and duplicates are kept, so a comparison with the result also checks how the list is
// arranged.
std::vector<std::string> Addrs(const std::vector<NameNodeContent>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.ip() + ":" + std::to_string(r.port()));
  return out;
}

TEST(NormalizeConnStrTest, AddsTheDefaultPortWhereNoneIsGiven) {
  struct Case {
    std::string in, want;
  };
  // Each entry of a comma-separated list is completed on its own. In "[::1]" the colons inside the
  // brackets do not count as a port separator, so it still gets 2181, while "[::1]:2185" stays as
  // it is.
  for (const Case& c : std::vector<Case>{
           {"zk1", "zk1:2181"},
           {"zk1:2182", "zk1:2182"},
           {"zk1,zk2:2182,zk3", "zk1:2181,zk2:2182,zk3:2181"},
           {"10.0.0.1:1,10.0.0.2", "10.0.0.1:1,10.0.0.2:2181"},
           {"[::1]", "[::1]:2181"},
           {"[::1]:2185", "[::1]:2185"},
       }) {
    EXPECT_EQ(NormalizeConnStr(c.in), c.want) << c.in;
  }
}

TEST(ParseNameNodeContentTest, RequiresIpAndPort) {
  NameNodeContent full = Record("10.0.0.1", 8433);
  // The length is passed explicitly because the first byte is NUL, at which a plain C string would
  // end. The field must come back with both bytes.
  full.set_reserved(std::string("\x00\x01", 2));
  auto parsed = ParseNameNodeContent(full.SerializeAsString());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->ip(), "10.0.0.1");
  EXPECT_EQ(parsed->port(), 8433u);
  EXPECT_EQ(parsed->reserved(), std::string("\x00\x01", 2));

  // The partial serializer is used below because ip and port are required, and the plain one is
  // not meant for a message that lacks them.
  NameNodeContent no_port;
  no_port.set_ip("10.0.0.1");
  NameNodeContent no_ip;
  no_ip.set_port(80);
  struct Case {
    std::string name, data, want_in_error;
  };
  // Empty data is a well-formed message without fields, so it fails on the missing ip and not in
  // parsing. In the garbage each byte announces another one, so the data ends within a field tag
  // and parsing itself fails.
  for (const Case& c : std::vector<Case>{
           {"no port", no_port.SerializePartialAsString(), "port"},
           {"no ip", no_ip.SerializePartialAsString(), "ip"},
           {"empty", "", "ip"},
           {"garbage", "\xff\xff\xff", "parse"},
       }) {
    auto bad = ParseNameNodeContent(c.data);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_THAT(bad.error().text, HasSubstr(c.want_in_error)) << c.name;
  }
}

// Supplies a container with no ZooKeeper behind it: the tests fill its lists through SetNameBatch.
// names_ is declared last because it is built from the other three, and is therefore destroyed
// before them.
class NameContainerTest : public ::testing::Test {
 protected:
  core::ConfigStore config_;
  ZkConnPool pool_;
  core::RealClock clock_;
  NameContainer names_{pool_, config_, clock_};
};

TEST_F(NameContainerTest, UnknownAndEmptyShortNamesFailWithTheirOwnTexts) {
  // A short name that was never set is an error for each of the three getters, with the same text.
  auto unknown = names_.GetName("transfergray");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "shortname to zk node empty");
  auto unknown_batch = names_.GetNameBatch("transfergray");
  ASSERT_FALSE(unknown_batch);
  EXPECT_EQ(unknown_batch.error().text, "shortname to zk node empty");
  auto unknown_addrs = names_.GetAllServiceAddr("transfergray");
  ASSERT_FALSE(unknown_addrs);
  EXPECT_EQ(unknown_addrs.error().text, "shortname to zk node empty");

  // Setting an empty list makes the name known. GetName still fails, as it has nothing to pick
  // from, but with a text that tells the two cases apart.
  names_.SetNameBatch("transferns", {}, {});
  auto empty = names_.GetName("transferns");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "shortname length to zk node empty");
  // An empty list is an answer, not an error: every instance is gone.
  auto batch = names_.GetNameBatch("transferns");
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
  auto addrs = names_.GetAllServiceAddr("transferns");
  ASSERT_TRUE(addrs);
  EXPECT_TRUE(addrs->empty());
}

TEST_F(NameContainerTest, GetInstanceLogsWhyItHasNothing) {
  // The mark limits the search to lines logged from here on, so output of earlier tests cannot
  // satisfy it.
  size_t mark = LogCapture::Get().Mark();
  // GetInstance returns no reason to its caller, so the log is the one place where the two cases
  // can be told apart.
  EXPECT_FALSE(names_.GetInstance("transfergray"));
  names_.SetNameBatch("heartbeatns", {}, {});
  EXPECT_FALSE(names_.GetInstance("heartbeatns"));
  std::string log = LogCapture::Get().Since(mark);
  EXPECT_TRUE(HasLogLine(log, "ERROR", "shortname to zk node empty")) << log;
  EXPECT_TRUE(HasLogLine(log, "ERROR", "shortname length to zk node empty")) << log;
}

TEST_F(NameContainerTest, FetchWithoutASessionNamesTheConnectStringAsItsOwnOperand) {
  size_t mark = LogCapture::Get().Mark();
  // Names under .invalid are reserved never to resolve, so no session can come about, whatever
  // network the test runs in.
  EXPECT_FALSE(names_.FetchZkListName("transferns", "/ns", "no-such-host.invalid:2181"));
  std::string log = LogCapture::Get().Since(mark);
  EXPECT_TRUE(HasLogLine(log, "ERROR",
                         "[name_container][FetchZkName] get zk instance error, connStr= "
                         "no-such-host.invalid:2181"))
      << log;
}

TEST_F(NameContainerTest, SetNameBatchReplacesTheListAndKeepsOrder) {
  names_.SetNameBatch("transferns", {"/ns/a", "/ns/b", "/ns/c"},
                      {Record("10.0.0.1", 1), Record("10.0.0.2", 2), Record("10.0.0.3", 3)});
  auto batch = names_.GetNameBatch("transferns");
  ASSERT_TRUE(batch);
  EXPECT_THAT(Addrs(*batch), ElementsAre("10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"));

  // A later fetch that kept fewer nodes drops the others from the list.
  names_.SetNameBatch("transferns", {"/ns/c"}, {Record("10.0.0.9", 9)});
  batch = names_.GetNameBatch("transferns");
  ASSERT_TRUE(batch);
  EXPECT_THAT(Addrs(*batch), ElementsAre("10.0.0.9:9"));

  // Either input list empty leaves an empty list.
  names_.SetNameBatch("transferns", {"/ns/a"}, {});
  batch = names_.GetNameBatch("transferns");
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
}

TEST_F(NameContainerTest, GetInstancePicksUniformly) {
  names_.SetNameBatch("transferns", {"/ns/a", "/ns/b", "/ns/c"},
                      {Record("10.0.0.1", 1), Record("10.0.0.2", 2), Record("10.0.0.3", 3)});
  std::map<std::string, int> seen;
  for (int i = 0; i < 3000; ++i) {
    auto inst = names_.GetInstance("transferns");
    ASSERT_TRUE(inst);
    ++seen[inst->ip + ":" + std::to_string(inst->port)];
  }
  ASSERT_EQ(seen.size(), 3u);
  // With 3000 draws over three instances the standard deviation is about 26, so a bound 200 below
  // the mean is practically never missed by chance.
  for (const auto& [addr, n] : seen) EXPECT_GT(n, 800) << addr;  // ~1000 each when uniform
}

TEST_F(NameContainerTest, GetNamePicksTheInstanceTheClockDraws) {
  support::FakeClock fake;
  // A container of its own is needed, since names_ draws from the real clock.
  NameContainer names(pool_, config_, fake);
  names.SetNameBatch("transferns", {"/ns/a", "/ns/b", "/ns/c"},
                     {Record("10.0.0.1", 1), Record("10.0.0.2", 2), Record("10.0.0.3", 3)});
  for (int64_t drawn : {0, 1, 2}) {
    int64_t asked = 0;
    // The fake clock records the bound it is asked for and returns the chosen index. The bound
    // must be the list's length, 3, and index 0 must give the record with port 1, index 2 the one
    // with port 3.
    fake.SetRand([&](int64_t n) {
      asked = n;
      return drawn;
    });
    auto got = names.GetName("transferns");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(got->port, static_cast<uint32_t>(drawn + 1));
  }
}

TEST_F(NameContainerTest, EmptyPathInTheListIsReported) {
  // The record is complete and only the path is empty, so the failure can come from the path
  // alone.
  names_.SetNameBatch("transferns", {""}, {Record("10.0.0.1", 1)});
  size_t mark = LogCapture::Get().Mark();
  auto name = names_.GetName("transferns");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text, "no full name");
  EXPECT_TRUE(HasLogLine(LogCapture::Get().Since(mark), "ERROR",
                         "[name_container]no full name for short name transferns"));
}

TEST_F(NameContainerTest, AllServiceAddrCollapsesDuplicates) {
  // Two of the three nodes share ip and port and become one entry. The third differs only in its
  // port and stays separate.
  names_.SetNameBatch("heartbeatns", {"/ns/a", "/ns/b", "/ns/c"},
                      {Record("10.0.0.1", 80), Record("10.0.0.1", 80), Record("10.0.0.1", 81)});
  auto addrs = names_.GetAllServiceAddr("heartbeatns");
  ASSERT_TRUE(addrs);
  EXPECT_EQ(*addrs, (std::set<std::string>{"10.0.0.1:80", "10.0.0.1:81"}));
}

// The pools' sweeps run on the name service's one task, each every 1800 s and first 1800 s
// after they were added, and a sweep that ran late skips the times it missed.
TEST_F(NameContainerTest, SweepsRunOnTheirPeriodsOnTheNamesTask) {
  using std::chrono::seconds;
  // Time moves only through Advance, so the half-hour periods pass at once and the run counts are
  // exact.
  support::FakeClock clock;
  NameContainer names(pool_, config_, clock);
  std::atomic<int> transfer{0}, hbs{0};
  std::atomic<bool> hold{false}, off_task{false};
  // A job counts its run before it waits on hold, so the test can tell from the count that a sweep
  // has begun and is still under way.
  auto job = [&](std::atomic<int>& n) {
    return [&] {
      if (support::ThisThreadName() != "zk-names") off_task = true;
      ++n;
      while (hold) std::this_thread::yield();
    };
  };
  names.AddPeriodic(seconds(1800), seconds(1800), job(transfer));
  names.AddPeriodic(seconds(1800), seconds(1800), job(hbs));
  // Two sweeps but one waiter on the clock: both belong to a single sleeping task. Waiting for it
  // also makes sure that the thread exists before the names are listed.
  ASSERT_TRUE(support::PollUntil([&] { return clock.Waiting() == 1; }));
  const auto threads = support::ThreadNames();
  EXPECT_EQ(threads.count("zk-names"), 1u);
  EXPECT_EQ(threads.count("housekeeping"), 0u);

  struct Step {
    int advance_s;
    int runs;  // of each sweep
  };
  int at = 0;
  // The steps reach 1799, 1800, 3599, 3600 and 7200 s. The first four check both sides of a due
  // time. The last one jumps over 5400, and the count goes from 2 to 3, not to 4, because the
  // missed time is not made up.
  for (const Step s : {Step{1799, 0}, Step{1, 1}, Step{1799, 1}, Step{1, 2}, Step{3600, 3}}) {
    at += s.advance_s;
    clock.Advance(seconds(s.advance_s));
    ASSERT_TRUE(support::PollUntil([&] { return clock.Waiting() == 1; })) << at;
    EXPECT_EQ(transfer.load(), s.runs) << "at " << at;
    EXPECT_EQ(hbs.load(), s.runs) << "at " << at;
  }

  // Held past two of its times (a slow close): each sweep runs once, then keeps its grid.
  hold = true;
  clock.Advance(seconds(1800));  // 9000
  // The transfer sweep is now held inside its fourth run. The other sweep shares the task and has
  // to wait for it, so its own run for 9000 is still to come.
  ASSERT_TRUE(support::PollUntil([&] { return transfer == 4; }));
  clock.Advance(seconds(3600));  // 12600: the times 10800 and 12600 pass
  hold = false;
  // The task goes back to sleep only after the held sweep has returned and the other has had its
  // late run, so both counts can be compared then.
  ASSERT_TRUE(support::PollUntil([&] { return clock.Waiting() == 1; }));
  // Still 4: the times 10800 and 12600 passed while the task was held and are dropped.
  EXPECT_EQ(transfer.load(), 4);
  EXPECT_EQ(hbs.load(), 4);
  // 14400 is the next multiple of 1800 after the hold, and both sweeps are due there again.
  clock.Advance(seconds(1800));  // 14400
  ASSERT_TRUE(
      support::PollUntil([&] { return transfer == 5 && hbs == 5 && clock.Waiting() == 1; }));
  EXPECT_FALSE(off_task.load());

  // Cleared after the running sweep has returned; none after.
  hold = true;
  clock.Advance(seconds(1800));
  // ClearPeriodic must meet a sweep that is running, so the test goes on only once the transfer
  // sweep has begun its sixth run.
  ASSERT_TRUE(support::PollUntil([&] { return transfer == 6; }));
  std::atomic<bool> cleared{false};
  // The clearing needs a thread of its own: it blocks until the running sweep returns, and that
  // sweep waits for this thread to reset hold.
  std::jthread clearer([&] {
    names.ClearPeriodic();
    cleared = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a chance to return too early
  EXPECT_FALSE(cleared.load());
  hold = false;
  // hold has to be reset before this join, or the sweep, the clearer and this thread would wait
  // for each other for ever.
  clearer.join();
  // The second sweep was due at 16200 as well but stood behind the held one. Its count is 5 or 6,
  // depending on whether the clearing came before its turn, so the value is read here and not
  // fixed in the test.
  const int hbs_at_clear = hbs.load();  // may have run between the two
  // Two more due times, 18000 and 19800, pass without a run. The task itself lives on and sleeps
  // on the clock again.
  clock.Advance(seconds(3600));
  ASSERT_TRUE(support::PollUntil([&] { return clock.Waiting() == 1; }));
  EXPECT_EQ(transfer.load(), 6);
  EXPECT_EQ(hbs.load(), hbs_at_clear);
}

TEST(ZkConnPoolTest, ConnectFailuresCarryTheirTexts) {
  // The short connect wait keeps the test quick and shows up in the expected texts as 0.3s.
  ZkConnPool pool(ZkOptions{.session_timeout = std::chrono::milliseconds(3000),
                            .connect_wait = std::chrono::milliseconds(300)});
  const int port = support::FreeLoopbackPort();  // nothing listens there
  const std::string refused = "127.0.0.1:" + std::to_string(port);
  // Error and log line are listed separately because they differ: for the timeout the log has a
  // colon after "server" that the error lacks.
  struct Case {
    std::string conn_str, want_error, want_log;
  };
  for (const Case& c : std::vector<Case>{
           {"", "connection string is empty",
            "connect zk server failed:connection string is empty"},
           {"no-such-host.invalid:2181", "server name does not resolve",
            "connect zk server[\"[no-such-host.invalid:2181]\"] failed:server name does not "
            "resolve"},
           {refused, "connect zk server[\"[" + refused + "]\"] timeout 0.3s",
            "connect zk server:[\"[" + refused + "]\"] timeout 0.3s"},
       }) {
    size_t mark = LogCapture::Get().Mark();
    auto conn = pool.GetZkInstance(c.conn_str);
    ASSERT_FALSE(conn) << c.conn_str;
    EXPECT_EQ(conn.error().text, c.want_error);
    EXPECT_TRUE(HasLogLine(LogCapture::Get().Since(mark), "ERROR", c.want_log)) << c.want_log;
    // A failed connect must leave no entry in the pool under its connect string.
    EXPECT_EQ(pool.Stored(c.conn_str), nullptr);
  }
}

}  // namespace
}  // namespace discovery
