#include "agent/agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "support/fake_clock.h"
#include "support/poll.h"

namespace agent {
namespace {
using namespace core;

TEST(MaskProxyUserinfo, HidesCredentialsOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user:pass@proxy:3128", "http://***:***@proxy:3128"},
      {"http://user@proxy:3128/", "http://***@proxy:3128/"},
      {"https://u:p%40ss@proxy.example/path?q=a@b", "https://***:***@proxy.example/path?q=a@b"},
      {"http://u:p@ss@proxy:1", "http://***:***@proxy:1"},  // the last @ ends the user part
      {"user:pass@proxy:3128", "***:***@proxy:3128"},       // no scheme
      {"proxy:3128/a@b", "proxy:3128/a@b"},                 // @ only in the path
      {"socks5h://:secret@proxy:1080", "socks5h://***:***@proxy:1080"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskProxyUserinfo(c.in), c.want) << c.in;
}

TEST(StartTimeText, ReadsLikeTheTimeStampOfEveryStart) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 4;
  tm.tm_sec = 9;
  tm.tm_gmtoff = 8 * 3600;
  char cst[] = "CST";
  tm.tm_zone = cst;
  using std::chrono::nanoseconds;
  EXPECT_EQ(StartTimeText(tm, 123456789, nanoseconds(1234567)),
            "2024-01-05 07:04:09.123456789 +0800 CST m=+0.001234567");
  EXPECT_EQ(StartTimeText(tm, 120000000, nanoseconds(61'000'000'001)),
            "2024-01-05 07:04:09.12 +0800 CST m=+61.000000001");
  tm.tm_gmtoff = -(3 * 3600 + 30 * 60);
  char nst[] = "NST";
  tm.tm_zone = nst;
  EXPECT_EQ(StartTimeText(tm, 0, nanoseconds(0)), "2024-01-05 07:04:09 -0330 NST m=+0.000000000");
}

TEST(SignalDescription, ConventionalTexts) {
  EXPECT_EQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
  EXPECT_EQ(SignalDescription(SIGQUIT), "quit");
}

// The start sequence in this process, with the second address resolution brought forward.
class AgentStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("agent_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "etc");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    zk_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  void TearDown() override {
    ::close(listen_fd_);
    FlushLog(1000);
    std::filesystem::remove_all(dir_);
  }
  AgentOptions Options(const std::string& ip) {
    const std::string path = (dir_ / "cfg.json").string();
    std::ofstream(path) << R"({"ip": ")" << ip << R"(", "zk": ")" << zk_
                        << R"(", "log": {"logdir": ")" << (dir_ / "log").string()
                        << R"("}, "package": {"frequency": 5}})";
    // An etc root without sshd_config: the address comes the dial way.
    return AgentOptions{.config_path = path,
                        .reresolve_delay = std::chrono::milliseconds(300),
                        .dial = {.tries = 1,
                                 .timeout = std::chrono::seconds(2),
                                 .pause = std::chrono::milliseconds(1)},
                        .host = host::HostFs::UnderRoot(dir_.string())};
  }
  // Waits up to two seconds for the agent's ip to become want.
  static bool IpBecomes(Agent& agent, const std::string& want) {
    for (int i = 0; i < 100; ++i) {
      if (agent.Config().Get()->ip == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return agent.Config().Get()->ip == want;
  }

  std::filesystem::path dir_;
  int listen_fd_ = -1;
  std::string zk_;
};

TEST_F(AgentStartTest, MissingAddressIsResolvedAtStartAndOnceMoreLater) {
  const AgentOptions options = Options("");
  Agent agent(options);
  ASSERT_TRUE(agent.Config().Load(options.config_path, false));
  agent.ResolveAddressIfMissing();
  EXPECT_EQ(agent.Config().Get()->ip, "127.0.0.1");
  agent.Config().Update([](GlobalConfig& c) { c.ip = "stale"; });
  EXPECT_TRUE(IpBecomes(agent, "127.0.0.1"));
  // Only once: a later change stays.
  agent.Config().Update([](GlobalConfig& c) { c.ip = "changed"; });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(agent.Config().Get()->ip, "changed");
}

TEST_F(AgentStartTest, LaterResolutionWaitsOnTheClockOfTheOptions) {
  support::FakeClock clock;
  AgentOptions options = Options("");
  options.reresolve_delay = std::chrono::seconds(600);
  options.clock = &clock;
  Agent agent(options);
  ASSERT_TRUE(agent.Config().Load(options.config_path, false));
  agent.ResolveAddressIfMissing();
  EXPECT_EQ(agent.Config().Get()->ip, "127.0.0.1");
  agent.Config().Update([](GlobalConfig& c) { c.ip = "stale"; });
  ASSERT_TRUE(support::PollUntil([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(agent.Config().Get()->ip, "stale");
  clock.Advance(std::chrono::seconds(600));
  EXPECT_TRUE(IpBecomes(agent, "127.0.0.1"));
}

TEST_F(AgentStartTest, LogThatCannotBeOpenedEndsTheStartWithStatus255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AgentOptions options = Options("10.1.2.3");
  std::ofstream(options.config_path) << R"({"ip": "10.1.2.3", "log": {"logdir": "/dev/null/sub"},)"
                                     << R"( "package": {"frequency": 5}})";
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the failure is printed on stdout
        Agent agent(options);
        agent.Start();
      },
      testing::ExitedWithCode(255), "Init Logger fail: mkdir /dev/null/sub: Not a directory");
}

TEST_F(AgentStartTest, ConfiguredAddressIsUsedAsItIs) {
  const AgentOptions options = Options("10.1.2.3");
  Agent agent(options);
  ASSERT_TRUE(agent.Config().Load(options.config_path, false));
  agent.ResolveAddressIfMissing();
  EXPECT_EQ(agent.Config().Get()->ip, "10.1.2.3");
  agent.Config().Update([](GlobalConfig& c) { c.ip = "unchanged"; });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(agent.Config().Get()->ip, "unchanged");
}

}  // namespace
}  // namespace agent
