// Pools of idle gRPC client connections, one for the transfer service and one
// for the heartbeat servers. A caller takes a connection, makes its call and
// gives it back with Close(); a bad connection is closed instead of reused.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/config_store.h"
#include "core/mutex.h"

namespace rpc {

class GrpcCache;

// The name the gRPC library prints for a connectivity state ("IDLE", "CONNECTING",
// "READY", "TRANSIENT_FAILURE", "SHUTDOWN").
std::string_view ConnStateName(grpc_connectivity_state state);

// A channel for the pools: plaintext, the environment's proxy ignored, its own
// TCP connection (not shared with other channels to the same target). Returns
// at once; the connection comes up in the background on first use. Fails only
// when the library refuses the target.
[[nodiscard]] std::expected<std::shared_ptr<grpc::Channel>, std::string> DialPooled(
    const std::string& target);
// A channel for a single call: as DialPooled, but the environment's proxy
// settings apply.
[[nodiscard]] std::expected<std::shared_ptr<grpc::Channel>, std::string> DialOnce(
    const std::string& target);

// One pooled connection. Move-only in practice (the channel is shared with
// nobody else); a connection out of its pool belongs to exactly one caller.
struct GrpcConn {
  std::shared_ptr<grpc::Channel> channel;  // closed for good when the last owner drops it
  std::string addr;                        // the dial target, "ip:port"
  int64_t time_stamp = 0;                  // Unix seconds of creation or of the last give-back
  GrpcCache* pool = nullptr;               // the pool it belongs to

  grpc_connectivity_state State() const;
  // In transient failure or shut down: never handed out again.
  bool Bad() const;
  // Gives the connection back to its pool, or closes it when bad. Leaves this
  // GrpcConn empty; calling it again does nothing.
  void Close();
};

// Gives a held connection back when the scope ends, on every way out.
class ConnReturner {
 public:
  explicit ConnReturner(GrpcConn& conn) : conn_(conn) {}
  ~ConnReturner() { conn_.Close(); }
  ConnReturner(const ConnReturner&) = delete;
  ConnReturner& operator=(const ConnReturner&) = delete;

 private:
  GrpcConn& conn_;
};

// What GetOneConn and GetOneHbsConn hand out.
struct TakenConn {
  GrpcConn conn;
  bool is_new = false;
  // The pooled connection's own address when it came from the pool; empty
  // when it was newly made.
  std::string pool_addr;
};

// The registered "ip:port" texts of a short service name.
using AddrLister =
    std::function<std::expected<std::set<std::string>, std::string>(std::string_view)>;

// Told once for every connection that the pool newly makes and hands out; the agent counts
// them and shows the count as a gauge.
using NewConnHook = std::function<void()>;

inline constexpr std::chrono::seconds kSweepPeriod{1800};

// `GrpcCache`: idle connections by address. The lock guards only the map and
// its lists and is never held during a dial, a call or a close. No limit on
// connections: a new one is made whenever no suitable idle one exists. The
// clock stamps connections; config gives the ip that GetOneHbsConn places on
// the ring. Both must outlive the pool.
class GrpcCache {
 public:
  GrpcCache(core::Clock& clock, core::ConfigStore& config, AddrLister list_addrs,
            NewConnHook on_new_conn = {});
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // Any idle connection to any address (wanted plays no part in the choice;
  // connections are reused across transfer instances), else a new one to
  // wanted. A bad idle connection is closed and skipped.
  [[nodiscard]] std::expected<TakenConn, std::string> GetOneConn(const std::string& wanted);
  // A connection to the heartbeat server that the ring over all registered
  // "heartbeatns" addresses assigns to the configured ip.
  [[nodiscard]] std::expected<TakenConn, std::string> GetOneHbsConn();

  // Puts a healthy connection back at the end of addr's list; closes it when
  // addr has no entry (it was cleared while the connection was out).
  void RestoreConn(GrpcConn conn, const std::string& addr);
  // Drops each address's entry and closes its idle connections.
  void ClearConn(const std::vector<std::string>& addrs);
  // One sweep: clears every address that short_name no longer lists. A
  // failing name service removes nothing. The agent runs one every kSweepPeriod on the name
  // service's task.
  void SweepExpireConns(std::string_view short_name);

  // Address -> number of idle connections.
  std::map<std::string, int> GetConnNums() const;
  // Address -> time_stamp of each idle connection in list order, local time
  // "YYYY-MM-DD hh:mm:ss".
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

  int64_t Now() const { return clock_.UnixNow(); }

 private:
  // Dials a new connection and makes sure addr has an entry.
  std::expected<TakenConn, std::string> NewConn(const std::string& addr);
  // Closes a bad idle connection that was taken; log lines name GetOneConn.
  static void DropBad(GrpcConn& conn);

  core::Clock& clock_;
  core::ConfigStore& config_;
  const AddrLister list_addrs_;
  const NewConnHook on_new_conn_;

  mutable core::SharedMutex mu_;  // State below is protected by mu_
  // `grpc_cache_`: address -> idle connections, oldest-returned first. An entry
  // may hold an empty list; no entry means never created or cleared.
  std::map<std::string, std::deque<GrpcConn>> grpc_cache_ ABSL_GUARDED_BY(mu_);
};

// "YYYY-MM-DD hh:mm:ss" of Unix seconds t in local time.
std::string FormatLocalTime(int64_t t);

}  // namespace rpc
