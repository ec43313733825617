// The name service against the real ZooKeeper server. Most tests share one
// server (support::SharedZkAddress) and work under a namespace of their own;
// the tests that stop, wipe or pick the server's port start a private one.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "discovery/name_container.h"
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
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Short waits so that failing paths cost little; the real values are the
// defaults of ZkOptions and NameServiceOptions.
constexpr ZkOptions kFastZk{.session_timeout = 3000ms, .connect_wait = 300ms};
// With an hour between refreshes, the periodic run stays out of a test's lifetime, so a list that
// changes under these options does so through a fetch the test made or through a watch.
constexpr NameServiceOptions kNoRefresh{.refresh_period = 1h, .retry_pause = 10ms, .attempts = 3};

// The 10 ms step is small against the limits the tests pass, which run from 1 s to 60 s.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return support::PollUntil(done, timeout, 10ms);
}

// Both fields are set, so the record passes protobuf's check for required fields. A record that
// lacks one has to be built by hand with the partial serializer, as the test of the missing port
// does.
std::string Encode(const std::string& ip, uint32_t port) {
  NameNodeContent rec;
  rec.set_ip(ip);
  rec.set_port(port);
  return rec.SerializeAsString();
}

// A namespace path no other test process uses.
std::string UniqueNs() {
  // Test name and pid repeat when one test asks twice or is run again in the same process; the
  // counter tells those apart, as in /itest/Foo-4242-0 and /itest/Foo-4242-1. Call this while a
  // test is running, because outside one current_test_info() is null and is dereferenced here.
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("/itest/{}-{}-{}", info->name(), ::getpid(), counter++);
}

// Puts a whole new configuration in the store instead of editing the current one, so whatever is
// not passed here goes back to its default on each call.
void UseConfig(core::ConfigStore& store, const std::string& zk, const std::string& transfer_ns,
               const std::string& heartbeat_ns, const std::string& gray) {
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->zk = zk;
  cfg->transfer.ns = transfer_ns;
  cfg->heartbeat.ns = heartbeat_ns;
  cfg->transfer.gray = gray;
  store.Set(cfg);
}

// A failed lookup comes back as one "error: ..." element, so a matcher that fails prints the
// reason. It also means that a bare check for size 1 would accept a failure; compare the contents
// when one address is expected.
std::vector<std::string> Addrs(const NameContainer& names, std::string_view short_name) {
  std::vector<std::string> out;
  auto batch = names.GetNameBatch(short_name);
  if (!batch) return {"error: " + batch.error().text};
  for (const auto& r : *batch) out.push_back(fmt::format("{}:{}", r.ip(), r.port()));
  return out;
}

// Writes nodes through a session of its own, apart from the code under test.
class Writer {
 public:
  // Only stores the address. The session is asked for inside each operation, so a server that
  // can't be reached shows up in that operation's assertion result and not here.
  explicit Writer(const std::string& zk) : zk_(zk) {}

