/*
 * Exercises the search for the host's own address: first in the ListenAddress lines of an sshd
 * configuration, then as the local end of a TCP connection to a ZooKeeper address. Parsing and
 * address checks run from tables, while dialing uses real loopback sockets. The InitLocalIp tests
 * put both ways together and look at the ip left in the ConfigStore. Small DialPolicy values keep
 * retries quick, and stop tokens with a real or fake clock show that pauses can be cut short.
 * Several expectations are exact message texts, some of them read from captured stderr.
 */
#include "core/local_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/log.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace core {
namespace {

TEST(FindListenAddress, SshdConfigLines) {
  struct Case {
    const char* content;
    std::optional<std::string> want;
  };
  // A line counts when, after trimming at both ends, it splits on single blanks into exactly two
  // fields. Two blanks in a row make an empty middle field, and a trailing comment adds fields, so
  // both lines are passed over. The address must then be private: 172.15 and 172.32 lie just
  // outside the range 172.16 to 172.31. An accepted address is returned as written, including the
  // ::ffff: form.
  const Case cases[] = {
      {"ListenAddress 10.0.0.5\n", "10.0.0.5"},
      {"ListenAddress 0.0.0.0\n", std::nullopt},
      {"ListenAddress 8.8.8.8\n", std::nullopt},
      {"ListenAddress 10.0.0.5:22\n", std::nullopt},
      {"ListenAddress  10.0.0.5\n", std::nullopt},  // two blanks: three fields
      {"#ListenAddress 10.0.0.5\n", std::nullopt},
      {"ListenAddress 172.31.0.1\n", "172.31.0.1"},
      {"ListenAddress 172.32.0.1\n", std::nullopt},
      {"ListenAddress 172.15.255.1\n", std::nullopt},
      {"ListenAddress ::ffff:192.168.1.2\n", "::ffff:192.168.1.2"},
      {"ListenAddress ::\n", std::nullopt},
      {"ListenAddress fd00::1\n", std::nullopt},
      {"ListenAddress 127.0.0.1\n", std::nullopt},
      {"ListenAddress\t10.0.0.5\n", std::nullopt},  // only blanks separate fields
      {"listenaddress 10.0.0.5\n", std::nullopt},   // the keyword is case-sensitive
      {"   ListenAddress 10.0.0.5   \r\n", "10.0.0.5"},
      {"Port 22\nListenAddress 8.8.8.8\nListenAddress 192.168.0.9\nListenAddress 10.0.0.1",
       "192.168.0.9"},  // first accepted line wins; last line without a newline counts
      {"ListenAddress 10.0.0.1 # comment\nListenAddress 10.0.0.2", "10.0.0.2"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindListenAddress(c.content), c.want) << c.content;
  }
}

TEST(CheckAddr, PrivateAddressTable) {
  struct Case {
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"11.0.0.1", false},
      {"8.8.8.8", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
      {"::1", false},
      {"fe80::1", false},
      {"fd00::10", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:172.20.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.1", false},
      {"::10.1.2.3", false},  // IPv4-compatible, not IPv4-mapped
      {"10.0.0.1:22", false},
      {"[10.0.0.1]", false},
      {"010.0.0.1", false},
      {"10.0.0", false},
      {"host.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAddr(c.addr), c.want) << c.addr;
  }
}

TEST(IsPrivateIp, RawFourByteAndMissingAddresses) {
  // Four raw bytes are judged like the dotted text. Zero or three bytes are no address, so {10, 0,
  // 0} is refused although it begins like a private one.
  EXPECT_TRUE(IsPrivateIp(IpBytes{192, 168, 3, 4}));
  EXPECT_FALSE(IsPrivateIp(IpBytes{127, 0, 0, 1}));
  EXPECT_FALSE(IsPrivateIp(IpBytes{}));
  EXPECT_FALSE(IsPrivateIp(IpBytes{10, 0, 0}));
}

TEST(HasAddress, DottedQuadAnywhere) {
  EXPECT_TRUE(HasAddress("10.1.2.3"));
  EXPECT_TRUE(HasAddress("host-10.1.2.3-x"));
  EXPECT_TRUE(HasAddress("1234.1.2.3"));  // unanchored: 234.1.2.3 matches
  EXPECT_FALSE(HasAddress(""));
  EXPECT_FALSE(HasAddress("abc"));
  EXPECT_FALSE(HasAddress("10.1.2"));
  EXPECT_FALSE(HasAddress("fd00::1"));
}

// A loopback listener on a free port; the accepted connections are left to the backlog.
class Listener {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back. EXPECT is used because the ASSERT macros cannot return from a constructor.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes handshakes for a listening socket by itself, so clients connect without
    // accept ever being called, as long as the queue of 16 has room.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  // Kept in host byte order, ready for printing.
  int port_ = 0;
};

// A loopback port that refuses connections: bound once, then closed.
std::string RefusingAddress() {
  std::string addr;
  {
    // The inner scope closes the socket before the function returns; with nobody listening on the
    // port, loopback answers a connect with a refusal straight away instead of a timeout.
    Listener l;
    addr = l.Address();
  }
  return addr;
}

TEST(DialLocalAddr, ReportsTheLocalHostOrTheError) {
  Listener listener;
  auto ok = DialLocalAddr(listener.Address(), std::chrono::seconds(2));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, "127.0.0.1");

  const std::string refused = RefusingAddress();
  auto err = DialLocalAddr(refused, std::chrono::seconds(2));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "dial tcp " + refused + ": connect: connection refused");

  // With no address there is nothing to put after "dial tcp", so the colon follows directly.
  EXPECT_EQ(DialLocalAddr("", std::chrono::seconds(1)).error(), "dial tcp: missing address");
  EXPECT_NE(DialLocalAddr("127.0.0.1", std::chrono::seconds(1)).error().find("missing port"),
            std::string::npos);
}

TEST(DialLocalAddr, TimesOutWhenTheHandshakeNeverCompletes) {
  // A listener with a backlog of 0 that never accepts: once one connection waits in its
  // queue, the kernel drops further handshakes, so the next connect hangs.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::vector<std::expected<std::string, std::string>> results;
  // The kernel may queue slightly more connections than the backlog asks for, so which dial hangs
  // first is not fixed. Four dials are enough to fill the queue, and just the first and the last
  // result are checked. At 300 ms each, the loop takes about 1.2 seconds at worst.
  for (int i = 0; i < 4; ++i) {
    results.push_back(DialLocalAddr(target, std::chrono::milliseconds(300)));
  }
  ::close(fd);
  EXPECT_TRUE(results.front().has_value());
  ASSERT_FALSE(results.back().has_value());
  EXPECT_EQ(results.back().error(), "dial tcp " + target + ": i/o timeout");
}

TEST(LocalIpFromZk, SecondAddressAfterEveryTryOfTheFirst) {
  RealClock clock;
  Listener listener;
  // The list is separated by commas and tried in order. The refusing address comes first, so
  // success proves that the search moved on to the second.
  const std::string zk = RefusingAddress() + "," + listener.Address();
  const DialPolicy fast{
      .tries = 10, .timeout = std::chrono::seconds(2), .pause = std::chrono::milliseconds(1)};
  testing::internal::CaptureStderr();
  auto ip = LocalIpFromZk(zk, clock, /*console=*/true, fast, {});
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ip, "127.0.0.1");
  // Tries are numbered from 0, so ten tries give counts 0 to 9, and a count of 10 would mean one
  // try too many.
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(console.find("connection refused dial count: " + std::to_string(i)),
              std::string::npos)
        << console;
  }
  EXPECT_EQ(console.find("dial count: 10"), std::string::npos);
  // The "60s" is fixed wording and not a measured time; with pauses of 1 ms this run takes far
  // less. The message names the address given up on, not the whole list.
  EXPECT_NE(console.find("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " +
                         zk.substr(0, zk.find(','))),
            std::string::npos);
  EXPECT_NE(console.find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1"),
            std::string::npos);
}

