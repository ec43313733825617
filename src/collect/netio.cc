#include "collect/netio.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "core/log.h"
#include "core/mutex.h"
#include "host/host_readers_internal.h"

namespace collect {
namespace {

constexpr std::string_view kGauge = "gauge";

// A rate in bytes/s as a percentage of a link speed in bits/s. The rate is
// cut to whole bytes first; trunc keeps that well defined for rates that
// have no 64-bit integer form.
double PercentOfSpeed(double rate, int64_t speed_bits) {
  if (speed_bits == 0) return 0;
  return 100 * (std::trunc(rate) * 8) / static_cast<double>(speed_bits);
}

// Drops per hundred packets in integer division; 0 without packets.
int64_t DroppedPercent(int64_t dropped, int64_t packets) {
  return packets != 0 ? dropped * 100 / packets : 0;
}

bool SameUnixSecond(std::chrono::system_clock::time_point a,
                    std::chrono::system_clock::time_point b) {
  using std::chrono::floor;
  using std::chrono::seconds;
  return floor<seconds>(a.time_since_epoch()) == floor<seconds>(b.time_since_epoch());
}

// True when a counter the disk collector uses is lower in the newer record:
// the device was reset, or a 32-bit millisecond field wrapped. Its unsigned
// differences would then be near 2^64.
bool DiskCounterFell(const host::DiskStats& n, const host::DiskStats& p) {
  return n.read_sectors < p.read_sectors || n.write_sectors < p.write_sectors ||
         n.msec_total < p.msec_total || n.read_requests < p.read_requests ||
         n.write_requests < p.write_requests || n.read_merged < p.read_merged ||
         n.write_merged < p.write_merged || n.msec_read < p.msec_read ||
         n.msec_write < p.msec_write;
}

}  // namespace

// ---- interface accessors ----

int64_t NetInBytes(const host::NetIf& n, const host::NetIf& p) { return n.in_bytes - p.in_bytes; }
int64_t NetOutBytes(const host::NetIf& n, const host::NetIf& p) {
  return n.out_bytes - p.out_bytes;
}
int64_t NetInPackets(const host::NetIf& n, const host::NetIf& p) {
  return n.in_packets - p.in_packets;
}
int64_t NetOutPackets(const host::NetIf& n, const host::NetIf& p) {
  return n.out_packets - p.out_packets;
}
int64_t NetInErrors(const host::NetIf& n, const host::NetIf& p) {
  return n.in_errors - p.in_errors;
}
int64_t NetOutErrors(const host::NetIf& n, const host::NetIf& p) {
  return n.out_errors - p.out_errors;
}
int64_t NetInDropped(const host::NetIf& n, const host::NetIf& p) {
  return n.in_dropped - p.in_dropped;
}
int64_t NetOutDropped(const host::NetIf& n, const host::NetIf& p) {
  return n.out_dropped - p.out_dropped;
}

int64_t NetTS(const host::NetIf& n, const host::NetIf& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(n.ts - p.ts).count();
}

// ---- NetHistory ----

void NetHistory::Update(std::vector<host::NetIf> reading) {
  core::WriterMutexLock lock(is_lock_);
  for (host::NetIf& r : reading) {
    auto it = ifaces_.find(r.iface);
    if (it == ifaces_.end()) it = ifaces_.try_emplace(r.iface).first;
    NetIfPair& pair = it->second;
    pair[1] = std::move(pair[0]);
    pair[0] = std::move(r);
  }
}

int64_t NetHistory::Delta(std::string_view iface, NetAccessor f) const {
  core::ReaderMutexLock lock(is_lock_);
  auto it = ifaces_.find(iface);
  if (it == ifaces_.end() || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

double NetHistory::InPercent(double rate, std::string_view iface) const {
  core::ReaderMutexLock lock(is_lock_);
  auto it = ifaces_.find(iface);
  if (it == ifaces_.end() || !it->second[0]) return 0;
  return PercentOfSpeed(rate, it->second[0]->speed_bits);
}

double NetHistory::OutPercent(double rate, std::string_view iface) const {
  // The same link speed serves both directions.
  return InPercent(rate, iface);
}

NetIfTable NetHistory::Stats() const {
  core::ReaderMutexLock lock(is_lock_);
  return ifaces_;
}

NetGauges::NetGauges(metrics::Registry& registry)
    : net_in_bytes(registry, {"sys", "host", "net_in_bytes", "node net in bytes"}, {"iface"}),
      net_out_bytes(registry, {"sys", "host", "net_out_bytes", "node net out bytes"}, {"iface"}),
      net_in_percent(registry, {"sys", "host", "net_in_percent", "node net in percent"}, {"iface"}),
      net_out_percent(registry, {"sys", "host", "net_out_percent", "node net out percent"},
                      {"iface"}) {}

std::vector<sample::MetricValue> NetHistory::Metrics(NetGauges& g) const {
  std::vector<sample::MetricValue> out;
  // Held for the whole walk: a sampler step waits for this collection.
  core::ReaderMutexLock lock(is_lock_);
  out.reserve(ifaces_.size() * 12);
  for (const auto& [name, pair] : ifaces_) {
    if (!pair[1]) continue;
    const host::NetIf& n = *pair[0];
    const host::NetIf& p = *pair[1];
    if (n.in_packets == 0 && n.out_packets == 0) continue;

    const int64_t in_bytes = NetInBytes(n, p);
    const int64_t out_bytes = NetOutBytes(n, p);
    const int64_t in_packets = NetInPackets(n, p);
    const int64_t out_packets = NetOutPackets(n, p);
    const int64_t in_errors = NetInErrors(n, p);
    const int64_t out_errors = NetOutErrors(n, p);
    const int64_t in_dropped = NetInDropped(n, p);
    const int64_t out_dropped = NetOutDropped(n, p);
    const int64_t window = NetTS(n, p);
    // Without a whole second there is no rate (it would be infinite or NaN),
    // and a counter that fell was reset: its difference is no traffic.
    if (window <= 0) {
      core::WARNF("[funcs][NetMetrics] iface %s has a window under one second, skipped", name);
      continue;
    }
    if (in_bytes < 0 || out_bytes < 0 || in_packets < 0 || out_packets < 0 || in_errors < 0 ||
        out_errors < 0 || in_dropped < 0 || out_dropped < 0) {
      core::WARNF("[funcs][NetMetrics] counters of iface %s went backwards, skipped", name);
      continue;
    }
    const double d = static_cast<double>(window);

    const double in_rate = static_cast<double>(in_bytes) / d;
    const double out_rate = static_cast<double>(out_bytes) / d;
    const double in_percent = PercentOfSpeed(in_rate, n.speed_bits);
    const double out_percent = PercentOfSpeed(out_rate, n.speed_bits);

    const std::string tag = "iface=" + name;
    const sample::TagList tags{tag};
    auto add = [&](std::string_view metric, double value) {
      out.push_back(sample::NewMetricValue(metric, kGauge, tags, value));
    };
    add("sys.host.net.in.bytes", in_rate);
    add("sys.host.net.out.bytes", out_rate);
    add("sys.host.net.in.packets", static_cast<double>(in_packets) / d);
    add("sys.host.net.out.packets", static_cast<double>(out_packets) / d);
    add("sys.host.net.in.errors", static_cast<double>(in_errors) / d);
    add("sys.host.net.out.errors", static_cast<double>(out_errors) / d);
    // Drops are a count over the window, not a rate.
    add("sys.host.net.in.dropped", static_cast<double>(in_dropped));
    add("sys.host.net.out.dropped", static_cast<double>(out_dropped));
    if (name.find("vent") == std::string::npos) {
      add("sys.host.net.in.percent", in_percent);
      add("sys.host.net.out.percent", out_percent);
    }
    add("sys.host.net.in.dropped.percent",
        static_cast<double>(DroppedPercent(in_dropped, in_packets)));
    add("sys.host.net.out.dropped.percent",
        static_cast<double>(DroppedPercent(out_dropped, out_packets)));

    const std::string_view label = name;
    g.net_in_bytes.WithLabelValues({label}).Set(in_rate);
    g.net_out_bytes.WithLabelValues({label}).Set(out_rate);
    g.net_in_percent.WithLabelValues({label}).Set(in_percent);
    g.net_out_percent.WithLabelValues({label}).Set(out_percent);
  }
  return out;
}

// ---- disk accessors ----

uint64_t IOReadSectors(const host::DiskStats& n, const host::DiskStats& p) {
  return n.read_sectors - p.read_sectors;
}
uint64_t IOWriteSectors(const host::DiskStats& n, const host::DiskStats& p) {
  return n.write_sectors - p.write_sectors;
}
uint64_t IOReadRequests(const host::DiskStats& n, const host::DiskStats& p) {
  return n.read_requests - p.read_requests;
}
uint64_t IOWriteRequests(const host::DiskStats& n, const host::DiskStats& p) {
  return n.write_requests - p.write_requests;
}
uint64_t IOReadMerged(const host::DiskStats& n, const host::DiskStats& p) {
  return n.read_merged - p.read_merged;
}
uint64_t IOWriteMerged(const host::DiskStats& n, const host::DiskStats& p) {
  return n.write_merged - p.write_merged;
}
uint64_t IOMsecTotal(const host::DiskStats& n, const host::DiskStats& p) {
  return n.msec_total - p.msec_total;
}

uint64_t IOAwait(const host::DiskStats& n, const host::DiskStats& p) {
  const uint64_t requests =
      (n.read_requests + n.write_requests) - (p.read_requests + p.write_requests);
  if (requests == 0) return 0;
  return ((n.msec_read + n.msec_write) - (p.msec_read + p.msec_write)) / requests;
}

uint64_t TS(const host::DiskStats& n, const host::DiskStats& p) {
  if (n.steady_ts <= p.steady_ts) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(n.steady_ts - p.steady_ts).count());
}

// ---- DiskHistory ----

void DiskHistory::Update(std::vector<host::DiskStats> reading) {
  DiskStatsTable dropped;  // the old table after a rebuild, freed after the lock
  core::WriterMutexLock lock(ds_lock_);
  const bool count_changed = reading.size() != disks_.size();
  DiskStatsTable temp;  // the rebuilt table when the device count changed
  for (host::DiskStats& r : reading) {
    auto it = disks_.find(r.device);
    // The one-second loop may come round twice within a second; such a
    // reading adds no window worth keeping.
    if (it != disks_.end() && SameUnixSecond(it->second[0]->ts, r.ts)) {
      if (count_changed) temp.insert_or_assign(r.device, it->second);
      continue;
    }
    if (count_changed) {
      // Both slots alike: no rates until the device's next reading.
      std::string device = r.device;
      temp.insert_or_assign(std::move(device), DiskStatsPair{r, std::move(r)});
      continue;
    }
    if (it == disks_.end()) it = disks_.try_emplace(r.device).first;
    DiskStatsPair& pair = it->second;
    pair[1] = std::move(pair[0]);
    pair[0] = std::move(r);
  }
  if (count_changed) {
    dropped = std::move(disks_);
    disks_ = std::move(temp);
  }
  lock.unlock();
}

uint64_t DiskHistory::Delta(std::string_view device, DiskAccessor f) const {
  core::ReaderMutexLock lock(ds_lock_);
  auto it = disks_.find(device);
  if (it == disks_.end() || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

DiskStatsTable DiskHistory::Stats() const {
  core::ReaderMutexLock lock(ds_lock_);
  return disks_;
}

DiskIoGauges::DiskIoGauges(metrics::Registry& registry)
    : disk_io_read_requests(
          registry, {"sys", "host", "disk_io_read_requests", "node disk read iops"}, {"device"}),
      disk_io_write_requests(
          registry, {"sys", "host", "disk_io_write_requests", "node disk write iops"}, {"device"}),
      disk_io_util(registry, {"sys", "host", "disk_io_util", "node disk io util"}, {"device"}),
      disk_io_read_bytes(registry, {"sys", "host", "disk_io_read_bytes", "node disk io read bytes"},
                         {"device"}),
      // The capital W is the exposed name that existing dashboards query.
      disk_io_write_bytes(registry,
                          {"sys", "host", "disk_io_Write_bytes", "node disk io write bytes"},
                          {"device"}) {}

std::vector<sample::MetricValue> DiskHistory::Metrics(
    DiskIoGauges& g, std::span<const std::string> whitelist,
    std::span<const std::string> blacklist) const {
  std::vector<sample::MetricValue> out;
  const host::readers_internal::PatternList white(whitelist);
  const host::readers_internal::PatternList black(blacklist);
  // Held for the whole walk: a sampler step waits for this collection.
  core::ReaderMutexLock lock(ds_lock_);
  out.reserve(disks_.size() * 8);
  for (const auto& [device, pair] : disks_) {
    if (!pair[1]) continue;  // read once: no window yet
    const host::DiskStats& n = *pair[0];
    const host::DiskStats& p = *pair[1];
    const uint64_t elapsed_ms = TS(n, p);
    // Whole seconds of the window; under one (a fresh or rebuilt entry) there
    // is nothing to divide by.
    const uint64_t e = elapsed_ms / 1000;
    if (e == 0) continue;
    if (!white.Check(device, true) || !black.Check(device, false)) {
      continue;
    }
    if (DiskCounterFell(n, p)) {
      core::WARNF("[funcs][IOStatsMetrics] counters of device %s went backwards, skipped", device);
      continue;
    }

    const uint64_t read_sectors = IOReadSectors(n, p);
    const uint64_t write_sectors = IOWriteSectors(n, p);
    const uint64_t busy_ms = IOMsecTotal(n, p);
    const uint64_t reads = IOReadRequests(n, p);
    const uint64_t writes = IOWriteRequests(n, p);
    const uint64_t await = IOAwait(n, p);
    const uint64_t read_merged = IOReadMerged(n, p);
    const uint64_t write_merged = IOWriteMerged(n, p);

    // Per second in whole units; a sector is 512 bytes.
    const uint64_t read_bytes = 512 * (read_sectors / e);
    const uint64_t write_bytes = 512 * (write_sectors / e);
    const uint64_t read_requests = reads / e;
    const uint64_t write_requests = writes / e;
    const uint64_t rrqm = read_merged / e;
    const uint64_t wrqm = write_merged / e;
    // Await is already milliseconds per request: dividing it by the window
    // would make it shrink whenever the sampler was late.
    const double util = busy_ms > elapsed_ms
                            ? 100
                            : static_cast<double>(busy_ms) / static_cast<double>(elapsed_ms) * 100;

    const std::string tag = "device=" + device;
    const sample::TagList tags{tag};
    auto add = [&](std::string_view metric, double value) {
      out.push_back(sample::NewMetricValue(metric, kGauge, tags, value));
    };
    add("sys.host.disk.io.read.bytes", static_cast<double>(read_bytes));
    add("sys.host.disk.io.write.bytes", static_cast<double>(write_bytes));
    add("sys.host.disk.io.read.requests", static_cast<double>(read_requests));
    add("sys.host.disk.io.write.requests", static_cast<double>(write_requests));
    add("sys.host.disk.io.await", static_cast<double>(await));
    add("sys.host.disk.io.rrqm.requests", static_cast<double>(rrqm));
    add("sys.host.disk.io.wrqm.requests", static_cast<double>(wrqm));

    // The request gauges are iops: per second like the samples.
    const std::string_view label = device;
    g.disk_io_read_requests.WithLabelValues({label}).Set(static_cast<double>(read_requests));
    g.disk_io_write_requests.WithLabelValues({label}).Set(static_cast<double>(write_requests));
    g.disk_io_util.WithLabelValues({label}).Set(util);
    g.disk_io_read_bytes.WithLabelValues({label}).Set(static_cast<double>(read_bytes));
    g.disk_io_write_bytes.WithLabelValues({label}).Set(static_cast<double>(write_bytes));

    add("sys.host.disk.io.util", util);
  }
  return out;
}

}  // namespace collect
