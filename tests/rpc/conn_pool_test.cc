/*
 * Exercises the gRPC connection pool against fake servers, dead ports and made-up addresses. A
 * test takes a connection by address with GetOneConn, or through the hash ring with GetOneHbsConn,
 * and gives it back with Close; GetConnNums and GetConnInfo then show which addresses have an
 * entry and what lies idle there. Channel pointers tell a reused connection from a new one, and
 * weak pointers tell whether a channel was let go. The order of takes matters: GetOneConn hands
 * out an idle connection even if it leads to another address, so two that must both be new are
 * taken before either goes back.
 */
#include "rpc/conn_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/config_store.h"
#include "discovery/name_container.h"
#include "discovery/zk_conn.h"
#include "support/fake_clock.h"
#include "support/grpc_servers.h"
#include "support/local_time.h"
#include "support/poll.h"
#include "support/scripted_clock.h"
#include "telvar3.grpc.pb.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;

// A pool whose name service, clock and configuration the test controls.
struct PoolFixture {
  std::atomic<int64_t> now{1'700'000'000};
  support::ScriptedClock clock{now};
  core::ConfigStore config{core::GlobalConfig{.ip = "192.168.0.1"}};
  // What the name service answers: a set of addresses or an error text. The pool's callback reads
  // it at call time, so a test can change the answer after the pool is built.
  std::expected<std::set<std::string>, std::string> addrs = std::set<std::string>{};
  std::atomic<int> made{0};  // connections the pool newly made
  // Declared last because it uses the members above: they are built before it and destroyed after
  // it.
  GrpcCache pool{clock, config, [this](std::string_view) { return addrs; }, [this] { ++made; }};
};

// Makes one call over the connection and reports whether it succeeded.
bool CallOk(const GrpcConn& conn) {
  auto stub = telvar3::Transfer::NewStub(conn.channel);
  grpc::ClientContext ctx;
  // Bounds the call, so a connection that cannot be made ends as a failed call instead of holding
  // up the test.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  telvar3::TransferRequest req;
  telvar3::TransferResponse resp;
  return stub->Update(&ctx, req, &resp).ok();
}

// Waits until a channel reports transient failure (it is trying a dead port).
bool WaitForTransientFailure(grpc::Channel& ch) {
  const auto until = std::chrono::system_clock::now() + 10s;
  // Passing true asks an idle channel to connect. A new gRPC channel does not connect by itself,
  // so without it the state would stay idle until the deadline.
  auto state = ch.GetState(true);
  while (state != GRPC_CHANNEL_TRANSIENT_FAILURE) {
    // Returns at once if the state has already moved on from the one last read, so no change is
    // missed between the two calls; false means the 10 seconds ran out.
    if (!ch.WaitForStateChange(state, until)) return false;
    state = ch.GetState(true);
  }
  return true;
}

// An address where nothing listens: a fake server started and stopped again.
std::string DeadAddress() {
  support::FakeGrpcServer s;
  std::string a = s.address();
  s.Stop();
  return a;
}

TEST(ConnPoolTest, NewConnectionGetsEntryAndIsReusedFifo) {
  support::FakeGrpcServer a;
  PoolFixture f;
  auto c1 = f.pool.GetOneConn(a.address());
  ASSERT_TRUE(c1.has_value()) << c1.error();
  EXPECT_TRUE(c1->is_new);
  EXPECT_EQ(c1->pool_addr, "");
  EXPECT_EQ(c1->conn.addr, a.address());
  // The count covers idle connections only: dialling makes the entry, but the connection is still
  // out, so it stands at 0.
  EXPECT_EQ(f.pool.GetConnNums(), (std::map<std::string, int>{{a.address(), 0}}));

  auto c2 = f.pool.GetOneConn(a.address());
  ASSERT_TRUE(c2.has_value());
  EXPECT_TRUE(c2->is_new);  // the first one is still out
  EXPECT_TRUE(CallOk(c1->conn));
  // Close empties conn.channel, so the raw pointers are kept now to recognise the channels later.
  // They are only compared, never followed.
  const grpc::Channel* first = c1->conn.channel.get();
  const grpc::Channel* second = c2->conn.channel.get();
  c1->conn.Close();
  c2->conn.Close();
  EXPECT_EQ(c1->conn.channel, nullptr);
  EXPECT_EQ(f.pool.GetConnNums(), (std::map<std::string, int>{{a.address(), 2}}));

  auto r1 = f.pool.GetOneConn(a.address());
  auto r2 = f.pool.GetOneConn(a.address());
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(r1->is_new);
  EXPECT_EQ(r1->pool_addr, a.address());
  // The channel given back first comes out first; a last-in, first-out pool would hand out the
  // second here.
  EXPECT_EQ(r1->conn.channel.get(), first);
  EXPECT_EQ(r2->conn.channel.get(), second);
  EXPECT_TRUE(CallOk(r1->conn));
}

TEST(ConnPoolTest, IdleConnectionToAnotherAddressIsTaken) {
  support::FakeGrpcServer a;
  support::FakeGrpcServer b;
  PoolFixture f;
  auto first = f.pool.GetOneConn(a.address());
  ASSERT_TRUE(first.has_value());
  first->conn.Close();

  // Asks for B while only a connection to A is idle. Reuse wins over the requested address, so
  // callers must read conn.addr to learn where they are connected.
  auto got = f.pool.GetOneConn(b.address());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->is_new);
  EXPECT_EQ(got->pool_addr, a.address());
  EXPECT_EQ(got->conn.addr, a.address());
  EXPECT_TRUE(CallOk(got->conn));
  // The call counts prove where the request really went, whatever the address fields say.
  EXPECT_EQ(a.transfer().update.CallCount(), 1u);
  EXPECT_EQ(b.transfer().update.CallCount(), 0u);
  // B never got an entry: no connection to it was made.
  EXPECT_FALSE(f.pool.GetConnNums().contains(b.address()));
}

