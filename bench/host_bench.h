// The agent's host collectors over this host, for the host benchmarks.
#pragma once

#include <memory>

#include "collect/host_collectors.h"
#include "core/clock.h"
#include "core/config.h"
#include "host/host_fs.h"
#include "metrics/exposition.h"

namespace bench {

// This host as the agent sees it (roots from HOST_PROC ..., release from
// uname), gauges on a registry of their own, an empty configuration and the
// agent's collectors over them on the real clock.
struct HostBench {
  host::HostFs fs = host::HostFs::FromEnvironment();
  core::RealClock clock;
  metrics::Registry registry;
  std::shared_ptr<const core::GlobalConfig> cfg = std::make_shared<core::GlobalConfig>();
  collect::HostCollectors collectors{fs, registry, [this] { return cfg; }, clock};
};

// One per benchmark program, never destroyed: the statfs worker may outlive main.
inline HostBench& TheHostBench() {
  static HostBench* bench = new HostBench();
  return *bench;
}

}  // namespace bench
