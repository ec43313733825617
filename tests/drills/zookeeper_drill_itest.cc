// ZooKeeper stopped and started again under a running agent (its own server on a free loopback
// port): samples keep flowing to the instance the agent knows, and after the restart the agent
// follows a change of the registered instances.
#include <gtest/gtest.h>

#include "drills/harness.h"
#include "support/poll.h"
#include "support/zk_server.h"

namespace drills {
namespace {

using support::PollUntil;

bool DeliveredAtOrAfter(const SupportServer& s, int64_t t) {
  auto stamps = s.Stamps(kIdleMetric, kIdleTags);
  return !stamps.empty() && *stamps.rbegin() >= t;
}

TEST(ZooKeeperDrill, RestartKeepsSamplesFlowingAndTheServiceIsFoundAgain) {
  auto zk = support::ZkServer::Start();
  ASSERT_TRUE(zk) << zk.error();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  AgentConfig cfg;
  cfg.zk = (*zk)->address();
  cfg.transfer_ns = UniqueNamespace("transfer");
  cfg.heartbeat_ns = UniqueNamespace("heartbeat");
  cfg.dir = dir.path();
  cfg.splittime = 15;

  SupportServer first;
  {
    Registry registry(cfg.zk);
    ASSERT_TRUE(registry.Add(cfg.transfer_ns, first.port()));
    ASSERT_TRUE(registry.Add(cfg.heartbeat_ns, first.port()));
    // The nodes are persistent and outlive this connection.
    registry.Keep();
  }
  AgentProcess agent(cfg);
  ASSERT_TRUE(PollUntil([&] { return first.Stamps(kIdleMetric, kIdleTags).size() >= 2; },
                        seconds(30), milliseconds(100)))
      << agent.Output();

  (*zk)->Stop();
  const int64_t down = UnixNow();
  // The agent keeps the instances it knows: delivery goes on while ZooKeeper is away.
  EXPECT_TRUE(PollUntil([&] { return DeliveredAtOrAfter(first, down + 5); }, seconds(20),
                        milliseconds(200)))
      << "delivery stopped with ZooKeeper\n"
      << agent.Output();
  EXPECT_TRUE(agent.Running());

  ASSERT_TRUE((*zk)->Restart(/*wipe_data=*/false));
  const int64_t up = UnixNow();

  // A new instance replaces the first one, which then goes away: only a watch re-armed after the
  // restart (or a fresh read) can lead the agent to it. (While the first instance lived, its
  // pooled connection would still be used: idle connections serve any instance.)
  SupportServer second;
  Registry registry(cfg.zk);
  ASSERT_TRUE(registry.Add(cfg.transfer_ns, second.port()));
  ASSERT_TRUE(registry.Remove(cfg.transfer_ns, first.port()));
  first.grpc().Stop();
  const int64_t switched = UnixNow();
  EXPECT_TRUE(PollUntil([&] { return DeliveredAtOrAfter(second, switched + 2); }, seconds(60),
                        milliseconds(200)))
      << "the agent did not find the new instance\n"
      << agent.Output();
  RecordProperty("zookeeper_down_s", static_cast<int>(up - down));

  // Nothing was lost on the way: every logged tick reached one of the two instances.
  const std::vector<double> ticks = LoggedCpuTicks(cfg.dir);
  std::vector<double> missing;
  PollUntil(
      [&] {
        auto stamps = first.Stamps(kIdleMetric, kIdleTags);
        stamps.merge(second.Stamps(kIdleMetric, kIdleTags));
        missing = UndeliveredTicks(ticks, stamps);
        return missing.empty();
      },
      seconds(60), milliseconds(200));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << ticks.size()
                               << " logged CPU ticks never delivered\n"
                               << agent.Output();
  EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
}

}  // namespace
}  // namespace drills
