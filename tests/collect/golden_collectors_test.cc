// Runs the CPU, memory, load, file-system, open-file, interface and disk
// collectors against the fixture host and compares everything they produce (samples and
// the gauges they set) with tests/fixtures/host.golden.
//
// After an intended change of the output, rewrite the file with
//   TELVAR3_UPDATE_GOLDEN=1 build/tests/collect_tests --gtest_filter='GoldenCollectors*'
// and read the diff before committing it: the file is only worth keeping if
// its numbers are right.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "collect/cpustat.h"
#include "collect/host_collectors.h"
#include "collect/netio.h"
#include "core/config.h"
#include "core/log.h"
#include "host/host_readers.h"
#include "host/statfs_guard.h"
#include "metrics/exposition.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"

namespace collect {
namespace {

using support::FixturePath;
using support::LogCapture;
using namespace std::chrono_literals;

const std::string kGolden = FixturePath("host.golden");
// The fixtures' diskstats lines have 20 fields.
constexpr std::string_view kRelease = "5.10.0-28-amd64";

// "collector metric tags value": tags "-" when there are none, the value as
// the one-decimal text the collectors round to.
void AppendSamples(std::string_view collector, const CollectorResult& samples,
                   std::vector<std::string>& lines) {
  if (!samples) {
    lines.push_back(std::string(collector) + " (no list)");
    return;
  }
  for (const sample::MetricValue& mv : *samples) {
    lines.push_back(core::Sprintf("%s %s %s %.1f", collector, mv.metric,
                                  mv.tags.empty() ? std::string("-") : mv.tags, mv.value));
  }
}

CollectorResult ListOrNone(std::vector<sample::MetricValue> samples) {
  if (samples.empty()) return std::nullopt;
  return samples;
}

// Stamps a whole reading, as its reader would have when it was taken.
void StampNet(std::vector<host::NetIf>& reading, std::chrono::steady_clock::time_point at) {
  for (host::NetIf& r : reading) r.ts = at;
}
void StampDisks(std::vector<host::DiskStats>& reading, std::chrono::system_clock::time_point wall,
                std::chrono::steady_clock::time_point steady) {
  for (host::DiskStats& r : reading) {
    r.ts = wall;
    r.steady_ts = steady;
  }
}

// Every line the collectors give on the fixture host, in collector order,
// then the exposition lines of the gauges they set.
std::vector<std::string> CollectGolden() {
  auto config = std::make_shared<core::GlobalConfig>();
  config->collector = support::FixtureCollectorConfig();
  const core::CollectorConfig& cfg = config->collector;
  const host::HostFs host = support::FixtureHost(std::string(kRelease));
  // The same host read again later: /proc/net/dev 10 s on, /proc/stat and
  // /proc/diskstats 1 s on; link speeds still come from the fixture host's /sys.
  const host::HostFs later(host::HostFs::Roots{.proc = FixturePath("host_later/proc"),
                                               .sys = FixturePath("host/sys"),
                                               .etc = FixturePath("host/etc")},
                           std::string(kRelease));
  support::FakeClock clock;

  metrics::Registry registry;
  // Memory, load, file systems and open files through the agent's collectors.
  HostCollectors collectors(
      host, registry, [config] { return config; }, clock, support::FixtureStatfs());
  HostGauges& gauges = collectors.gauges();
  CpuHistory cpus;
  NetHistory nets;
  DiskHistory disks;

  host::ProcStatFile stat0(host), stat1(later);
  for (host::ProcStatFile* stat : {&stat0, &stat1}) {
    auto reading = stat->CurrentProcStat();
    EXPECT_TRUE(reading.has_value()) << reading.error();
    if (reading) cpus.Update(std::move(*reading));
  }

  // Readings stamped by hand: interfaces 10 s apart, disks 1 s apart and in
  // different wall-clock seconds (two readings within one second are merged).
  const std::chrono::steady_clock::time_point steady0(1'000'000s);
  const std::chrono::system_clock::time_point wall0(1'700'000'000s);
  auto net0 = host::NetIfs(host, cfg.ifaceprefix, clock);
  auto disk0 = host::ListDiskStats(host, clock);
  EXPECT_TRUE(net0.has_value()) << net0.error();
  EXPECT_TRUE(disk0.has_value()) << disk0.error();
  if (net0) {
    StampNet(*net0, steady0);
    nets.Update(std::move(*net0));
  }
  if (disk0) {
    StampDisks(*disk0, wall0, steady0);
    disks.Update(std::move(*disk0));
  }
  auto net1 = host::NetIfs(later, cfg.ifaceprefix, clock);
  auto disk1 = host::ListDiskStats(later, clock);
  EXPECT_TRUE(net1.has_value()) << net1.error();
  EXPECT_TRUE(disk1.has_value()) << disk1.error();
  if (net1) {
    StampNet(*net1, steady0 + 10s);
    nets.Update(std::move(*net1));
  }
  if (disk1) {
    StampDisks(*disk1, wall0 + 1s, steady0 + 1s);
    disks.Update(std::move(*disk1));
  }

  std::vector<std::string> lines;
  AppendSamples("CpuMetrics", ListOrNone(cpus.Metrics(gauges.cpu)), lines);
  AppendSamples("MemMetrics", collectors.MemMetrics(), lines);
  AppendSamples("LoadAvgMetrics", collectors.LoadAvgMetrics(), lines);
  AppendSamples("DfMetrics", collectors.DfMetrics(), lines);
  AppendSamples("OpenFileNum", collectors.OpenFileNum(), lines);
  AppendSamples("NetMetrics", ListOrNone(nets.Metrics(gauges.net)), lines);
  AppendSamples("IOStatsMetrics",
                ListOrNone(disks.Metrics(gauges.disk_io, cfg.disk_device_whitelist,
                                         cfg.disk_device_blacklist)),
                lines);

  std::string exposition;
  registry.Render(exposition);
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back("gauge " + line);
  }
  return lines;
}

const char kHeader[] =
    "# Output of the CPU, memory, load, file-system, open-file, interface and disk\n"
    "# collectors on tests/fixtures/host (second readings from host_later),\n"
    "# written by tests/collect/golden_collectors_test.cc.\n"
    "# Sample lines: collector metric tags value; gauge lines: exposition text.\n"
    "# Regenerate with TELVAR3_UPDATE_GOLDEN=1 and check the numbers by hand.\n";

std::vector<std::string> ReadGolden(bool* found) {
  std::ifstream f(kGolden);
  *found = f.good();
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// The lines only one side has, marked "-" (expected) and "+" (got), each side
// in its own order: enough to see what moved without a diff tool.
std::string Difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::multiset<std::string> want_set(want.begin(), want.end());
  std::multiset<std::string> got_set(got.begin(), got.end());
  std::string out;
  for (const std::string& l : want) {
    if (auto it = got_set.find(l); it != got_set.end()) {
      got_set.erase(it);
    } else {
      out += "- " + l + "\n";
    }
  }
  for (const std::string& l : got) {
    if (auto it = want_set.find(l); it != want_set.end()) {
      want_set.erase(it);
    } else {
      out += "+ " + l + "\n";
    }
  }
  if (out.empty()) out = "(same lines in another order)\n";
  return out;
}

class GoldenCollectorsTest : public testing::Test {
 protected:
  void SetUp() override { LogCapture::Get(); }
};

TEST_F(GoldenCollectorsTest, FixtureHostMatchesTheGoldenFile) {
  const std::vector<std::string> got = CollectGolden();

  const char* update = std::getenv("TELVAR3_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream out(kGolden, std::ios::trunc);
    out << kHeader;
    for (const std::string& l : got) out << l << '\n';
    out.close();
    ASSERT_TRUE(out.good()) << "could not write " << kGolden;
    GTEST_SKIP() << "rewrote " << kGolden << " (" << got.size()
                 << " lines); check its numbers before committing it";
  }

  bool found = false;
  const std::vector<std::string> want = ReadGolden(&found);
  ASSERT_TRUE(found) << kGolden << " is missing; create it with TELVAR3_UPDATE_GOLDEN=1";
  EXPECT_TRUE(got == want) << "collector output differs from " << kGolden << ":\n"
                           << Difference(want, got)
                           << "If the change is intended, rerun with TELVAR3_UPDATE_GOLDEN=1 to "
                              "rewrite the file, and check the new numbers by hand.";
}

// The same collection twice gives the same lines: nothing in it depends on
// the clock, the order of a hash table or state left by the first run.
TEST_F(GoldenCollectorsTest, CollectionIsRepeatable) {
  EXPECT_EQ(CollectGolden(), CollectGolden());
}

}  // namespace
}  // namespace collect