TEST(ConnPoolTest, ConnectionInTransientFailureIsClosedAndReplaced) {
  support::FakeGrpcServer live;
  const std::string dead = DeadAddress();
  PoolFixture f;
  auto bad = f.pool.GetOneConn(dead);
  ASSERT_TRUE(bad.has_value());
  ASSERT_TRUE(WaitForTransientFailure(*bad->conn.channel));
  // A weak pointer watches the channel without keeping it alive; a shared copy here would stop it
  // from ever expiring.
  std::weak_ptr<grpc::Channel> bad_channel = bad->conn.channel;
  // RestoreConn puts the connection into the pool although it has failed, as the count of 1
  // confirms, whereas Close would have dropped it. This sets up a failed idle connection for the
  // next take to find.
  f.pool.RestoreConn(std::move(bad->conn), dead);
  ASSERT_EQ(f.pool.GetConnNums()[dead], 1);

  auto got = f.pool.GetOneConn(live.address());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->is_new);
  EXPECT_EQ(got->pool_addr, "");
  EXPECT_EQ(got->conn.addr, live.address());
  EXPECT_TRUE(bad_channel.expired()) << "the failed connection was not closed";
  // Indexing the returned map gives 0 for an emptied entry and for a missing one alike, so this
  // checks only that nothing is idle there.
  EXPECT_EQ(f.pool.GetConnNums()[dead], 0);
  EXPECT_TRUE(CallOk(got->conn));
}

TEST(ConnPoolTest, BadConnectionIsClosedWhenGivenBack) {
  const std::string dead = DeadAddress();
  PoolFixture f;
  auto c = f.pool.GetOneConn(dead);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(WaitForTransientFailure(*c->conn.channel));
  std::weak_ptr<grpc::Channel> ch = c->conn.channel;
  // Unlike a healthy connection, one in transient failure is not kept: Close lets the channel go
  // and the idle count stays 0.
  c->conn.Close();
  EXPECT_TRUE(ch.expired());
  EXPECT_EQ(f.pool.GetConnNums()[dead], 0);
}

TEST(ConnPoolTest, ConnectionGivenBackAfterClearIsClosed) {
  support::FakeGrpcServer a;
  PoolFixture f;
  auto idle = f.pool.GetOneConn(a.address());
  // Taken while the first is still out, so the test has two separate channels: one to be idle
  // during the clear and one to be in use.
  auto held = f.pool.GetOneConn(a.address());
  ASSERT_TRUE(idle && held);
  std::weak_ptr<grpc::Channel> idle_ch = idle->conn.channel;
  std::weak_ptr<grpc::Channel> held_ch = held->conn.channel;
  idle->conn.Close();
  ASSERT_EQ(f.pool.GetConnNums()[a.address()], 1);

  f.pool.ClearConn({a.address()});
  EXPECT_TRUE(idle_ch.expired()) << "idle connection of a cleared address stays open";
  EXPECT_TRUE(f.pool.GetConnNums().empty());

  // The address lost its entry while this connection was out. Giving it back must neither store it
  // nor bring the entry back, or a cleared address would return to the pool.
  held->conn.Close();
  EXPECT_TRUE(held_ch.expired()) << "connection given back after the clear stays open";
  EXPECT_TRUE(f.pool.GetConnNums().empty()) << "the cleared address got a new entry";
}