TEST(LocalIpFromZk, AllAddressesFailingGivesNothing) {
  RealClock clock;
  const DialPolicy fast{
      .tries = 2, .timeout = std::chrono::seconds(1), .pause = std::chrono::milliseconds(1)};
  testing::internal::CaptureStderr();
  // An empty list still counts as one empty address and uses up its tries: with two tries the last
  // count is 1.
  EXPECT_EQ(LocalIpFromZk("", clock, true, fast, {}), std::nullopt);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("get local addr failed dial tcp: missing address dial count: 1"),
            std::string::npos)
      << console;
}

TEST(LocalIpFromZk, StopEndsThePauses) {
  RealClock clock;
  std::stop_source src;
  src.request_stop();
  // The pause of an hour makes a failure obvious: if the stop request did not end it, the test
  // would hang.
  const DialPolicy slow{
      .tries = 10, .timeout = std::chrono::seconds(1), .pause = std::chrono::hours(1)};
  testing::internal::CaptureStderr();
  EXPECT_EQ(LocalIpFromZk(RefusingAddress(), clock, true, slow, src.get_token()), std::nullopt);
  testing::internal::GetCapturedStderr();
}

class InitLocalIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::LogCapture::Get();  // the lines InitLocalIp writes go to a temporary directory
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    etc_ = support::DeathTestDir("local_ip_test_");
    // Just the directory is made. Until a test calls WriteSshd, the configuration file is missing,
    // which is a case of its own below.
    std::filesystem::create_directories(etc_ / "ssh");
  }
  void TearDown() override {
    std::filesystem::remove_all(etc_);
    // The environment belongs to the whole process, so a value left set would carry over into
    // later tests.
    unsetenv("TELVAR3_TEST_DIR");
  }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before InitLocalIp reads it.
  void WriteSshd(const std::string& text) { std::ofstream(etc_ / "ssh" / "sshd_config") << text; }
  std::filesystem::path etc_;
  ConfigStore config_;
  RealClock clock_;
  // One try per address, with the sshd path pointing into the test's own directory, so the
  // configuration of the real host has no influence.
  DialPolicy Fast() const {
    return DialPolicy{.sshd_config = (etc_ / "ssh" / "sshd_config").string(),
                      .tries = 1,
                      .timeout = std::chrono::seconds(1),
                      .pause = std::chrono::milliseconds(1)};
  }
};

