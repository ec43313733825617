#include "rpc/conn_pool.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <time.h>

#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "core/mutex.h"
#include "discovery/name_container.h"
#include "rpc/hash_ring.h"

namespace rpc {
namespace {

std::expected<std::shared_ptr<grpc::Channel>, std::string> Dial(const std::string& target,
                                                                bool use_proxy) {
  grpc::ChannelArguments args;
  if (!use_proxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Each GrpcConn is a connection of its own: closing one must not keep or
  // kill a TCP connection that another channel uses.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The pools' calls send batches and read short answers: there is no download whose window
  // a bandwidth probe could size, and each probe's ping and timer woke gRPC's timer threads
  // several times a second.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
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
  return "INVALID_STATE";
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> DialPooled(const std::string& target) {
  return Dial(target, /*use_proxy=*/false);
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> DialOnce(const std::string& target) {
  return Dial(target, /*use_proxy=*/true);
}

grpc_connectivity_state GrpcConn::State() const {
  return channel ? channel->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
}

bool GrpcConn::Bad() const {
  const auto s = State();
  return s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN;
}

void GrpcConn::Close() {
  if (!channel) return;
  // Releasing the channel closes it; the library reports no error for that,
  // so the close-error lines of the pool have nothing to report.
  if (Bad() || pool == nullptr) {
    channel.reset();
    return;
  }
  GrpcCache* owner = pool;
  std::string a = addr;
  owner->RestoreConn(std::move(*this), a);
  channel.reset();
}

GrpcCache::GrpcCache(core::Clock& clock, core::ConfigStore& config, AddrLister list_addrs,
                     NewConnHook on_new_conn)
    : clock_(clock),
      config_(config),
      list_addrs_(std::move(list_addrs)),
      on_new_conn_(std::move(on_new_conn)) {}

void GrpcCache::DropBad(GrpcConn& conn) {
  core::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", conn.addr);
  conn.channel.reset();
}

std::expected<TakenConn, std::string> GrpcCache::NewConn(const std::string& addr) {
  GrpcConn conn;
  conn.addr = addr;
  conn.time_stamp = Now();
  conn.pool = this;
  auto channel = DialPooled(addr);
  if (!channel) {
    core::ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", channel.error(),
                 addr);
    return std::unexpected(channel.error());
  }
  conn.channel = std::move(*channel);
  {
    core::WriterMutexLock lock(mu_);
    grpc_cache_.try_emplace(addr);
  }
  if (on_new_conn_) on_new_conn_();
  return TakenConn{std::move(conn), true, ""};
}

std::expected<TakenConn, std::string> GrpcCache::GetOneConn(const std::string& wanted) {
  std::optional<GrpcConn> taken;
  {
    core::WriterMutexLock lock(mu_);
    for (auto& [a, list] : grpc_cache_) {
      if (list.empty()) continue;
      taken.emplace(std::move(list.front()));
      list.pop_front();
      break;
    }
  }
  if (taken) {
    const auto state = taken->State();
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      DropBad(*taken);
      taken.reset();
    } else {
      if (state != GRPC_CHANNEL_READY) {
        core::INFOF("[grpc][GetOneConn] status info,status:%s, addr:%s\n", ConnStateName(state),
                    taken->addr);
      }
      std::string a = taken->addr;
      return TakenConn{std::move(*taken), false, std::move(a)};
    }
  }
  return NewConn(wanted);
}

std::expected<TakenConn, std::string> GrpcCache::GetOneHbsConn() {
  auto addrs = list_addrs_(discovery::kHeartbeatNs);
  if (!addrs) {
    core::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", addrs.error());
    return std::unexpected(addrs.error());
  }
  auto chosen = PickRingMember(config_.Get()->ip, *addrs);
  if (!chosen) {
    core::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", chosen.error());
    return std::unexpected(chosen.error());
  }
  std::optional<GrpcConn> taken;
  {
    core::WriterMutexLock lock(mu_);
    auto it = grpc_cache_.find(*chosen);
    if (it != grpc_cache_.end() && !it->second.empty()) {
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
    core::WriterMutexLock lock(mu_);
    auto it = grpc_cache_.find(addr);
    if (it != grpc_cache_.end()) {
      conn.time_stamp = Now();
      conn.pool = this;
      it->second.push_back(std::move(conn));
      return;
    }
  }
  // The address was cleared while the connection was out: close it (by
  // letting conn go) outside the lock.
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::deque<GrpcConn> list;
    {
      core::WriterMutexLock lock(mu_);
      auto it = grpc_cache_.find(a);
      if (it == grpc_cache_.end()) continue;
      list = std::move(it->second);
      grpc_cache_.erase(it);
    }
    list.clear();  // closes the idle connections, outside the lock
  }
}

void GrpcCache::SweepExpireConns(std::string_view short_name) {
  auto live = list_addrs_(short_name);
  if (!live) {
    core::ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", live.error());
    return;
  }
  std::vector<std::string> expired;
  {
    core::ReaderMutexLock lock(mu_);
    for (const auto& [a, list] : grpc_cache_) {
      if (!live->contains(a)) expired.push_back(a);
    }
  }
  if (expired.empty()) return;
  core::INFOF("[grpc][ClearExpireConns] expire transfer nodes: %s\n", ListText(expired));
  ClearConn(expired);
}

std::map<std::string, int> GrpcCache::GetConnNums() const {
  std::map<std::string, int> out;
  core::ReaderMutexLock lock(mu_);
  for (const auto& [a, list] : grpc_cache_) out.emplace(a, static_cast<int>(list.size()));
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<int64_t>> stamps;
  {
    core::ReaderMutexLock lock(mu_);
    for (const auto& [a, list] : grpc_cache_) {
      auto& v = stamps[a];
      v.reserve(list.size());
      for (const auto& c : list) v.push_back(c.time_stamp);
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
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace rpc
