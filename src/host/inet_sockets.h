// The TCP and UDP sockets of this network namespace, read from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG): the table that `ss -tua` prints, without starting ss, awk and a shell.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace host {

// Kernel TCP state numbers (TCP_ESTABLISHED is 1 ... TCP_CLOSING is 11), as ss reads them.
inline constexpr uint8_t kTcpEstablished = 1;
inline constexpr uint8_t kTcpTimeWait = 6;
inline constexpr uint8_t kTcpCloseWait = 8;
inline constexpr uint8_t kTcpListen = 10;

// How the TCP table is read. The kernel walks its whole connection hash table for each dump,
// empty buckets included (about a millisecond on a large host), and the per-family request
// walks it once per family; the older request walks it once for both. kBothFamiliesAtOnce
// falls back to kPerFamily where the kernel refuses the older request.
enum class TcpDump { kBothFamiliesAtOnce, kPerFamily };

// Count of IPv4 and IPv6 TCP sockets in each kernel state, time-wait and request sockets
// included, as `ss -tan` lists them; indexed by state number. Only the states whose bit
// (1 << state) is in states are asked for, so the kernel builds no message for the others;
// their counts stay 0.
using TcpStateCounts = std::array<int64_t, 16>;
inline constexpr uint32_t kEveryTcpState = 0xfff;
std::expected<TcpStateCounts, std::string> CountTcpStates(
    TcpDump how = TcpDump::kBothFamiliesAtOnce, uint32_t states = kEveryTcpState);

// For each port, whether an IPv4 or IPv6 TCP or UDP socket in any state has it as its local
// port: whether `ss -tlnua` prints a line whose local address ends in ":<port>". Port 0 (which
// ss prints as "*") and numbers past 65535 are never in use.
std::expected<std::vector<bool>, std::string> PortsInUse(
    std::span<const uint32_t> ports, TcpDump how = TcpDump::kBothFamiliesAtOnce);

}  // namespace host
