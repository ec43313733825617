// Socket counts from the kernel's socket diagnostics, the source `ss` itself reads: TCP in one
// dump for both address families where the kernel takes the older request, else one per family,
// and UDP one per family. A failed dump is returned so that the caller can run the command it
// replaces (ss then reads /proc/net, which is all a kernel without the diagnostics offers).
#include "host/inet_sockets.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "core/unique_fd.h"

namespace host {
namespace {

// Every state ss knows, as `ss -a` asks for them (its SS_ALL); the kernel adds the request
// sockets of listeners when SYN-RECV is asked for.
constexpr uint32_t kAllStates = (1u << 12) - 1;
// The kernel fills dump messages up to the size of the largest read, at most 32 KiB.
constexpr size_t kReadSize = 32 * 1024;
constexpr int kReadTimeoutSeconds = 3;

std::string Errno(std::string_view what, int err) {
  return core::Sprintf("sock_diag %s: %s", what, std::strerror(err));
}

class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_.get() < 0) return;
    // A dump is answered at once; the bound only keeps a kernel that never answers from
    // holding the collecting thread.
    const timeval limit{.tv_sec = kReadTimeoutSeconds, .tv_usec = 0};
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  [[nodiscard]] int fd() const { return fd_.get(); }

  // Calls visit with each socket of the family and protocol.
  template <typename Visit>
  std::expected<void, std::string> Dump(uint8_t family, uint8_t protocol, uint32_t states,
                                        Visit&& visit) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = protocol;
    body.idiag_states = states;
    return Send(SOCK_DIAG_BY_FAMILY, body, visit);
  }

  // Calls visit with each TCP socket of both families, from one walk of the kernel's tables.
  template <typename Visit>
  std::expected<void, std::string> DumpTcpBothFamilies(uint32_t states, Visit&& visit) {
    inet_diag_req body{};
    body.idiag_family = AF_UNSPEC;
    body.idiag_states = states;
    return Send(TCPDIAG_GETSOCK, body, visit);
  }

 private:
  template <typename Body, typename Visit>
  std::expected<void, std::string> Send(uint16_t type, const Body& body, Visit&& visit) {
    struct {
      nlmsghdr header;
      Body body;
    } request{};
    const uint32_t seq = ++seq_;
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.body = body;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
      return std::unexpected(Errno("send", errno));

    if (!buffer_)
      buffer_ = std::make_unique_for_overwrite<nlmsghdr[]>(kReadSize / sizeof(nlmsghdr));
    for (;;) {
      iovec iov{.iov_base = buffer_.get(), .iov_len = kReadSize};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Errno("receive", errno));
      }
      if (n == 0) return std::unexpected(std::string("sock_diag: connection closed"));
      // A message cut short would lose sockets without telling.
      if (msg.msg_flags & MSG_TRUNC)
        return std::unexpected(std::string("sock_diag: message truncated"));
      int left = static_cast<int>(n);
      for (const nlmsghdr* h = buffer_.get(); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) {
          // A dump that failed part-way ends with the negative error number.
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
            int status = 0;
            std::memcpy(&status, NLMSG_DATA(h), sizeof status);
            if (status < 0) return std::unexpected(Errno("dump", -status));
          }
          return {};
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          int status = EPROTO;
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
            status = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
          if (status == 0) continue;  // an acknowledgement
          return std::unexpected(Errno("request", status));
        }
        if (h->nlmsg_type != type) continue;  // answers carry the request's type
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          return std::unexpected(std::string("sock_diag: short socket record"));
        visit(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
      }
    }
  }

  core::UniqueFd fd_;
  uint32_t seq_ = 0;
  std::unique_ptr<nlmsghdr[]> buffer_;
};

// The TCP sockets in tcp_states (none when 0), then with_udp every UDP socket.
template <typename Visit>
std::expected<void, std::string> DumpAll(uint32_t tcp_states, bool with_udp, TcpDump how,
                                         Visit&& visit) {
  DiagSocket diag;
  if (diag.fd() < 0) return std::unexpected(Errno("socket", errno));
  std::vector<std::pair<uint8_t, uint32_t>> per_family;
  if (tcp_states != 0) {
    if (how == TcpDump::kBothFamiliesAtOnce) {
      auto done = diag.DumpTcpBothFamilies(tcp_states, visit);
      if (!done) return done;
    } else {
      per_family.emplace_back(IPPROTO_TCP, tcp_states);
    }
  }
  if (with_udp) per_family.emplace_back(IPPROTO_UDP, kAllStates);
  for (const auto& [protocol, states] : per_family)
    for (uint8_t family : {AF_INET, AF_INET6}) {
      auto done = diag.Dump(family, protocol, states, visit);
      if (!done) return done;
    }
  return {};
}

// Counts into a copy of start with count(T&, socket), once more per family when the one-walk
// request failed part-way or was refused, so that nothing is counted twice.
template <typename T, typename Count>
std::expected<T, std::string> CountWithFallback(uint32_t tcp_states, bool with_udp, TcpDump how,
                                                const T& start, Count count) {
  for (;;) {
    T counts = start;
    auto done =
        DumpAll(tcp_states, with_udp, how, [&](const inet_diag_msg& m) { count(counts, m); });
    if (done) return counts;
    if (how == TcpDump::kPerFamily) return std::unexpected(std::move(done.error()));
    how = TcpDump::kPerFamily;
  }
}

}  // namespace

std::expected<TcpStateCounts, std::string> CountTcpStates(TcpDump how, uint32_t states) {
  return CountWithFallback(states & kAllStates, false, how, TcpStateCounts{},
                           [](TcpStateCounts& counts, const inet_diag_msg& m) {
                             if (m.idiag_state < counts.size()) ++counts[m.idiag_state];
                           });
}

std::expected<std::vector<bool>, std::string> PortsInUse(std::span<const uint32_t> ports,
                                                         TcpDump how) {
  if (ports.empty()) return std::vector<bool>{};
  using Used = std::vector<uint8_t>;
  auto mark = [&](Used& used, const inet_diag_msg& m) {
    const uint16_t local = ntohs(m.id.idiag_sport);
    if (local == 0) return;
    for (size_t i = 0; i < ports.size(); ++i)
      if (ports[i] == local) used[i] = 1;
  };
  // Listeners and UDP sockets first: their tables are small, and a watched port is most often
  // a listening one. Only a port still unanswered needs the walk of every connection.
  auto used = CountWithFallback(1u << kTcpListen, true, how, Used(ports.size(), 0), mark);
  if (!used) return std::unexpected(std::move(used.error()));
  bool open_question = false;
  for (size_t i = 0; i < ports.size(); ++i)
    open_question |= !(*used)[i] && ports[i] != 0 && ports[i] <= 65535;
  if (open_question) {
    used = CountWithFallback(kAllStates & ~(1u << kTcpListen), false, how, *used, mark);
    if (!used) return std::unexpected(std::move(used.error()));
  }
  return std::vector<bool>(used->begin(), used->end());
}

}  // namespace host