TEST_F(InitLocalIpTest, SshdConfigComesFirst) {
  WriteSshd("Port 22\nListenAddress 10.0.0.5\n");
  // The ZooKeeper address refuses connections, so success can only come from the sshd file.
  config_.Update([](GlobalConfig& c) { c.zk = RefusingAddress(); });
  // InitLocalIp has three outcomes: true when an address was found and stored, false when it was
  // stopped, and an error text when all ways failed. Comparing with true tells the first from the
  // other two.
  EXPECT_EQ(InitLocalIp(config_, clock_, true, Fast(), {}), true);
  EXPECT_EQ(config_.Get()->ip, "10.0.0.5");
}

TEST_F(InitLocalIpTest, ZooKeeperWayWhenSshdConfigHasNoPrivateAddress) {
  WriteSshd("ListenAddress 0.0.0.0\n");
  Listener listener;
  config_.Update([&](GlobalConfig& c) { c.zk = listener.Address(); });
  testing::internal::CaptureStderr();
  EXPECT_EQ(InitLocalIp(config_, clock_, true, Fast(), {}), true);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(config_.Get()->ip, "127.0.0.1");
}

TEST_F(InitLocalIpTest, MissingSshdConfigFallsBackToZooKeeper) {
  Listener listener;
  config_.Update([&](GlobalConfig& c) { c.zk = listener.Address(); });
  EXPECT_EQ(GetSshAddr(Fast().sshd_config), std::nullopt);
  EXPECT_EQ(InitLocalIp(config_, clock_, false, Fast(), {}), true);
  EXPECT_EQ(config_.Get()->ip, "127.0.0.1");
}

TEST_F(InitLocalIpTest, EveryWayFailingIsTheConsoleLineOfTheExit) {
  config_.Update([](GlobalConfig& c) { c.zk = RefusingAddress(); });
  testing::internal::CaptureStderr();
  // The failure comes back as a value holding the console line, and the function itself returns
  // normally.
  auto found = InitLocalIp(config_, clock_, true, Fast(), {});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
}

TEST_F(InitLocalIpTest, PauseBetweenDialsWaitsOnTheGivenClock) {
  config_.Update([](GlobalConfig& c) {
    c.ip = "kept";
    c.zk = RefusingAddress();
  });
  support::FakeClock fake;
  DialPolicy policy = Fast();
  // A second try is needed for there to be a pause after the first failure.
  policy.tries = 2;
  policy.pause = std::chrono::hours(1);
  std::stop_source src;
  bool found = true;
  testing::internal::CaptureStderr();
  {
    std::jthread resolve(
        [&] { found = InitLocalIp(config_, fake, false, policy, src.get_token()) == true; });
    // One sleeper means that the first dial has failed and the pause has begun, so the stop
    // arrives in the middle of it. The fake clock is never advanced, which leaves the stop as the
    // one way out. EXPECT rather than ASSERT lets request_stop run even if the wait fails;
    // otherwise the join at the end of the scope would block. That join also makes it safe to read
    // found afterwards.
    EXPECT_TRUE(support::PollUntil([&] { return fake.Sleepers() == 1; }));
    src.request_stop();
  }
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(found);
  EXPECT_EQ(config_.Get()->ip, "kept");
}

TEST_F(InitLocalIpTest, StoppedResolutionStoresNothingAndDoesNotExit) {
  config_.Update([](GlobalConfig& c) {
    c.ip = "kept";
    c.zk = RefusingAddress();
  });
  std::stop_source src;
  src.request_stop();
  testing::internal::CaptureStderr();
  // The address would refuse the dial anyway, yet the outcome is false and not an error: a stop
  // takes precedence over failure.
  EXPECT_EQ(InitLocalIp(config_, clock_, false, Fast(), src.get_token()), false);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(config_.Get()->ip, "kept");
}

}  // namespace
}  // namespace core