  ::testing::AssertionResult Put(const std::string& path, std::string_view data) {
    auto conn = pool_.GetZkInstance(zk_);
    if (!conn) return ::testing::AssertionFailure() << conn.error();
    // The parent is everything before the last slash: /itest/x/transfer/t1 needs
    // /itest/x/transfer. Tests put several nodes under one parent, so a parent that already exists
    // has to count as success here.
    if (auto parent = (*conn)->CreateAll(path.substr(0, path.rfind('/'))); !parent) {
      return ::testing::AssertionFailure() << "create parent of " << path << ": " << parent.error();
    }
    // Put makes new nodes and does not overwrite: creating a path that already exists is an error.
    if (auto made = (*conn)->Create(path, data); !made) {
      return ::testing::AssertionFailure() << "create " << path << ": " << made.error();
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult MakeDir(const std::string& path) {
    auto conn = pool_.GetZkInstance(zk_);
    if (!conn) return ::testing::AssertionFailure() << conn.error();
    if (auto made = (*conn)->CreateAll(path); !made) {
      return ::testing::AssertionFailure() << made.error();
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult Remove(const std::string& path) {
    auto conn = pool_.GetZkInstance(zk_);
    if (!conn) return ::testing::AssertionFailure() << conn.error();
    if (auto gone = (*conn)->Delete(path); !gone) {
      return ::testing::AssertionFailure() << gone.error();
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::string zk_;
  ZkConnPool pool_;
};

// Gives each test a namespace node of its own on the shared server, plus its own pool,
// configuration and container. The container is constructed before SetUp has the server's address,
// so tests hand zk_ to each fetch or store it with UseConfig before InitNameService.
class SharedZkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto addr = support::SharedZkAddress();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty zk_
    // or a null writer_.
    ASSERT_TRUE(addr) << addr.error();
    zk_ = *addr;
    writer_ = std::make_unique<Writer>(zk_);
    ns_ = UniqueNs();
    // The namespace node itself is made here, so a test that adds no children still reads an
    // existing, empty namespace and not a missing one.
    ASSERT_TRUE(writer_->MakeDir(ns_));
  }

  std::string zk_;
  std::string ns_;
  // Held by pointer because the address a Writer needs is known only once SetUp runs.
  std::unique_ptr<Writer> writer_;
  core::ConfigStore config_;
  ZkConnPool pool_{kFastZk};
  core::RealClock clock_;
  NameContainer names_{pool_, config_, clock_, kNoRefresh};  // destroyed before pool_ and config_
};

// One child out of three can't be parsed. The fetch must still succeed and list the other two, for
// the watched and the plain variant alike.
TEST_F(SharedZkTest, ChildWithoutPortIsSkippedByBothFetches) {
  NameNodeContent no_port;
  no_port.set_ip("10.0.0.2");
  ASSERT_TRUE(writer_->Put(ns_ + "/a", Encode("10.0.0.1", 8001)));
  // The partial serializer is needed because the port is a required field and is left out on
  // purpose; the ordinary one expects a complete message.
  ASSERT_TRUE(writer_->Put(ns_ + "/b", no_port.SerializePartialAsString()));
  ASSERT_TRUE(writer_->Put(ns_ + "/c", Encode("10.0.0.3", 8003)));

  // The two fetches word the skipped child differently in the log, so each case carries its own
  // line along with the short name it fills.
  struct Case {
    std::string name;
    std::function<std::expected<void, Error>()> fetch;
    std::string short_name, skip_line;
  };
  const std::vector<Case> cases = {
      {"watched", [&] { return names_.FetchZkName("transferns", ns_, zk_); }, "transferns",
       "parse name node content error " + ns_ + "/b "},
      {"plain", [&] { return names_.FetchZkListName("heartbeatns", ns_, zk_); }, "heartbeatns",
       "[name_container][FetchZkName] parse name node content error, fullNode=" + ns_ + "/b, err="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marked afresh for each case, so a line logged by the first fetch can't satisfy the check on
    // the second.
    size_t mark = LogCapture::Get().Mark();
    auto fetched = c.fetch();
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_THAT(Addrs(names_, c.short_name),
                UnorderedElementsAre("10.0.0.1:8001", "10.0.0.3:8003"));
    auto inst = names_.GetInstance(c.short_name);
    ASSERT_TRUE(inst);
    // Either of the two good nodes may be picked, so the test accepts both and pins down only that
    // the broken one is not returned.
    EXPECT_THAT(inst->ip, ::testing::AnyOf("10.0.0.1", "10.0.0.3"));
    std::string log = LogCapture::Get().Since(mark);
    EXPECT_THAT(log, HasSubstr(c.skip_line));
    EXPECT_THAT(log, HasSubstr("required field not set: port"));
  }
}

TEST_F(SharedZkTest, NamespaceWithoutChildrenGivesAnEmptyList) {
  // Seeds one entry first. Without it, an empty list at the end could not be told from a list the
  // fetch never replaced.
  names_.SetNameBatch("transferns", {ns_ + "/old"}, {NameNodeContent()});
  ASSERT_TRUE(names_.FetchZkName("transferns", ns_, zk_));
  auto batch = names_.GetNameBatch("transferns");
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_TRUE(batch->empty());

  size_t mark = LogCapture::Get().Mark();
  // An empty list is a valid batch but offers nothing to pick from, so the same state that passes
  // for GetNameBatch is a logged failure for GetInstance.
  EXPECT_FALSE(names_.GetInstance("transferns"));
  EXPECT_TRUE(
      HasLogLine(LogCapture::Get().Since(mark), "ERROR", "shortname length to zk node empty"));
}

// Fills the list with a good fetch, then lets both variants fail on a path that doesn't exist. The
// old address must survive, so a failed read may not clear or replace what callers are using.
TEST_F(SharedZkTest, MissingNamespaceFailsAndKeepsTheList) {
  ASSERT_TRUE(writer_->Put(ns_ + "/a", Encode("10.0.0.1", 1)));
  ASSERT_TRUE(names_.FetchZkListName("transferns", ns_, zk_));
  size_t mark = LogCapture::Get().Mark();
  // Both results are kept because their error texts are compared with the log lines below, which
  // ties each line to the failure the caller was given.
  auto watched = names_.FetchZkName("transferns", ns_ + "/gone", zk_);
  ASSERT_FALSE(watched);
  auto plain = names_.FetchZkListName("transferns", ns_ + "/gone", zk_);
  ASSERT_FALSE(plain);
  EXPECT_THAT(Addrs(names_, "transferns"), UnorderedElementsAre("10.0.0.1:1"));
  std::string log = LogCapture::Get().Since(mark);
  EXPECT_TRUE(HasLogLine(
      log, "ERROR", "get children " + ns_ + "/gone instance error, err :" + watched.error().text))
      << log;
  EXPECT_TRUE(HasLogLine(log, "ERROR",
                         "[name_container][FetchZkName] get children " + ns_ +
                             "/gone instance error=" + plain.error().text))
      << log;
}

TEST_F(SharedZkTest, InitNameServiceRegistersGrayOnlyWhenConfigured) {
  ASSERT_TRUE(writer_->Put(ns_ + "/transfer/t1", Encode("10.0.1.1", 8433)));
  ASSERT_TRUE(writer_->Put(ns_ + "/hbs/h1", Encode("10.0.2.1", 6030)));
  // The gray node exists from the start, so its absence from the table in the first part comes
  // from the configuration and not from missing data.
  ASSERT_TRUE(writer_->Put(ns_ + "/gray/g1", Encode("10.0.3.1", 8433)));

  // transfer.gray empty: "transfergray" is never registered.
  UseConfig(config_, zk_, ns_ + "/transfer", ns_ + "/hbs", "");
  size_t mark = LogCapture::Get().Mark();
  names_.InitNameService();
  // Compares the whole table, so a short name registered by mistake fails the test as well as one
  // that is missing.
  EXPECT_EQ(names_.ShortNames(), (std::map<std::string, std::string>{
                                     {"heartbeatns", ns_ + "/hbs"},
                                     {"transferns", ns_ + "/transfer"},
                                 }));
  EXPECT_THAT(Addrs(names_, "transferns"), UnorderedElementsAre("10.0.1.1:8433"));
  EXPECT_THAT(Addrs(names_, "heartbeatns"), UnorderedElementsAre("10.0.2.1:6030"));
  // An unregistered short name fails with a log line of its own, distinct from the one for a
  // registered name whose list is empty.
  EXPECT_FALSE(names_.GetInstance("transfergray"));
  std::string log = LogCapture::Get().Since(mark);
  EXPECT_TRUE(HasLogLine(log, "ERROR", "shortname to zk node empty")) << log;
  EXPECT_THAT(log, HasSubstr("[update_names]name container info: {MapNameValues:map["));
  EXPECT_THAT(log, HasSubstr("[NameContainer][FetchZkName] fetch name info from zk, shortname: "
                             "transferns, fullname: " +
                             ns_ + "/transfer, connstr: " + zk_));
  EXPECT_THAT(log, HasSubstr("[NameContainer][FetchZkName] get children " + ns_ +
                             "/transfer instance success, children :[t1]"));

  // The table is built from the configuration of the start and never again.
  UseConfig(config_, zk_, ns_ + "/transfer", ns_ + "/hbs", ns_ + "/gray");
  // The same container is initialized again, now with gray configured, and must ignore the change.
  // The new container below shows that this configuration does work when it is there from the
  // start.
  names_.InitNameService();
  EXPECT_EQ(names_.ShortNames().count("transfergray"), 0u);

  NameContainer with_gray(pool_, config_, clock_, kNoRefresh);
  with_gray.InitNameService();
  EXPECT_EQ(with_gray.ShortNames().at("transfergray"), ns_ + "/gray");
  auto gray = with_gray.GetInstance("transfergray");
  ASSERT_TRUE(gray);
  EXPECT_EQ(gray->ip, "10.0.3.1");
}

// Starts from a watched fetch and then makes no further fetch itself. With kNoRefresh in place,
// the list can follow the two changes only through the watch.
TEST_F(SharedZkTest, ChildChangesAreFollowedThroughRearmedWatches) {
  ASSERT_TRUE(writer_->Put(ns_ + "/a", Encode("10.0.0.1", 1)));
  ASSERT_TRUE(names_.FetchZkName("transferns", ns_, zk_));
  ASSERT_THAT(Addrs(names_, "transferns"), UnorderedElementsAre("10.0.0.1:1"));

  size_t mark = LogCapture::Get().Mark();
  ASSERT_TRUE(writer_->Put(ns_ + "/b", Encode("10.0.0.2", 2)));
  EXPECT_TRUE(WaitUntil([&] { return Addrs(names_, "transferns").size() == 2; }, 1s))
      << "the first change was not followed within a second";
  EXPECT_TRUE(LogCapture::Get().WaitFor(
      mark, "cat watcher {Type:EventNodeChildrenChanged State:StateConnected Path:" + ns_ + "}"));

  // A second change is seen too: the first event armed a new watch.
  ASSERT_TRUE(writer_->Remove(ns_ + "/a"));
  // The whole list is compared, not its size: one address is left, and it has to be the second
  // node's, which shows that the removal was followed.
  EXPECT_TRUE(WaitUntil(
      [&] { return Addrs(names_, "transferns") == std::vector<std::string>{"10.0.0.2:2"}; }, 1s))
      << "the second change was not followed within a second";
}

// One task follows the watches of every short name and runs the refresh on its period: a
// change is followed while the refresh is pending, the refresh runs when its time comes, and
// the watches are still followed after it.
TEST_F(SharedZkTest, OneTaskFollowsEveryWatchAndRefreshesOnItsPeriod) {
  ASSERT_TRUE(writer_->Put(ns_ + "/transfer/t1", Encode("10.0.1.1", 1)));
  ASSERT_TRUE(writer_->Put(ns_ + "/hbs/h1", Encode("10.0.2.1", 2)));
  UseConfig(config_, zk_, ns_ + "/transfer", ns_ + "/hbs", "");
  support::FakeClock clock;
  // Declared after the fake clock it uses, so it is destroyed first. The refresh period is far
  // longer than the real time this test takes; the clock is moved by hand to reach it.
  NameContainer names(pool_, config_, clock, {.refresh_period = 300s, .retry_pause = 10ms});
  names.InitNameService();
  // Waits until the task is waiting on the clock. Moving the time before that could let the jump
  // pass unnoticed, with the wait then starting from the later time.
  ASSERT_TRUE(WaitUntil([&] { return clock.Waiting() == 1; }, 5s));
  // The thread names pin the design: one thread named zk-names does the work, with no separate
  // threads for watching and refreshing.
  const auto threads = support::ThreadNames();
  EXPECT_EQ(threads.count("zk-names"), 1u);
  EXPECT_EQ(threads.count("zk-watch"), 0u);
  EXPECT_EQ(threads.count("zk-refresh"), 0u);

  size_t mark = LogCapture::Get().Mark();
  // One change under each of two short names, so following the watch of just one of them is not
  // enough to pass.
  ASSERT_TRUE(writer_->Put(ns_ + "/transfer/t2", Encode("10.0.1.2", 1)));
  ASSERT_TRUE(writer_->Put(ns_ + "/hbs/h2", Encode("10.0.2.2", 2)));
  EXPECT_TRUE(WaitUntil([&] { return Addrs(names, "transferns").size() == 2; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return Addrs(names, "heartbeatns").size() == 2; }, 5s));
  // The new addresses can be visible before the task is back to waiting, so the clock is checked
  // again before its time is moved.
  ASSERT_TRUE(WaitUntil([&] { return clock.Waiting() == 1; }, 5s));
  // This must come before the clock moves. It shows that the two additions arrived through
  // watches, since the refresh logs this line when it runs; the similar line from InitNameService
  // starts with another prefix.
  EXPECT_THAT(LogCapture::Get().Since(mark),
              ::testing::Not(HasSubstr("[nameservice][updateNames] name container info:")));

  clock.Advance(300s);
  EXPECT_TRUE(LogCapture::Get().WaitFor(mark, "[nameservice][updateNames] name container info:"));
  // Changes a node after the refresh has run, to show that the refresh did not cost the task its
  // watches.
  ASSERT_TRUE(writer_->Remove(ns_ + "/hbs/h1"));
  EXPECT_TRUE(WaitUntil(
      [&] { return Addrs(names, "heartbeatns") == std::vector<std::string>{"10.0.2.2:2"}; }, 5s));
}

// Two nodes carry the same address. The batch keeps one record per node, so three entries, while
// GetAllServiceAddr returns a set, so two.
TEST_F(SharedZkTest, DuplicateAddressesCollapse) {
  ASSERT_TRUE(writer_->Put(ns_ + "/a", Encode("10.0.0.1", 80)));
  ASSERT_TRUE(writer_->Put(ns_ + "/b", Encode("10.0.0.1", 80)));
  ASSERT_TRUE(writer_->Put(ns_ + "/c", Encode("10.0.0.2", 80)));
  ASSERT_TRUE(names_.FetchZkListName("heartbeatns", ns_, zk_));
  EXPECT_EQ(Addrs(names_, "heartbeatns").size(), 3u);
  auto addrs = names_.GetAllServiceAddr("heartbeatns");
  ASSERT_TRUE(addrs) << addrs.error();
  EXPECT_EQ(*addrs, (std::set<std::string>{"10.0.0.1:80", "10.0.0.2:80"}));
}

// Two requests for one connect string must give the very same object, which is why the pointers
// are compared and not just the states.
TEST_F(SharedZkTest, SessionIsSharedPerConnectString) {
  auto first = pool_.GetZkInstance(zk_);
  auto second = pool_.GetZkInstance(zk_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->State(), ZkState::kConnected);
  // An empty path is turned down with a fixed text by the read of a node and by the listing of
  // children, on a session that is connected.
  auto empty = (*first)->GetNode("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "Invalid Path");
  auto empty_list = (*first)->ListChildren("");
  ASSERT_FALSE(empty_list);
  EXPECT_EQ(empty_list.error().text, "Invalid Path");
}

// The helper's server grants 1 to 10 s, so both values stand as asked.
TEST_F(SharedZkTest, ConfiguredSessionTimeOutIsNegotiated) {
  struct Case {
    const char* text;
    int want_ms;
  };
  // The configured value is in seconds and the negotiated one in milliseconds: 8 becomes 8000. An
  // empty configuration gives the default of 3000.
  for (const Case& c : {Case{"{}", 3000}, Case{R"({"zk_session_timeout": 8})", 8000}}) {
    auto cfg = core::ParseConfig(c.text);
    ASSERT_TRUE(cfg) << cfg.error();
    // Each case needs a pool of its own. A shared pool would hand back the first case's session
    // for the same address, with the time-out already negotiated.
    ZkConnPool pool(SessionOptions(*cfg));
    auto conn = pool.GetZkInstance(zk_);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ((*conn)->NegotiatedTimeoutMs(), c.want_ms) << c.text;
  }
}

// Callers branch on the code of a failure, never on the client's text: a node made twice is
// kExists (the registration tool then updates it), a missing one kNotFound.
TEST_F(SharedZkTest, FailuresCarryTheirKind) {
  auto conn = pool_.GetZkInstance(zk_);
  ASSERT_TRUE(conn) << conn.error();
  const std::string node = ns_ + "/twice";
  ASSERT_TRUE((*conn)->Create(node, "a", 0));
  auto again = (*conn)->Create(node, "b", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, core::Error::Code::kExists) << again.error();
  EXPECT_EQ(again.error().text, "node exists");
  auto missing = (*conn)->GetNode(ns_ + "/never");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, core::Error::Code::kNotFound) << missing.error();
  auto invalid = (*conn)->GetNode("");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, core::Error::Code::kInvalid);
}

// The service must start, and return in bounded time, while nothing listens on its port, then fill
// its lists by itself once a server appears there.
TEST(NameServiceServerTest, StartsWithoutZooKeeperAndFillsOnceItServes) {
  // The port is chosen now but stays unserved until the server is started on it further down, so
  // the configured address stays the same throughout.
  const int port = support::FreeLoopbackPort();
  const std::string zk = fmt::format("127.0.0.1:{}", port);
  const std::string ns = UniqueNs();
  core::ConfigStore config;
  UseConfig(config, zk, ns + "/transfer", ns + "/hbs", "");
  ZkConnPool pool(kFastZk);
  core::RealClock clock;
  NameContainer names(pool, config, clock,
                      {.refresh_period = 200ms, .retry_pause = 10ms, .attempts = 3});

  // The mark comes before InitNameService because the lines checked below are logged while that
  // call runs.
  size_t mark = LogCapture::Get().Mark();
  auto begin = std::chrono::steady_clock::now();
  names.InitNameService();
  // Two short names, three attempts of 300 ms each.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_FALSE(names.GetInstance("transferns"));
  std::string log = LogCapture::Get().Since(mark);
  // The 0.3s is the 300 ms connect_wait of kFastZk in the message's own format. Change one and the
  // other has to follow.
  const std::string timeout = fmt::format("connect zk server[\"[{}]\"] timeout 0.3s", zk);
  // Retries are numbered from 1, and each of the three attempts logs its own line; after the last
  // one a differently worded line gives up on the short name.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(HasLogLine(
        log, "ERROR",
        fmt::format("[update_names]fetch zkName err,  begin to retry, retry_times:{}, err :{}",
                    attempt, timeout)))
        << attempt;
  }
  EXPECT_TRUE(HasLogLine(
      log, "ERROR",
      fmt::format("[update_names]fetch zkName err,  zk_servers:{}, short_name:transferns, "
                  "full_name:{}/transfer, err:{}",
                  zk, ns, timeout)))
      << log;

  // A new mark, so that the failure awaited next is one logged by the running refresh after
  // InitNameService has returned.
  mark = LogCapture::Get().Mark();
  EXPECT_TRUE(LogCapture::Get().WaitFor(
      mark, fmt::format("[nameservice][updateNames]fetch node name error: {}, zk server: {}, short "
                        "name: heartbeatns",
                        timeout, zk)));

  auto server = support::ZkServer::Start(port);
  ASSERT_TRUE(server) << server.error();
  Writer writer(zk);
  ASSERT_TRUE(writer.Put(ns + "/transfer/t1", Encode("10.0.1.1", 8433)));
  ASSERT_TRUE(writer.Put(ns + "/hbs/h1", Encode("10.0.2.1", 6030)));
  // Nothing here calls the container to make it fetch: the 200 ms refresh has to find the new
  // server and fill both lists.
  EXPECT_TRUE(WaitUntil([&] { return names.GetInstance("transferns").has_value(); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return names.GetInstance("heartbeatns").has_value(); }, 10s));
  EXPECT_TRUE(LogCapture::Get().WaitFor(mark, "[nameservice][updateNames] name container info:"));
}

TEST(NameServiceServerTest, LostAndExpiredSessionsAreReplaced) {
  auto server = support::ZkServer::Start();
  ASSERT_TRUE(server) << server.error();
  const std::string zk = (*server)->address();
  const std::string ns = UniqueNs();
  ZkConnPool pool(kFastZk);
  core::ConfigStore config;
  core::RealClock clock;
  NameContainer names(pool, config, clock, kNoRefresh);
  {
    // The writer lives in a block of its own so that it and its pool are gone before the server is
    // stopped.
    Writer writer(zk);
    ASSERT_TRUE(writer.Put(ns + "/a", Encode("10.0.0.1", 1)));
  }
  ASSERT_TRUE(names.FetchZkListName("transferns", ns, zk));
  auto first = pool.GetZkInstance(zk);
  ASSERT_TRUE(first);
  // Holding a reference keeps the old object alive after the pool has moved on. Otherwise a new
  // session could be allocated at the same address, and the pointer comparison at the end would
  // mean nothing.
  std::shared_ptr<ZkConn> old = *first;
  const int64_t old_id = old->SessionId();

  // Server gone: the session reports disconnected, and a read through it goes
  // to the pool for a new session (which cannot connect either) instead of
  // failing with the library's connection loss.
  (*server)->Stop();
  // Generous: on a loaded machine the client can take a while to notice the
  // closed socket. The client's state can also move between the check and the
  // read (its reconnect attempts pass through other states), so the pair is
  // retried until a read made while disconnected is seen.
  const std::string pool_timeout = fmt::format("connect zk server[\"[{}]\"] timeout 0.3s", zk);
  std::string last_error;
  ZkState last_state = ZkState::kUnknown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        last_state = old->State();
        if (last_state != ZkState::kDisconnected) return false;
        auto listed = old->ListChildren(ns);
        last_error = listed ? "listed" : listed.error().text;
        // Only the pool's own time-out text counts. It proves that the read asked the pool for a
        // session; any other error, or a listing that works, makes the loop try again.
        return last_error == pool_timeout;
      },
      60s))
      << "last state " << static_cast<int>(last_state) << ", last read: " << last_error;
  // With the server down the fetch fails, and the list from before the stop must still be there.
  auto refreshed = names.FetchZkListName("transferns", ns, zk);
  EXPECT_FALSE(refreshed);
  EXPECT_THAT(Addrs(names, "transferns"), UnorderedElementsAre("10.0.0.1:1"));

  // Back with a wiped data directory: the old session is unknown to it (it
  // expires), and the next use opens a new one.
  ASSERT_TRUE((*server)->Restart(/*wipe_data=*/true));
  {
    Writer writer(zk);
    ASSERT_TRUE(writer.Put(ns + "/b", Encode("10.0.0.2", 2)));
  }
  // The fetch is repeated inside the wait because early tries may still fail while a new session
  // is being opened. A success alone isn't enough; the list must hold the new data too.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return names.FetchZkListName("transferns", ns, zk).has_value() &&
               Addrs(names, "transferns") == std::vector<std::string>{"10.0.0.2:2"};
      },
      10s));
  std::shared_ptr<ZkConn> now = pool.Stored(zk);
  ASSERT_NE(now, nullptr);
  // The object and the session id must both differ: a new object alone would not show that the
  // server had granted a new session.
  EXPECT_NE(now.get(), old.get());
  EXPECT_NE(now->SessionId(), old_id);
  EXPECT_EQ(now->State(), ZkState::kConnected);
}

