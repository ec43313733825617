// Process-wide counters of the transfer client and the connection pools.
// Each is a 64-bit integer changed and read atomically from any thread; the
// statistics view gathers them.
#pragma once

#include <atomic>
#include <cstdint>

namespace upload {

// Samples delivered through Update, and the last and largest response latency.
inline std::atomic<int64_t> TransferSuccessNum{0};
inline std::atomic<int64_t> TransferCurrentLatency{0};
inline std::atomic<int64_t> TransferMaxLatency{0};
// Repeated attempts of Update and UpdateGary; increased by the callers that retry.
inline std::atomic<int64_t> TransferRetryNum{0};
inline std::atomic<int64_t> TransferGrayRetryNum{0};

// Client uploads (ThirdPartUpload).
inline std::atomic<int64_t> ThirdPartSuccessNum{0};
inline std::atomic<int64_t> ThirdPartCurrentLatency{0};
inline std::atomic<int64_t> ThirdPartMaxLatency{0};
// Invalid count of the last response that reported at least one invalid sample.
inline std::atomic<int64_t> ThirdPartInvalidPoints{0};

// Gray client uploads (ThirdPartGaryUpload).
inline std::atomic<int64_t> ThirdPartGraySuccessNum{0};
inline std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
inline std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
inline std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};

// Connections newly made by the pools, counted by the caller that receives one.
inline std::atomic<int64_t> TransferCreateGrpcConnections{0};
inline std::atomic<int64_t> HbsCreateGrpcConnections{0};

// Raises max to v when v is larger; never lowers it, also when two threads
// race (compare-and-swap loop).
inline void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load(std::memory_order_relaxed);
  while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace upload
