// Every gauge family the agent exposes, each set as its owner declares it, on one registry:
// for tests and benchmarks of the whole exposition without the owners themselves.
#pragma once

#include "agent/agent.h"
#include "collect/host_collectors.h"
#include "collect/process_metrics.h"
#include "control/heartbeat_client.h"
#include "control/heartbeat_tasks.h"
#include "metrics/exposition.h"

namespace support {

struct AgentGauges {
  explicit AgentGauges(metrics::Registry& registry)
      : host(registry), procs(registry), plugins(registry), hbs(registry), transfer(registry) {}

  collect::HostGauges host;
  collect::ProcessGauges procs;
  control::PluginGauges plugins;
  control::HeartbeatGauges hbs;
  agent::TransferGauges transfer;
};

}  // namespace support
