// A plugin that forks children and grandchildren and then hangs: after its time-out the agent
// leaves no process of it behind, running or zombie.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "control/md5.h"
#include "drills/harness.h"
#include "support/poll.h"
#include "support/zk_server.h"

namespace drills {
namespace {

using support::PollUntil;

// Processes of the plugin still around: those that carry the marker (the script exports it to
// every descendant, and its path names the drill's directory) and zombies below the agent.
std::vector<ProcEntry> Leftovers(pid_t agent, const std::string& marker) {
  std::vector<ProcEntry> out = WithMarker(marker);
  for (auto& e : Descendants(agent)) {
    if (e.state == 'Z') out.push_back(std::move(e));
  }
  return out;
}

TEST(PluginDrill, ForkingPluginThatHangsLeavesNothingAfterItsTimeout) {
  auto zk = support::SharedZkAddress();
  ASSERT_TRUE(zk) << zk.error();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  SupportServer server;
  Registry registry(*zk);
  AgentConfig cfg;
  cfg.zk = *zk;
  cfg.transfer_ns = UniqueNamespace("transfer");
  cfg.heartbeat_ns = UniqueNamespace("heartbeat");
  cfg.dir = dir.path();
  cfg.heartbeat_interval = 1;  // the plugin list is fetched every second
  ASSERT_TRUE(registry.Add(cfg.transfer_ns, server.port()));
  ASSERT_TRUE(registry.Add(cfg.heartbeat_ns, server.port()));

  const std::string marker = fmt::format("telvar3-drill-{}-{}", ::getpid(), UnixNow());
  const std::string script = fmt::format(R"(#!/bin/sh
export TELVAR3_DRILL_MARKER={}
sleep 300 &
(sleep 300; echo never) &
sh -c 'sleep 300 & wait' &
sleep 300
)",
                                         marker);
  fs::create_directories(cfg.PluginDir());
  const fs::path path = cfg.PluginDir() / "hang.sh";
  std::ofstream(path) << script;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);

  std::atomic<bool> offered{true};
  server.heartbeat().monitor_items.Handle(
      [&](const telvar3::MonitorItemsRequest&, telvar3::MonitorItemsResponse* resp) {
        if (offered.load()) {
          telvar3::MonitorItem* item = resp->add_monitoritems();
          item->set_id(7);
          item->set_frequency(1);
          item->set_scriptname("hang.sh");
          item->set_scriptmd5(control::Md5Hex(script));
          item->set_scripttimeout(2);
          // Never fetched: the script is in place with its sum.
          item->set_downloaddomainname("http://127.0.0.1:1/");
        }
        return grpc::Status::OK;
      });

  AgentProcess agent(cfg);
  // The script, its children and grandchildren.
  ASSERT_TRUE(
      PollUntil([&] { return WithMarker(marker).size() >= 5; }, seconds(30), milliseconds(50)))
      << Describe(WithMarker(marker)) << agent.Output();
  const std::vector<ProcEntry> first_run = WithMarker(marker);

  ASSERT_TRUE(PollUntil(
      [&] {
        return AgentLog(cfg.LogDir()).find("exec plugin:" + path.string() + " timeout, killed") !=
               std::string::npos;
      },
      seconds(15), milliseconds(100)))
      << agent.Output();
  // Every process of that run is gone, reaped, once its time-out has passed (a pid handed out
  // again within these seconds is not expected).
  EXPECT_TRUE(PollUntil(
      [&] {
        return std::none_of(first_run.begin(), first_run.end(), [](const ProcEntry& e) {
          return fs::exists(fs::path("/proc") / std::to_string(e.pid));
        });
      },
      seconds(5), milliseconds(50)))
      << "left from the timed-out run:\n"
      << Describe(first_run);

  // The plugin is withdrawn; a run in progress ends at its time-out, and then nothing of the
  // plugin may be left: no process with the marker, no zombie below the agent.
  offered = false;
  std::vector<ProcEntry> left;
  EXPECT_TRUE(PollUntil(
      [&] {
        left = Leftovers(agent.pid(), marker);
        return left.empty();
      },
      seconds(20), milliseconds(100)))
      << Describe(left) << agent.Output();
  // ... and stays so.
  EXPECT_FALSE(
      PollUntil([&] { return !WithMarker(marker).empty(); }, seconds(2), milliseconds(100)))
      << Describe(WithMarker(marker));

  // The time-out was reported to the transfer service.
  EXPECT_TRUE(PollUntil(
      [&] {
        for (const auto& k : server.Delivered()) {
          if (k.metric == "sys.host.plugin.timeout") return true;
        }
        return false;
      },
      seconds(15), milliseconds(200)))
      << agent.Output();
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
}

}  // namespace
}  // namespace drills
