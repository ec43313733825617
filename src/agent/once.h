// The operator's one-shot modes: -t checks the configuration and prints it, -once collects
// every group once and prints what this host would send. Neither starts a task, dials a peer,
// touches the spool or opens a log file.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "collect/agent_metrics.h"
#include "collect/process_metrics.h"
#include "core/clock.h"
#include "core/cmdline.h"
#include "core/config.h"
#include "host/host_fs.h"
#include "host/statfs_guard.h"
#include "sample/metric_value.h"

namespace agent {

// Loads the file at path as the start does, with every check of the start that needs no peer
// (the load, the log directory); returns its written form (the form of the configuration
// route, the token masked). A file the start would refuse ends the process with status 1 after
// the start's line on the console. warnings, when given, receives the texts of what loads but
// is probably a mistake (unknown keys, core::ConfigWarnings). Makes no directory or file.
std::string CheckConfig(const std::string& path, std::vector<std::string>* warnings = nullptr);

// Where -once reads the host and waits; the seams default to the real host.
struct OnceOptions {
  host::HostFs host;
  // Not owned; must outlive the collection. The machine's clock when null.
  core::Clock* clock = nullptr;
  // Between the two readings of the rate collectors (CPU, disks, interfaces).
  std::chrono::milliseconds pause = std::chrono::seconds(1);
  host::StatfsFn statfs = host::SystemStatfs;
  // The process collectors' shell runner and "ps aux" output; the real ones when empty.
  collect::ProcessCollectors::ShellFn shell;
  collect::ProcessCollectors::CmdOutFn cmd_out;
  // An empty check_addr takes an HTTP GET of plugin.wget; retries count zero (nothing is sent).
  collect::AgentProbes probes;
  // Groups left out by name ("top" runs top and ss on the machine whatever the host roots say).
  std::vector<std::string> skip_groups;
};

// One tick of every collector group with collectors, in table order, over the host: the rate
// collectors get two readings options.pause apart first. Samples are stamped as the scheduler
// stamps them (endpoint cfg.ip, the tick time, the group interval). The groups fed by the
// control channel (watched processes and ports, kernel-log rules) see empty lists. Nothing when
// transfer.enabled is false, as the agent then collects nothing.
[[nodiscard]] std::vector<sample::MetricValue> CollectOnce(const core::GlobalConfig& cfg,
                                                           const OnceOptions& options);

// One JSON object per line, the spool's line form. A sample whose value has no JSON form (NaN,
// infinity) is left out and logged.
std::string JsonLines(std::span<const sample::MetricValue> samples);

// -t: prints CheckConfig of cmd.config to standard output, each warning as a WARN console line
// to standard error, and exits 0; standard error stays empty for a file with nothing to say.
[[noreturn]] void RunCheckConfig(const core::CommandLine& cmd);

// -once: loads the configuration as -t does, sends the agent log to standard error at the
// configured level, prints CollectOnce over the host of HOST_PROC, HOST_SYS, HOST_ETC,
// HOST_VAR and HOST_ROOT as JSON lines to standard output and exits 0.
[[noreturn]] void RunOnce(const core::CommandLine& cmd);

}  // namespace agent
