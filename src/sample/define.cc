/*
 * Builds the table of metric families once and renders that same table once as JSON text. The JSON
 * side walks the map, so its key order comes from the map's sorting and not from the order of the
 * initializer below. Both results are function-local statics handed out by reference, so callers
 * share them.
 */
#include "sample/define.h"

#include "core/json.h"

namespace sample::define {

// Initialisation of the static is thread-safe and happens on the first call. Keys and metric texts
// are views onto string literals, so a copied Metric stays valid.
const Overview& MetricOverview() {
  static const Overview overview = {
      {kCpu, std::vector<Metric>{CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice,
                                 CpuSystem, CpuSteal, CpuGuest, CpuSoftIrqHigher50,
                                 CpuSoftIrqHigher70, CpuSoftIrqHigher85, CpuSoftIrqHigher90}},
      {kDisk, std::vector<Metric>{DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent,
                                  DiskFsReadOnly, DiskInodesFree, DiskInodesUsed,
                                  DiskInodesFreePercent, DiskInodesUsedPercent}},
      {kIo, std::vector<Metric>{DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait,
                                DiskIoWrite, DiskIoWriteReq, DiskIoWrqm}},
      {kLoad, std::vector<Metric>{LoadAvg1Min, LoadAvg5Min, LoadAvg15Min}},
      {kProcess, std::vector<Metric>{ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage,
                                     ProcCpuUsage, ProcCountStatusR, ProcCountStatusD,
                                     ProcCountStatusS, ProcCountStatusZ}},
      {kNet, std::nullopt},
      {kMemory, std::nullopt},
      {kSocket, std::nullopt},
      {kKernelLog, std::nullopt},
      {kSelfMonitor, std::nullopt},
  };
  return overview;
}

const std::string& MetricOverviewJson() {
  static const std::string json = [] {
    std::string out;
    core::JsonWriter w(out);
    w.BeginObject();
    for (const auto& [family, list] : MetricOverview()) {
      w.Key(family);
      // A missing list and an empty one differ here: nullopt gives null, an empty vector would
      // give [].
      if (!list) {
        w.Null();
        continue;
      }
      w.BeginArray();
      for (const auto& m : *list) {
        w.BeginObject()
            .Field("Name", m.name)
            .Field("NameCHN", m.name_chn)
            .Field("Annotation", m.annotation)
            .EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    return out;
  }();
  return json;
}

}  // namespace sample::define
