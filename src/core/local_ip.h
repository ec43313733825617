// The host's own address: the one stamped on every sample and sent in every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// How InitLocalIp looks for the address: where sshd_config is (the host seam's etc root
// applied), and how the ZooKeeper way dials each address. The defaults are the production
// values; tests shorten them.
struct DialPolicy {
  std::string sshd_config = "/etc/ssh/sshd_config";
  int tries = 10;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::chrono::milliseconds pause = std::chrono::seconds(6);
};

// True when the text holds a dotted quad (four groups of one to three digits) anywhere in it;
// a configured ip without one is resolved at start.
bool HasAddress(std::string_view ip);

class Clock;
class ConfigStore;

// Finds the host address and stores it into config's ip: first a private ListenAddress of
// sshd_config, then the local address of a TCP connection to a ZooKeeper server of config's
// zk list. When every way fails, returns the console line that the caller writes before it
// ends the process with status 1. With console on, the success line of the ZooKeeper way goes
// to the console, otherwise to the agent log. Gives false (storing nothing) when stop is
// requested before an address is found. The pauses between dials wait on clock.
[[nodiscard]] std::expected<bool, std::string> InitLocalIp(ConfigStore& config, Clock& clock,
                                                           bool console,
                                                           const DialPolicy& policy = {},
                                                           std::stop_token stop = {});

// The first acceptable ListenAddress of the sshd_config at path, if any. A file that cannot be
// read costs one ERROR line in the agent log.
std::optional<std::string> GetSshAddr(const std::string& path);
// The scan of GetSshAddr over the file's text.
std::optional<std::string> FindListenAddress(std::string_view sshd_config);

// True for a bare IPv4 or IPv6 address text that IsPrivateIp accepts; "0.0.0.0", "::", empty
// text and anything with a port are refused.
bool CheckAddr(std::string_view addr);

// A parsed address: 16 bytes (IPv4 in its IPv4-mapped form), 4 bytes for a raw IPv4 address,
// or empty for none.
using IpBytes = std::vector<uint8_t>;
IpBytes ParseIp(std::string_view text);
// True for 10/8, 172.16/12 and 192.168/16, also in IPv4-mapped IPv6 form; false for
// loopback, link-local and every other IPv6 address.
bool IsPrivateIp(const IpBytes& ip);

// Opens a TCP connection to address ("host:port" or "[v6]:port") within timeout and returns
// the host part of the connection's local address. The connection is closed again.
[[nodiscard]] std::expected<std::string, std::string> DialLocalAddr(
    std::string_view address, std::chrono::milliseconds timeout);

// The ZooKeeper way alone, over the comma-separated zk list. nullopt when every address
// failed or stop was requested. The pauses between dials wait on clock.
std::optional<std::string> LocalIpFromZk(std::string_view zk, Clock& clock, bool console,
                                         const DialPolicy& policy, std::stop_token stop);

}  // namespace core
