// Counters of the transfer client, the batcher's retries and the spool.
// Each is a 64-bit integer changed and read atomically from any thread; the statistics view
// gathers them.
#pragma once

#include <atomic>
#include <cstdint>

namespace upload {

// One per agent: whoever constructs the upload components owns it and hands it to each by
// reference, so tests read their own counts.
struct TransferStats {
  // Samples delivered through Update, and the last and largest response latency.
  std::atomic<int64_t> transfer_success_num{0};
  std::atomic<int64_t> transfer_current_latency{0};
  std::atomic<int64_t> transfer_max_latency{0};
  // Repeated attempts of Update and UpdateGray; increased by the callers that retry.
  std::atomic<int64_t> transfer_retry_num{0};
  std::atomic<int64_t> transfer_gray_retry_num{0};

  // Client uploads (ThirdPartUpload).
  std::atomic<int64_t> third_part_success_num{0};
  std::atomic<int64_t> third_part_current_latency{0};
  std::atomic<int64_t> third_part_max_latency{0};
  // Invalid count of the last response that reported at least one invalid sample.
  std::atomic<int64_t> third_part_invalid_points{0};

  // Gray client uploads (ThirdPartGrayUpload).
  std::atomic<int64_t> third_part_gray_success_num{0};
  std::atomic<int64_t> third_part_gray_current_latency{0};
  std::atomic<int64_t> third_part_gray_max_latency{0};
  std::atomic<int64_t> third_part_gray_invalid_points{0};

  // Spool lines that failed to parse.
  std::atomic<int64_t> unmarshal_failed_num{0};
  // Spool files deleted unsent to keep resend.maxsize or resend.minfree (both spools).
  std::atomic<int64_t> spool_space_removed_num{0};

  // The batcher's way with the samples it was given: delivered to the transfer service by a
  // send, appended to a spool directory (once per directory), or dropped at a full queue; and
  // the spooled samples that a refill delivered later.
  std::atomic<int64_t> batch_samples_sent{0};
  std::atomic<int64_t> batch_samples_spooled{0};
  std::atomic<int64_t> samples_dropped{0};
  std::atomic<int64_t> samples_resent{0};
  // Steady-clock milliseconds since the first send of samples that have not reached the
  // transfer service yet; 0 when every send so far delivered (readiness reads it).
  std::atomic<int64_t> undelivered_since_ms{0};
};

// Raises max to v when v is larger; never lowers it, also when two threads
// race (compare-and-swap loop).
inline void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load(std::memory_order_relaxed);
  while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace upload