TEST(ConnPoolTest, DialOfUnusableTargetFailsAndLeavesPoolUnchanged) {
  PoolFixture f;
  // These targets are refused at the dial itself, unlike a well-formed address where nobody
  // listens, which yields a connection that fails only later.
  for (const char* target : {"", "ipv4:nonsense", "dns:///"}) {
    auto got = f.pool.GetOneConn(target);
    ASSERT_FALSE(got.has_value()) << "'" << target << "'";
    EXPECT_NE(got.error(), "");
  }
  EXPECT_TRUE(f.pool.GetConnNums().empty());
}

// An error and an empty answer are different things: on an error both entries stay, so an outage
// cannot empty the pool, while a successful empty set removes both. In the second case B:2 goes
// because it is unlisted, and C:3, listed but never dialled, gains no entry.
TEST(ConnPoolTest, SweepRemovesOnlyUnlistedAddressesAndNothingOnError) {
  struct Case {
    const char* name;
    std::expected<std::set<std::string>, std::string> listed;
    std::set<std::string> kept;
  };
  const Case cases[] = {
      {"name service fails", std::unexpected(std::string("zk down")), {"A:1", "B:2"}},
      {"one unlisted", std::set<std::string>{"A:1", "C:3"}, {"A:1"}},
      {"none listed", std::set<std::string>{}, {}},
      {"all listed", std::set<std::string>{"A:1", "B:2"}, {"A:1", "B:2"}},
  };
  for (const auto& c : cases) {
    PoolFixture f;
    // Entries are made by dialling; nothing has to listen for that. Both are
    // taken before either is given back, or the second would reuse the first.
    auto a = f.pool.GetOneConn("A:1");
    auto b = f.pool.GetOneConn("B:2");
    ASSERT_TRUE(a && b);
    a->conn.Close();
    b->conn.Close();
    f.addrs = c.listed;
    f.pool.SweepExpireConns("transferns");
    std::set<std::string> kept;
    for (const auto& [a, n] : f.pool.GetConnNums()) kept.insert(a);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// The agent's road: the sweep runs on the name service's task, first one period after it was
// added and then every period, and closes the addresses the name service no longer lists.
TEST(ConnPoolTest, SweepOnTheNameServiceTaskWaitsOnePeriodThenDropsUnlistedAddresses) {
  support::FakeClock clock;
  core::ConfigStore config;
  GrpcCache pool{clock, config, [](std::string_view) { return std::set<std::string>{}; }};
  discovery::ZkConnPool zk;
  discovery::NameContainer names(zk, config, clock);
  names.AddPeriodic(kSweepPeriod, kSweepPeriod, [&pool] { pool.SweepExpireConns("transferns"); });
  // The task must be asleep before the clock moves, or it could work out its first wake-up from
  // the later time.
  ASSERT_TRUE(support::PollUntil([&] { return clock.Waiting() == 1; }));
  // The first pass covers the initial delay and the second the repeat, each with a fresh
  // connection to sweep.
  for (const char* addr : {"A:1", "B:2"}) {
    SCOPED_TRACE(addr);
    auto conn = pool.GetOneConn(addr);
    ASSERT_TRUE(conn.has_value());
    conn->conn.Close();
    clock.Advance(kSweepPeriod - 1s);
    ASSERT_TRUE(support::PollUntil([&] { return clock.Waiting() == 1; }));
    EXPECT_EQ(pool.GetConnNums()[addr], 1) << "not before its period";
    clock.Advance(1s);
    // Waiting leaves out a sleeper whose time has come, so it is 1 again only after the task has
    // woken, swept and gone back to sleep. Only then may the pool be checked.
    ASSERT_TRUE(support::PollUntil([&] { return clock.Waiting() == 1; }));
    EXPECT_TRUE(pool.GetConnNums().empty());
  }
  names.ClearPeriodic();  // before the pool goes, as the agent's stop does
}

TEST(ConnPoolTest, ConnInfoListsGiveBackTimesInListOrder) {
  PoolFixture f;
  auto c1 = f.pool.GetOneConn("A:1");
  auto c2 = f.pool.GetOneConn("A:1");
  auto c3 = f.pool.GetOneConn("B:2");  // held: B keeps an empty entry
  ASSERT_TRUE(c1 && c2 && c3);
  // The listed time is the clock's reading when the connection is given back, so now is set just
  // before each Close.
  f.now = support::LocalTime(2024, 2, 3, 9, 5, 7);
  c1->conn.Close();
  f.now = support::LocalTime(2024, 2, 3, 14, 0, 0);
  c2->conn.Close();
  f.pool.ClearConn({});  // an empty list changes nothing
  const std::map<std::string, std::vector<std::string>> want = {
      {"A:1", {"2024-02-03 09:05:07", "2024-02-03 14:00:00"}}, {"B:2", {}}};
  EXPECT_EQ(f.pool.GetConnInfo(), want);
  EXPECT_EQ(f.pool.GetConnNums(), (std::map<std::string, int>{{"A:1", 2}, {"B:2", 0}}));
}

// The ring places the fixture's ip, 192.168.0.1.
class HbsPoolTest : public ::testing::Test {};

TEST_F(HbsPoolTest, RingPicksServerAndTakesOnlyItsConnections) {
  PoolFixture f;
  auto to_one = f.pool.GetOneConn("10.0.0.1:80");
  ASSERT_TRUE(to_one.has_value());
  const grpc::Channel* one_ch = to_one->conn.channel.get();
  to_one->conn.Close();  // one idle connection to a server this agent is not assigned

  f.addrs = std::set<std::string>{"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80"};
  auto c = f.pool.GetOneHbsConn();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE(c->is_new);
  EXPECT_EQ(c->conn.addr, "10.0.0.3:80");
  const grpc::Channel* three_ch = c->conn.channel.get();
  c->conn.Close();

  auto again = f.pool.GetOneHbsConn();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->conn.channel.get(), three_ch);
  again->conn.Close();

  // Without 10.0.0.3 the agent moves to 10.0.0.1 and reuses its idle connection.
  f.addrs = std::set<std::string>{"10.0.0.1:80", "10.0.0.2:80"};
  auto moved = f.pool.GetOneHbsConn();
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(moved->is_new);
  EXPECT_EQ(moved->conn.addr, "10.0.0.1:80");
  EXPECT_EQ(moved->conn.channel.get(), one_ch);
}

TEST_F(HbsPoolTest, NameServiceErrorAndEmptyRingFail) {
  PoolFixture f;
  f.addrs = std::unexpected(std::string("no such short name"));
  auto e1 = f.pool.GetOneHbsConn();
  ASSERT_FALSE(e1.has_value());
  // The name service's own error text reaches the caller unchanged; an empty list gets the ring's
  // error instead.
  EXPECT_EQ(e1.error(), "no such short name");
  f.addrs = std::set<std::string>{};
  auto e2 = f.pool.GetOneHbsConn();
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error(), "empty circle");
  EXPECT_TRUE(f.pool.GetConnNums().empty());
}

