// The kernel's message buffer as /dev/kmsg hands it out: one record per read, "prio,seq,usec,
// flags;message" and continuation lines " KEY=value". Hosts that keep the kernel log only in the
// journal have no syslog file to follow; this buffer is where the kernel's lines are then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "host/host_fs.h"

namespace host {

struct KmsgRecord {
  int facility = 0;  // 0 is the kernel; programs that write to /dev/kmsg get 1 (user) or more
  int level = 0;
  uint64_t seq = 0;  // counts up from 0 at each boot
  std::string message;
};

// One record's first line (without its "\n"); nothing when it is not one (a continuation line,
// or text of another shape).
[[nodiscard]] std::optional<KmsgRecord> ParseKmsgRecord(std::string_view line);

// Where a reader starts in the buffer.
struct KmsgStart {
  // After everything the buffer holds now (a first start: old messages are not counted again).
  static KmsgStart AtEnd() { return {true, std::nullopt}; }
  // From the oldest record the buffer still holds, leaving out those numbered up to after.
  static KmsgStart After(std::optional<uint64_t> after) { return {false, after}; }
  bool at_end;
  std::optional<uint64_t> after;
};

// Reads records from /dev/kmsg (or a regular file of records, as fixtures are) without blocking.
// Not thread-safe.
class KmsgReader {
 public:
  [[nodiscard]] static std::expected<KmsgReader, std::string> Open(const std::string& path,
                                                                   KmsgStart start);

  // The records that arrived since the last call, at most max reads' worth; empty when none is
  // waiting. Records the kernel overwrote before they were read are skipped.
  [[nodiscard]] std::vector<KmsgRecord> Read(size_t max);

 private:
  KmsgReader(core::UniqueFd fd, std::optional<uint64_t> after)
      : fd_(std::move(fd)), after_(after) {}

  core::UniqueFd fd_;
  std::optional<uint64_t> after_;
  std::string partial_;  // a regular file's incomplete last line
};

// This boot's identity (/proc/sys/kernel/random/boot_id, without its line feed): sequence
// numbers count afresh at each boot, so a kept number means something only with it.
[[nodiscard]] std::expected<std::string, std::string> BootId(const HostFs& fs);

}  // namespace host