TEST(NameServiceServerTest, ConnectStringWithAndWithoutPorts) {
  // Without a port the client goes to 2181; the test needs that port free.
  if (support::ZkServes(2181, 200ms)) GTEST_SKIP() << "port 2181 is taken by another server";
  // The port can still be refused after the probe above, so a failed start here skips the test.
  // The second server takes any free port and has no such excuse, hence the assertion.
  auto on_default = support::ZkServer::Start(2181);
  if (!on_default) GTEST_SKIP() << "cannot serve on port 2181: " << on_default.error();
  auto on_other = support::ZkServer::Start();
  ASSERT_TRUE(on_other) << on_other.error();
  const std::string other = (*on_other)->address();
  const std::string ns = UniqueNs();
  {
    // Each server gets a different record under the same namespace, so the address that comes back
    // tells which server answered. Nothing listens at these addresses for the test's sake; they
    // are only labels.
    Writer a("127.0.0.1:2181");
    ASSERT_TRUE(a.Put(ns + "/a", Encode("10.0.0.1", 2181)));
    Writer b(other);
    ASSERT_TRUE(b.Put(ns + "/b", Encode("10.0.0.2", (*on_other)->port())));
  }
  ZkConnPool pool(kFastZk);
  core::ConfigStore config;
  core::RealClock clock;
  NameContainer names(pool, config, clock, kNoRefresh);
  struct Case {
    std::string conn_str, want;
  };
  const std::string want_other = fmt::format("10.0.0.2:{}", (*on_other)->port());
  // One container serves all three cases. Each fetch replaces the list under the same short name,
  // so a case can't pass on the result of the one before it.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "10.0.0.1:2181"},
           {other, want_other},
           // The first server (2181 on 127.0.0.2) refuses; the client moves on.
           {"127.0.0.2," + other, want_other},
       }) {
    auto fetched = names.FetchZkListName("transferns", ns, c.conn_str);
    ASSERT_TRUE(fetched) << c.conn_str << ": " << fetched.error();
    EXPECT_THAT(Addrs(names, "transferns"), UnorderedElementsAre(c.want)) << c.conn_str;
  }
}

}  // namespace
}  // namespace discovery
