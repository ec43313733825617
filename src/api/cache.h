// The JSON views of the collectors' raw caches served by the cache route.
#pragma once

#include <string>

#include "collect/cpustat.h"
#include "collect/netio.h"

namespace api {

// Device name -> its two stored readings, newest first, each {"Major", "Minor", "Device",
// "ReadRequests", "ReadMerged", "ReadSectors", "MsecRead", "WriteRequests", "WriteMerged",
// "WriteSectors", "MsecWrite", "IosInProgress", "MsecTotal", "MsecWeightedTotal", "TS"} (TS in
// RFC 3339 with nanoseconds, local zone); a slot not yet filled is null. Takes the history's
// own lock.
std::string DiskCacheJson(const collect::DiskHistory& disks);
std::string DiskStatsTableJson(const collect::DiskStatsTable& table);

// The two stored /proc/stat readings, newest first, each {"Cpus", "Ctxt", "Processes",
// "ProcsRunning", "ProcsBlocked"} with "Cpus" from CPU name to its counters; a reading not yet
// taken is null. Takes the history's own lock.
std::string ProcCacheJson(const collect::CpuHistory& cpu);
std::string ProcStatsJson(const std::array<std::optional<host::ProcStat>, 2>& stats);

}  // namespace api
