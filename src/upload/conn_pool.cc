/*
 * Keeps idle gRPC channels in lists keyed by address and hands them out one at a time. A getter
 * pops a connection under mu, checks its state outside the lock, and falls back to NewConn, which
 * dials and registers the address. Close sends a healthy connection back through RestoreConn,
 * which accepts it only while its address is still registered. A sweep erases addresses that
 * discovery no longer lists, so idle connections close then and those in use close on return.
 */
#include "upload/conn_pool.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <time.h>

#include <mutex>
#include <optional>
#include <utility>

#include "metrics/gauges.h"
#include "core/config.h"
#include "core/clock.h"
#include "core/log.h"
#include "discovery/name_container.h"
#include "upload/hash_ring.h"
#include "upload/stats.h"

namespace upload {
namespace {

int64_t SystemNow() {
  // Whole seconds since the epoch, the unit that FormatLocalTime expects of a timeStamp.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> Dial(const std::string& target,
                                                                bool use_proxy) {
  grpc::ChannelArguments args;
  if (!use_proxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Each GrpcConn is a connection of its own: closing one must not keep or
  // kill a TCP connection that another channel uses.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Creation is lazy: no connection is attempted here, so an unreachable but well-formed target
  // still succeeds and fails only later.
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // The library never fails the creation itself; for a target it cannot use it
  // hands back a channel that is already in failure before any connect.
  if (!channel || channel->GetState(false) != GRPC_CHANNEL_IDLE) {
    return std::unexpected("the target uri is not valid: " + target);
  }
  return channel;
}

// Renders a list of addresses the way the sweeper's log line shows it.
std::string ListText(const std::vector<std::string>& v) {
  // Two addresses a and b give "[a b]", an empty list gives "[]".
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ' ';
    s += v[i];
  }
  s += ']';
  return s;
}

}  // namespace

std::string_view ConnStateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  // Reached only for a value outside the enum.
  return "INVALID_STATE";
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> DialPooled(const std::string& target) {
  return Dial(target, /*use_proxy=*/false);
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> DialOnce(const std::string& target) {
  return Dial(target, /*use_proxy=*/true);
}

grpc_connectivity_state GrpcConn::State() const {
  // The false argument only reads the state and does not start a connect. An empty handle counts
  // as SHUTDOWN, so Bad() is true for a closed connection.
  return C ? C->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
}

// IDLE and CONNECTING are not bad: a fresh lazy channel is in such a state and must stay usable.
bool GrpcConn::Bad() const {
  const auto s = State();
  return s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN;
}

void GrpcConn::Close() {
  if (!C) return;
  // Releasing the channel closes it; the library reports no error for that,
  // so the close-error lines of the pool have nothing to report.
  if (Bad() || gCache == nullptr) {
    C.reset();
    return;
  }
  GrpcCache* pool = gCache;
  // RestoreConn takes the connection by value, so its move can empty addr while the key is still
  // needed; hence the copy.
  std::string a = addr;
  pool->RestoreConn(std::move(*this), a);
  // Leaves this object without a channel, so a second Close returns at the first check.
  C.reset();
}

// Fills in defaults for the missing hooks, so the other methods can call list_addrs without
// testing it.
GrpcCache::GrpcCache(PoolOptions options) : options_(std::move(options)) {
  if (!options_.list_addrs) {
    options_.list_addrs = [](std::string_view short_name) {
      return discovery::GetAllServiceAddr(short_name);
    };
  }
  if (!options_.now) options_.now = SystemNow;
}

// Both getters call this after popping conn, so it is in no list and needs no lock.
void GrpcCache::DropBad(GrpcConn& conn) {
  core::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", conn.addr);
  conn.C.reset();
}

// Dials before touching the map, so a failed dial registers nothing. The result's flag is true for
// a new connection, and its last field is empty; a reused one carries false and its address.
std::expected<TakenConn, std::string> GrpcCache::NewConn(const std::string& addr) {
  GrpcConn conn;
  conn.addr = addr;
  conn.timeStamp = Now();
  conn.gCache = this;
  auto channel = DialPooled(addr);
  if (!channel) {
    core::ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", channel.error(),
                 addr);
    return std::unexpected(channel.error());
  }
  conn.C = std::move(*channel);
  {
    std::unique_lock lock(mu);
    // Without this entry RestoreConn would find no address and close the connection instead of
    // keeping it. An existing list is left alone.
    grpcCache.try_emplace(addr);
  }
  return TakenConn{std::move(conn), true, ""};
}

// Any idle connection will do: wanted matters only when dialing. With one idle under "a" and
// wanted "b", the caller gets "a" and must read the address from the result. At most one idle
// connection is tried; if it is bad, wanted is dialed.
std::expected<TakenConn, std::string> GrpcCache::GetOneConn(const std::string& wanted) {
  std::optional<GrpcConn> taken;
  {
    std::unique_lock lock(mu);
    for (auto& [a, list] : grpcCache) {
      if (list.empty()) continue;
      taken.emplace(std::move(list.front()));
      list.pop_front();
      break;
    }
  }
  if (taken) {
    // Read once, because the state can change at any moment and the test and the log line must
    // agree.
    const auto state = taken->State();
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      DropBad(*taken);
      taken.reset();
    } else {
      if (state != GRPC_CHANNEL_READY) {
        core::INFOF("[grpc][GetOneConn] status info,status:%s, addr:%s\n", ConnStateName(state),
                    taken->addr);
      }
      // Copied first: the braces evaluate left to right, so addr would be read after the move.
      std::string a = taken->addr;
      return TakenConn{std::move(*taken), false, std::move(a)};
    }
  }
  return NewConn(wanted);
}