TEST(ConnPoolTest, PooledDialIgnoresProxyAndSingleDialHonoursIt) {
  support::FakeGrpcServer server;
  const std::string dead = DeadAddress();
  // The proxy points at a dead port, so a call that goes through it fails although the server
  // itself is up.
  ASSERT_EQ(setenv("http_proxy", ("http://" + dead).c_str(), 1), 0);
  auto pooled = DialPooled(server.address());
  auto once = DialOnce(server.address());
  // Cleared before the first check that can leave the test early, so later tests do not inherit
  // the proxy. The single dial has already picked it up by now.
  unsetenv("http_proxy");
  ASSERT_TRUE(pooled && once);
  EXPECT_TRUE(CallOk(GrpcConn{.channel = *pooled}));
  EXPECT_FALSE(CallOk(GrpcConn{.channel = *once})) << "the per-call dial went around the proxy";
}

TEST(ConnPoolTest, NewConnectionHookIsToldOfEachNewConnectionOnly) {
  PoolFixture f;
  auto c1 = f.pool.GetOneConn("A:1");
  auto c2 = f.pool.GetOneConn("A:1");
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(f.made.load(), 2);
  c1->conn.Close();
  auto reused = f.pool.GetOneConn("A:1");
  ASSERT_TRUE(reused);
  EXPECT_FALSE(reused->is_new);
  // Two dials raised the count to 2, and the reuse leaves it there.
  EXPECT_EQ(f.made.load(), 2);
}

}  // namespace
}  // namespace rpc
