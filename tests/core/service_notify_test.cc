/*
 * Checks that ServiceNotifier delivers service states as datagrams to a Unix socket. Receiver
 * plays the service manager: it binds the socket first, and Next then returns one message per
 * call. The same exchange runs over a socket in the file system and an abstract one, followed by
 * the cases with no socket name, no listener and a name that is too long.
 */
#include "core/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace core {
namespace {

// A datagram socket bound at name (a leading '@' names an abstract socket); the next message.
class Receiver {
 public:
  explicit Receiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // A path counts its closing NUL, an abstract name must not, as each counted byte belongs to
    // the name. So "/ab" gives the offset plus 4, and "@ab" the offset plus 3.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << name;
  }
  ~Receiver() { ::close(fd_); }
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    // The limit of 5 s turns a missing message into a failed comparison instead of a hang.
    if (::poll(&p, 1, 5000) <= 0) return "<none>";
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "<error>";
  }

 private:
  int fd_ = -1;
};

TEST(ServiceNotifierTest, PathAndAbstractSocketsGetEachStateAsOneDatagram) {
  const std::string file =
      (std::filesystem::path(::testing::TempDir()) / ("notify_" + std::to_string(::getpid())))
          .string();
  const std::string abstract = "@telvar3-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {file, abstract}) {
    Receiver receiver(name);
    const ServiceNotifier notifier(name);
    EXPECT_TRUE(notifier.enabled());
    EXPECT_TRUE(notifier.Notify("READY=1"));
    EXPECT_EQ(receiver.Next(), "READY=1") << name;
    EXPECT_TRUE(notifier.NotifyReloading());
    const std::string reloading = receiver.Next();
    EXPECT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
    // "RELOADING=1\n" takes up indexes 0 to 11, so a search from 12 finds the '=' of the second
    // line.
    EXPECT_GT(std::stoll(reloading.substr(reloading.find('=', 12) + 1)), 0) << reloading;
  }
  // Closing a bound socket leaves its file behind. With the file gone, the notify to this path
  // below has no target.
  std::filesystem::remove(file);

  // Nobody asked: nothing to send, and that is no failure. A socket nobody listens on is one.
  EXPECT_FALSE(ServiceNotifier("").enabled());
  EXPECT_TRUE(ServiceNotifier("").Notify("READY=1"));
  EXPECT_FALSE(ServiceNotifier(file).Notify("READY=1"));
  // The 201 characters do not fit in sun_path, which holds 108 bytes on Linux.
  EXPECT_FALSE(ServiceNotifier("/" + std::string(200, 'x')).Notify("READY=1"));
}

}  // namespace
}  // namespace core
