#include "host/inet_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "host/host_readers.h"

namespace host {
namespace {

bool HaveSs() { return std::system("command -v ss >/dev/null 2>&1") == 0; }

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
  int Add(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
};

// A loopback address of the family with the port; sockaddr_in6 holds either.
sockaddr_in6 Loopback(int family, uint16_t port) {
  sockaddr_in6 a{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
  } else {
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
  }
  return a;
}

socklen_t Len(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

uint16_t LocalPort(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);  // sin_port sits at the same offset
}

// A socket of the type bound to the loopback address of the family (port 0: any).
int Bound(Fds& fds, int family, int type, uint16_t port) {
  const int fd = fds.Add(::socket(family, type | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a = Loopback(family, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), Len(family)) != 0) return -1;
  return fd;
}

// A connected pair to the listener; {client, server}.
std::pair<int, int> Connect(Fds& fds, int family, uint16_t listen_port, int listener) {
  const int client = fds.Add(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a = Loopback(family, listen_port);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), Len(family)) != 0) return {-1, -1};
  return {client, fds.Add(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC))};
}

void CloseNow(Fds& fds, int fd) {
  std::erase(fds.fds, fd);
  ::close(fd);
}

// Sockets in every state this can make without a remote peer, built in a network namespace of
// this test's own so that nothing else on the machine changes the counts between the two reads;
// then the kernel's socket table as read here must say what ss and the pipelines print.
void CompareWithSsInOwnNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "no network namespace of our own: " << std::strerror(errno);
  }
  {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    ::close(s);
  }
  Fds fds;
  std::vector<uint32_t> ports = {0, 1, 70000};
  for (int family : {AF_INET, AF_INET6}) {
    const int listener = Bound(fds, family, SOCK_STREAM, 0);
    if (listener < 0 && family == AF_INET6) continue;  // no IPv6 here
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    const uint16_t port = LocalPort(listener);
    // Established both ways.
    auto [c1, s1] = Connect(fds, family, port, listener);
    ASSERT_GE(s1, 0);
    // The client closes first and the server does not: FIN-WAIT-2 and CLOSE-WAIT.
    auto [c2, s2] = Connect(fds, family, port, listener);
    ASSERT_GE(s2, 0);
    CloseNow(fds, c2);
    // Both close, the client first: TIME-WAIT.
    auto [c3, s3] = Connect(fds, family, port, listener);
    ASSERT_GE(s3, 0);
    const uint16_t time_wait_port = LocalPort(c3);
    CloseNow(fds, c3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CloseNow(fds, s3);
    // UDP on the listener's port (another protocol), unconnected and connected.
    ASSERT_GE(Bound(fds, family, SOCK_DGRAM, port), 0);
    const int udp = Bound(fds, family, SOCK_DGRAM, 0);
    sockaddr_in6 to = Loopback(family, port);
    ASSERT_EQ(::connect(udp, reinterpret_cast<sockaddr*>(&to), Len(family)), 0);
    ports.insert(ports.end(), {port, LocalPort(c1), LocalPort(udp), time_wait_port});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto states = CountTcpStates();
  ASSERT_TRUE(states) << states.error();
  auto per_family = CountTcpStates(TcpDump::kPerFamily);
  ASSERT_TRUE(per_family) << per_family.error();
  EXPECT_EQ(*states, *per_family);
  // Asked for three states, the kernel sends those alone (this test made sockets in each).
  const uint32_t three = (1u << kTcpEstablished) | (1u << kTcpTimeWait) | (1u << kTcpCloseWait);
  for (TcpDump how : {TcpDump::kBothFamiliesAtOnce, TcpDump::kPerFamily}) {
    auto some = CountTcpStates(how, three);
    ASSERT_TRUE(some) << some.error();
    for (size_t state = 0; state < some->size(); ++state) {
      if (three >> state & 1) {
        EXPECT_GT((*some)[state], 0) << state;
      } else {
        EXPECT_EQ((*some)[state], 0) << state;
      }
    }
  }
  core::RealClock clock;
  auto summary = SocketStatSummary(clock);
  ASSERT_TRUE(summary) << summary.error();
  const SocketSummary printed =
      ParseSocketSummary(Run("ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'"));
  EXPECT_EQ(*summary, printed);
  EXPECT_GT(printed.at("ESTAB"), 0);
  EXPECT_GT(printed.at("TIME-WAIT"), 0);
  EXPECT_GT(printed.at("CLOSE-WAIT"), 0);
  // Every state, not only the three reported: each line of ss is one socket.
  int64_t total = 0;
  for (int64_t n : *states) total += n;
  EXPECT_EQ(std::to_string(total) + "\n", Run("ss -tan|awk 'NR>1'|wc -l"));

  auto in_use = PortsInUse(ports);
  ASSERT_TRUE(in_use) << in_use.error();
  ASSERT_EQ(in_use->size(), ports.size());
  auto in_use_per_family = PortsInUse(ports, TcpDump::kPerFamily);
  ASSERT_TRUE(in_use_per_family) << in_use_per_family.error();
  EXPECT_EQ(*in_use, *in_use_per_family);
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string cmd =
        core::Sprintf("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:%d$/'|wc -l", ports[i]);
    EXPECT_EQ((*in_use)[i], Run(cmd) != "0\n") << cmd;
  }
  // The listener's port, a connected client's port (nothing listens there) and a port that only
  // a TIME-WAIT socket holds.
  EXPECT_TRUE((*in_use)[3]);
  EXPECT_TRUE((*in_use)[4]);
  EXPECT_TRUE((*in_use)[6]);
  EXPECT_FALSE((*in_use)[0]);
  EXPECT_FALSE((*in_use)[1]);
}

TEST(InetSocketsTest, CountsAndPortsAreWhatSsPrints) {
  if (!HaveSs()) GTEST_SKIP() << "ss is not installed";
  // The namespace is the thread's own; the rest of the test program keeps the machine's.
  std::thread t(CompareWithSsInOwnNamespace);
  t.join();
}

TEST(InetSocketsTest, NoPortsNeedNoRead) {
  auto in_use = PortsInUse({});
  ASSERT_TRUE(in_use);
  EXPECT_TRUE(in_use->empty());
}

}  // namespace
}  // namespace host
