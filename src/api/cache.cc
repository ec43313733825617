/*
 * Turns stored disk and CPU readings into JSON text. The functions that take a history fetch its
 * readings with Stats() and hand them to the variants that take plain data, which therefore work
 * without a history. Those variants append to a local string through a JsonWriter, and the helpers
 * in the unnamed namespace each write one complete object at the writer's current position.
 */
#include "api/cache.h"

#include <fmt/format.h>

#include <ctime>

#include "core/json.h"

namespace api {

namespace {

// "2006-01-02T15:04:05.123456789+07:00": nanoseconds without trailing zeros, none when whole.
std::string Rfc3339NanoLocal(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  // Floor rounds towards minus infinity, so frac stays within 0..999999999 even before the epoch:
  // -0.25 s gives secs -1 and frac 750000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  int64_t frac = (ns - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  std::string out(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local));
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000", then "005"
    // once trimmed.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is dropped before dividing, so both parts stay positive: -12600 s gives 210 minutes,
  // written "-03:30".
  const long abs_min = (off < 0 ? -off : off) / 60;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

void WriteDisk(core::JsonWriter& w, const host::DiskStats& d) {
  w.BeginObject()
      .Field("Major", d.major)
      .Field("Minor", d.minor)
      .Field("Device", d.device)
      .Field("ReadRequests", d.read_requests)
      .Field("ReadMerged", d.read_merged)
      .Field("ReadSectors", d.read_sectors)
      .Field("MsecRead", d.msec_read)
      .Field("WriteRequests", d.write_requests)
      .Field("WriteMerged", d.write_merged)
      .Field("WriteSectors", d.write_sectors)
      .Field("MsecWrite", d.msec_write)
      .Field("IosInProgress", d.ios_in_progress)
      .Field("MsecTotal", d.msec_total)
      .Field("MsecWeightedTotal", d.msec_weighted_total)
      .Field("TS", Rfc3339NanoLocal(d.ts))
      .EndObject();
}

void WriteCpu(core::JsonWriter& w, const host::CpuUsage& c) {
  w.BeginObject()
      .Field("User", c.user)
      .Field("Nice", c.nice)
      .Field("System", c.system)
      .Field("Idle", c.idle)
      .Field("Iowait", c.iowait)
      .Field("Irq", c.irq)
      .Field("SoftIrq", c.soft_irq)
      .Field("Steal", c.steal)
      .Field("Guest", c.guest)
      .Field("Total", c.total)
      .EndObject();
}

}  // namespace

std::string DiskStatsTableJson(const collect::DiskStatsTable& table) {
  std::string out;
  core::JsonWriter w(out);
  w.Map(table, [](core::JsonWriter& w, const collect::DiskStatsPair& pair) {
    // Both slots are written even when empty, so an element's index still tells which reading it
    // is.
    w.BeginArray();
    for (const auto& slot : pair) {
      if (slot) {
        WriteDisk(w, *slot);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  });
  return out;
}

std::string DiskCacheJson(const collect::DiskHistory& disks) {
  return DiskStatsTableJson(disks.Stats());
}

std::string ProcStatsJson(const std::array<std::optional<host::ProcStat>, 2>& stats) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& slot : stats) {
    if (!slot) {
      w.Null();
      continue;
    }
    // The key is left open here; the map that follows must come next, as its value.
    w.BeginObject().Key("Cpus");
    w.Map(slot->cpus, [](core::JsonWriter& w, const host::CpuUsage& c) { WriteCpu(w, c); });
    // Back in the object opened before the map, which this chain completes and closes.
    w.Field("Ctxt", slot->ctxt)
        .Field("Processes", slot->processes)
        .Field("ProcsRunning", slot->procs_running)
        .Field("ProcsBlocked", slot->procs_blocked)
        .EndObject();
  }
  w.EndArray();
  return out;
}

std::string ProcCacheJson(const collect::CpuHistory& cpu) { return ProcStatsJson(cpu.Stats()); }

}  // namespace api
