/*
 * Finds the address this host uses towards the rest of the network and stores it in the shared
 * configuration. It first scans sshd_config for a private listen address. If none qualifies, it
 * dials the configured servers in turn and takes the local end of the first TCP connection that
 * succeeds. Only the sshd_config path is filtered through the private-range test; an address
 * learned by dialing is taken as it is. Failures travel upwards as text or an empty optional, and
 * a stop request cuts the search short between dials.
 */
#include "core/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/console.h"
#include "core/error.h"
#include "core/file.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace core {
namespace {

// ErrnoText with the reason in the lower-case form of the agent's other messages
// ("connect: connection refused").
std::string LowerErrnoText(std::string_view what, int err) {
  std::string text = ErrnoText(what, err);
  // Skips what and the two characters ": " after it: for "connect" index 9 is the first letter of
  // the reason. Adding 32 lowers an ASCII capital.
  char& first = text[what.size() + 2];
  if (first >= 'A' && first <= 'Z') first = static_cast<char>(first + 32);
  return text;
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, or after the bracket for IPv6: in "[::1]:2181" the bracket closes at
// index 4, giving host "::1" and port "2181". Host and port may come back empty, and the port is
// not checked to be a number here.
std::expected<HostPort, std::string> SplitHostPort(const std::string& addr) {
  const std::string prefix = "address " + addr + ": ";
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return std::unexpected(prefix + "missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::unexpected(prefix + "missing port in address");
    }
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::unexpected(prefix + "missing port in address");
  std::string host = addr.substr(0, colon);
  // An unbracketed IPv6 text such as "::1:2181" ends up here, since its host part "::1" still
  // holds colons and the split would be ambiguous.
  if (host.find(':') != std::string::npos) {
    return std::unexpected(prefix + "too many colons in address");
  }
  return HostPort{host, addr.substr(colon + 1)};
}

// One connect attempt to one resolved address, bounded by deadline. Returns the local host.
std::expected<std::string, std::string> ConnectOne(const addrinfo& ai,
                                                   std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and the wait happens in poll, where the deadline
  // can bound it.
  UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(LowerErrnoText("socket", errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(LowerErrnoText("connect", errno));
    for (;;) {
      // Rounded up, so a remainder of 0.4 ms still polls for 1 ms instead of counting as expired.
      // It is recomputed on each pass, so a signal that interrupts poll does not extend the total
      // wait.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("i/o timeout"));
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(LowerErrnoText("poll", errno));
      if (n == 0) return std::unexpected(std::string("i/o timeout"));
      break;
    }
    // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(LowerErrnoText("connect", err));
  }
  // The socket was never bound, so the kernel chose its source address by the route to the peer.
  // That choice is the answer sought.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::unexpected(LowerErrnoText("getsockname", errno));
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes =
      local.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
  if (::inet_ntop(local.ss_family, bytes, text, sizeof text) == nullptr) {
    return std::unexpected(LowerErrnoText("inet_ntop", errno));
  }
  return std::string(text);
}

// Keeps empty pieces and does not trim: "a,,b" gives three entries and an empty text gives one
// empty entry.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

bool HasAddress(std::string_view ip) {
  static const RE2 pattern("[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
  return RE2::PartialMatch(ip, pattern);
}

IpBytes ParseIp(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    IpBytes out(16, 0);
    // Builds the mapped form ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four IPv4
    // bytes, which inet_pton already left in network order.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    return IpBytes(v6.s6_addr, v6.s6_addr + 16);
  }
  return {};
}

bool IsPrivateIp(const IpBytes& ip) {
  // The IPv4 form: a raw 4-byte address, or the tail of an IPv4-mapped IPv6 address.
  const uint8_t* v4 = nullptr;
  if (ip.size() == 4) {
    v4 = ip.data();
  } else if (ip.size() == 16) {
    bool mapped = ip[10] == 0xff && ip[11] == 0xff;
    // Bytes 0 to 9 must also be zero; otherwise this is an ordinary IPv6 address that merely has
    // 0xff at bytes 10 and 11.
    for (int i = 0; i < 10 && mapped; ++i) mapped = ip[i] == 0;
    if (mapped) v4 = ip.data() + 12;
  }
  if (v4 != nullptr) {
    if (v4[0] == 127) return false;                              // loopback
    if (v4[0] == 224 && v4[1] == 0 && v4[2] == 0) return false;  // link-local multicast
    if (v4[0] == 169 && v4[1] == 254) return false;              // link-local unicast
    return v4[0] == 10 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) ||
           (v4[0] == 192 && v4[1] == 168);
  }
  // Every plain IPv6 address (loopback, link-local or not) has no IPv4 form.
  return false;
}

bool CheckAddr(std::string_view addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  return IsPrivateIp(ParseIp(addr));
}

std::optional<std::string> FindListenAddress(std::string_view content) {
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // The line is consumed before any continue below, so every pass shortens content and the loop
    // ends, even when the last line has no newline.
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the space character is trimmed; a tab-separated line has one field and is skipped.
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    // The match is case-sensitive and anchored at the line start, so a commented-out
    // "#ListenAddress" is skipped.
    if (!line.starts_with("ListenAddress")) continue;
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view value = line.substr(blank + 1);
    if (value.find(' ') != std::string_view::npos) continue;  // more than two fields
    if (CheckAddr(value)) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> GetSshAddr(const std::string& path) {
  auto content = ToString(path);
  if (!content) {
    ERRORF("[config][getSSHAddr] read %s failed:%s\n", path, content.error().text);
    return std::nullopt;
  }
  return FindListenAddress(*content);
}

std::expected<std::string, std::string> DialLocalAddr(std::string_view address,
                                                      std::chrono::milliseconds timeout) {
  const std::string addr(address);
  if (addr.empty()) return std::unexpected(std::string("dial tcp: missing address"));
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected("dial tcp " + hp.error());
  // One deadline covers all resolved addresses, and time spent in the lookup counts against it, so
  // a slow first address leaves less for the next.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host means this machine, as for a listener.
  int rc =
      ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    return std::unexpected("dial tcp: lookup " + hp->host + ": " + ::gai_strerror(rc));
  }
  // Overwritten by each failed attempt, so the final error names only the reason of the last
  // address tried.
  std::string last = "no address";
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto local = ConnectOne(*ai, deadline);
    if (local) {
      ::freeaddrinfo(res);
      return local;
    }
    last = local.error();
  }
  ::freeaddrinfo(res);
  return std::unexpected("dial tcp " + addr + ": " + last);
}

std::optional<std::string> LocalIpFromZk(std::string_view zk, Clock& clock, bool console,
                                         const DialPolicy& policy, std::stop_token stop) {
  for (const std::string& addr : SplitComma(zk)) {
    for (int i = 0; i < policy.tries; ++i) {
      auto local = DialLocalAddr(addr, policy.timeout);
      if (local) {
        if (console) {
          Console("[INFO][config][InitLocalIp] get local ip success:", *local);
        } else {
          INFO("[INFO][config][InitLocalIp] get local ip success:", *local);
        }
        return *local;
      }
      Console("[ERROR][config][InitLocalIp] get local addr failed", local.error(),
              "dial count:", i);
      // The pause follows every failed try, the last one included. With the defaults, an address
      // that never answers costs 10 pauses of 6 s plus the dialing time before the next one is
      // tried. A false result abandons the whole search, not just this address.
      if (!clock.SleepFor(stop, policy.pause)) return std::nullopt;
    }
    Console("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", addr);
  }
  return std::nullopt;
}

std::expected<bool, std::string> InitLocalIp(ConfigStore& config, Clock& clock, bool console,
                                             const DialPolicy& policy, std::stop_token stop) {
  if (auto ssh = GetSshAddr(policy.sshd_config)) {
    config.Update([&](GlobalConfig& c) { c.ip = *ssh; });
    INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", *ssh);
    return true;
  }
  // Copied out as a string, because the dialing below can last for minutes.
  const std::string zk = config.Get()->zk;
  if (auto ip = LocalIpFromZk(zk, clock, console, policy, stop)) {
    config.Update([&](GlobalConfig& c) { c.ip = *ip; });
    return true;
  }
  // An empty result above means either a stop or exhausted addresses; this check separates the
  // two, so a shutdown is not reported as a failure.
  if (stop.stop_requested()) return false;
  return std::unexpected(
      std::string("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList"));
}

}  // namespace core
