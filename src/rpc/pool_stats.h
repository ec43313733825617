// Counters of the connection pools, changed and read atomically from any thread; the
// statistics view gathers them.
#pragma once

#include <atomic>
#include <cstdint>

namespace rpc {

// One per agent, owned by whoever builds the pools and handed by reference to those that count.
struct PoolStats {
  // Connections newly made by the transfer and the heartbeat pool.
  std::atomic<int64_t> transfer_create_grpc_connections{0};
  std::atomic<int64_t> hbs_create_grpc_connections{0};
};

}  // namespace rpc
