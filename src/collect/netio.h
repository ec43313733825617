// Network-interface and disk-I/O metrics: the two newest readings of every
// interface and every disk device, kept by background samplers, and the
// collectors that turn their differences into rates.
//
// Road of an interface sample: host::NetIfs (read) ->
// HostCollectors::UpdateIfStats (sampler of interval.net, keeps the pair in a
// NetHistory) -> HostCollectors::NetMetrics (collector of the net group).
// Road of a disk sample: host::ListDiskStats -> HostCollectors::UpdateDiskStats
// (one-second sampler, after the CPU step; a DiskHistory) ->
// HostCollectors::IOStatsMetrics (collector of the diskio group).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "host/host_readers.h"
#include "metrics/gauges.h"
#include "sample/metric_value.h"

namespace collect {

// ---- interfaces ----

// The interface collector's families, labelled by iface; registered by the constructor.
struct NetGauges {
  explicit NetGauges(metrics::Registry& registry);

  metrics::GaugeVec net_in_bytes, net_out_bytes, net_in_percent, net_out_percent;
};

// Differences newest - previous of one interface's counters. Signed: a counter
// that was reset makes them negative.
int64_t NetInBytes(const host::NetIf& newest, const host::NetIf& previous);
int64_t NetOutBytes(const host::NetIf& newest, const host::NetIf& previous);
int64_t NetInPackets(const host::NetIf& newest, const host::NetIf& previous);
int64_t NetOutPackets(const host::NetIf& newest, const host::NetIf& previous);
int64_t NetInErrors(const host::NetIf& newest, const host::NetIf& previous);
int64_t NetOutErrors(const host::NetIf& newest, const host::NetIf& previous);
int64_t NetInDropped(const host::NetIf& newest, const host::NetIf& previous);
int64_t NetOutDropped(const host::NetIf& newest, const host::NetIf& previous);
// Whole seconds between the two records' monotonic stamps, cut toward zero.
int64_t NetTS(const host::NetIf& newest, const host::NetIf& previous);

using NetAccessor = int64_t (*)(const host::NetIf& newest, const host::NetIf& previous);

// One interface's readings: [0] newest, [1] the one before (absent after the
// first reading). [0] is always present in a stored entry.
using NetIfPair = std::array<std::optional<host::NetIf>, 2>;
using NetIfTable = std::map<std::string, NetIfPair, std::less<>>;

// The two newest readings of every interface under one reader-writer lock.
// Entries are never removed. Thread-safe. HostCollectors owns the agent's;
// tests build their own.
class NetHistory {
 public:
  // One sampler step with a reading already taken: each interface of the
  // reading shifts its pair; interfaces absent from it keep theirs.
  void Update(std::vector<host::NetIf> reading);

  // f over the stored pair; 0 when the interface is unknown or has only one
  // reading.
  int64_t Delta(std::string_view iface, NetAccessor f) const;

  // A rate in bytes/s as a percentage of the interface's link speed; 0 when
  // the speed is unknown.
  double InPercent(double rate, std::string_view iface) const;
  double OutPercent(double rate, std::string_view iface) const;

  // A copy of the table.
  NetIfTable Stats() const;

  // The collector body: 12 samples per interface with two readings (10 when
  // the name contains "vent"), and the four net gauges of each. An interface
  // whose window is under a second, or whose counters went backwards (a
  // reset), is skipped for this collection.
  std::vector<sample::MetricValue> Metrics(NetGauges& gauges) const;

 private:
  mutable core::SharedMutex is_lock_;  // guards ifaces_, the stored readings
  NetIfTable ifaces_ ABSL_GUARDED_BY(is_lock_);
};

// ---- disks ----

// The disk I/O collector's families, labelled by device; registered by the constructor.
struct DiskIoGauges {
  explicit DiskIoGauges(metrics::Registry& registry);

  metrics::GaugeVec disk_io_read_requests, disk_io_write_requests, disk_io_util, disk_io_read_bytes,
      disk_io_write_bytes;
};

// Differences newest - previous of one device's counters. Unsigned: a counter
// that was reset makes them wrap to very large numbers.
uint64_t IOReadSectors(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOWriteSectors(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOReadRequests(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOWriteRequests(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOReadMerged(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOWriteMerged(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOMsecTotal(const host::DiskStats& newest, const host::DiskStats& previous);
// Milliseconds per completed request (reads and writes together) over the
// pair; 0 when no request completed.
uint64_t IOAwait(const host::DiskStats& newest, const host::DiskStats& previous);
// Whole milliseconds between the records' monotonic stamps (steady_ts), cut;
// 0 when newest is not later.
uint64_t TS(const host::DiskStats& newest, const host::DiskStats& previous);

using DiskAccessor = uint64_t (*)(const host::DiskStats& newest, const host::DiskStats& previous);

// One device's readings: [0] newest, [1] the one before (absent after the
// first reading). [0] is always present in a stored entry.
using DiskStatsPair = std::array<std::optional<host::DiskStats>, 2>;
using DiskStatsTable = std::map<std::string, DiskStatsPair, std::less<>>;

// The two newest readings of every disk device under one reader-writer lock.
// Thread-safe. HostCollectors owns the agent's; tests build their own.
class DiskHistory {
 public:
  // One sampler step with a reading already taken (records carry both ts and
  // steady_ts). A record in the same whole Unix second as the device's newest
  // is not stored. When the number of devices changed, the table is rebuilt
  // from this reading: devices that left disappear and every device stored
  // anew holds the record in both slots, so it yields rates one step later.
  void Update(std::vector<host::DiskStats> reading);

  // f over the stored pair; 0 when the device is unknown or has only one
  // reading.
  uint64_t Delta(std::string_view device, DiskAccessor f) const;

  // A copy of the table.
  DiskStatsTable Stats() const;

  // The collector body: 8 samples per device that passes the whitelist (an
  // empty one passes nothing) and not the blacklist, and its five gauges. A
  // device whose window is under a whole second, or whose counters went
  // backwards (a reset or a 32-bit wrap), is skipped for this collection.
  std::vector<sample::MetricValue> Metrics(DiskIoGauges& gauges,
                                           std::span<const std::string> whitelist,
                                           std::span<const std::string> blacklist) const;

 private:
  mutable core::SharedMutex ds_lock_;  // guards disks_, the stored readings
  DiskStatsTable disks_ ABSL_GUARDED_BY(ds_lock_);
};

}  // namespace collect