// Unlike GetOneConn, reuses only a connection to the one address that the hash ring picks for this
// host's configured ip. A failed lookup or pick returns its error without dialing.
std::expected<TakenConn, std::string> GrpcCache::GetOneHbsConn() {
  auto addrs = options_.list_addrs(discovery::kHeartbeatNs);
  if (!addrs) {
    core::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", addrs.error());
    return std::unexpected(addrs.error());
  }
  auto chosen = PickRingMember(core::Config()->ip, *addrs);
  if (!chosen) {
    core::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", chosen.error());
    return std::unexpected(chosen.error());
  }
  std::optional<GrpcConn> taken;
  {
    std::unique_lock lock(mu);
    auto it = grpcCache.find(*chosen);
    if (it != grpcCache.end() && !it->second.empty()) {
      taken.emplace(std::move(it->second.front()));
      it->second.pop_front();
    }
  }
  if (taken) {
    if (taken->Bad()) {
      DropBad(*taken);
      taken.reset();
    } else {
      std::string a = taken->addr;
      return TakenConn{std::move(*taken), false, std::move(a)};
    }
  }
  return NewConn(*chosen);
}

void GrpcCache::RestoreConn(GrpcConn conn, const std::string& addr) {
  {
    std::unique_lock lock(mu);
    auto it = grpcCache.find(addr);
    if (it != grpcCache.end()) {
      // While idle, the stamp therefore tells when the connection was last returned, not when it
      // was dialed.
      conn.timeStamp = Now();
      conn.gCache = this;
      // Returned at the back and taken from the front, so the longest idle connection of an
      // address goes out first.
      it->second.push_back(std::move(conn));
      return;
    }
  }
  // The address was cleared while the connection was out: close it (by
  // letting conn go) outside the lock.
}

// Locks once per address, so other threads can use the pool between two of them. Unknown addresses
// are skipped.
void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::deque<GrpcConn> list;
    {
      std::unique_lock lock(mu);
      auto it = grpcCache.find(a);
      if (it == grpcCache.end()) continue;
      // Moved out before the erase, which would otherwise destroy the channels while mu is held.
      list = std::move(it->second);
      grpcCache.erase(it);
    }
    list.clear();  // closes the idle connections, outside the lock
  }
}

// With a, b and c registered and a and c live, only b is cleared. A failed lookup clears nothing,
// whereas a successful but empty list expires every address.
void GrpcCache::SweepExpireConns(std::string_view short_name) {
  auto live = options_.list_addrs(short_name);
  if (!live) {
    core::ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", live.error());
    return;
  }
  std::vector<std::string> expired;
  {
    // The shared lock must end before ClearConn, which takes mu exclusively and would deadlock
    // against it.
    std::shared_lock lock(mu);
    for (const auto& [a, list] : grpcCache) {
      if (!live->contains(a)) expired.push_back(a);
    }
  }
  if (expired.empty()) return;
  core::INFOF("[grpc][ClearExpireConns] expire transfer nodes: %s\n", ListText(expired));
  ClearConn(expired);
}

// Sleeps before each sweep, so the first one comes a full period after the start; the loop ends
// when SleepFor returns false.
void GrpcCache::ClearExpireConns(std::stop_token stop, std::string short_name,
                                 std::chrono::milliseconds period) {
  while (core::SleepFor(stop, period)) SweepExpireConns(short_name);
}

// Counts idle connections only. An address whose connections are all in use shows 0.
std::map<std::string, int> GrpcCache::GetConnNums() const {
  std::map<std::string, int> out;
  std::shared_lock lock(mu);
  for (const auto& [a, list] : grpcCache) out.emplace(a, static_cast<int>(list.size()));
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<int64_t>> stamps;
  {
    std::shared_lock lock(mu);
    for (const auto& [a, list] : grpcCache) {
      auto& v = stamps[a];
      v.reserve(list.size());
      for (const auto& c : list) v.push_back(c.timeStamp);
    }
  }
  // Formatting happens outside the lock.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [a, v] : stamps) {
    auto& texts = out[a];
    texts.reserve(v.size());
    for (int64_t t : v) texts.push_back(FormatLocalTime(t));
  }
  return out;
}

std::string FormatLocalTime(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  // Zeroed so that strftime reads defined fields even if localtime_r fails.
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  // A four-digit year needs 19 characters; a result that does not fit gives n = 0 and an empty
  // string.
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

GrpcCache& GGrpcCache() {
  // Never deleted, so connections that still point to the pool through gCache can close during
  // process exit.
  static auto* pool = new GrpcCache();
  return *pool;
}

// A separate pool matters because GetOneConn takes from any address, and a sweep drops whatever
// its one service list lacks.
GrpcCache& HbsGrpcCache() {
  static auto* pool = new GrpcCache();
  return *pool;
}

// The caller must keep the returned thread: destroying it requests stop and joins. The pool is
// captured by reference and must outlive it.
std::jthread StartClearExpireConns(GrpcCache& pool, std::string short_name,
                                   std::chrono::milliseconds period) {
  return std::jthread([&pool, name = std::move(short_name), period](std::stop_token stop) {
    pool.ClearExpireConns(stop, name, period);
  });
}

void CountTransferConnCreated() {
  // fetch_add returns the old value, so 4 before the call gives n = 5.
  const int64_t n = TransferCreateGrpcConnections.fetch_add(1, std::memory_order_relaxed) + 1;
  metrics::TransferConnCreateNums().WithLabelValues({"TransferCreate"}).Set(static_cast<double>(n));
}

void CountHbsConnCreated() {
  const int64_t n = HbsCreateGrpcConnections.fetch_add(1, std::memory_order_relaxed) + 1;
  metrics::HbsConnCreateNums().WithLabelValues({"HbsCreate"}).Set(static_cast<double>(n));
}

}  // namespace upload
