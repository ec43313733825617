// The agent process: the composition root. It builds every component in start-sequence order,
// hands each its collaborators by constructor, and stops them in reverse.
//
// What stays process-wide, and why:
// - the agent log front end (core/log.h): every line of code writes to it, from any thread,
//   including code that runs before or after the agent exists;
// - StopSignals: the process owns its signal dispositions and mask, not a component;
// - caches of constant work that hold no state of the agent: the compiled patterns of the
//   address check and of the pattern lists (core/local_ip.cc, host/regexp_list.cc), the
//   stateless spool file layer (upload::PosixSpoolFs), the real clock's shared generator;
// - the repeat limiter of the ZooKeeper client's own log lines (discovery/zk_conn.cc) and
//   libcurl, opened and set up once on first need (core/http_client.cc): the libraries call
//   back without a context, or require set-up once per process.
#pragma once

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "api/self_metrics.h"
#include "api/stats.h"
#include "collect/agent_metrics.h"
#include "collect/host_collectors.h"
#include "collect/process_metrics.h"
#include "collect/samplers.h"
#include "collect/scheduler.h"
#include "confine/cgroup.h"
#include "control/heartbeat_client.h"
#include "control/heartbeat_tasks.h"
#include "control/kernel_log.h"
#include "control/klog_conf.h"
#include "control/plugin_registry.h"
#include "control/plugin_runner.h"
#include "control/plugin_stats.h"
#include "core/clock.h"
#include "core/cmdline.h"
#include "core/config_store.h"
#include "core/local_ip.h"
#include "core/log_sweeper.h"
#include "core/mutex.h"
#include "core/service_notify.h"
#include "core/version.h"
#include "core/watch_lists.h"
#include "discovery/name_container.h"
#include "discovery/zk_conn.h"
#include "host/host_fs.h"
#include "host/self_proc.h"
#include "metrics/exposition.h"
#include "metrics/gauges.h"
#include "rpc/conn_pool.h"
#include "rpc/pool_stats.h"
#include "upload/batcher.h"
#include "upload/spool.h"
#include "upload/stats.h"
#include "upload/transfer.h"

namespace agent {

// Prints the version and a newline to standard output and exits 0.
[[noreturn]] void PrintVersion();

// The -u mode: loads the configuration quietly and posts -d to the running agent's local API.
// Ends the process.
[[noreturn]] void RunOneShotUpload(const core::CommandLine& cmd);

// A proxy URL fit for printing: the user name and password, when present, become "***".
// "http://u:p@proxy:3128" -> "http://***:***@proxy:3128".
std::string MaskProxyUserinfo(std::string_view url);

// A local time in the form "2006-01-02 15:04:05.999999999 -0700 MST m=+0.001234567": up to
// nine fractional digits without trailing zeros, the zone offset and abbreviation of local,
// and since_start as the monotonic reading.
std::string StartTimeText(const std::tm& local, long nanos, std::chrono::nanoseconds since_start);

// Appends "agent start time: ..." to fatal.log in logdir (created 0660 when missing). Failures
// are logged and do not stop the agent.
void CatchFatalInfo(const std::string& logdir);

// The conventional lower-case text of a stop signal: "interrupt", "terminated", "quit".
std::string_view SignalDescription(int sig);

// Owns SIGINT, SIGTERM, SIGQUIT and SIGHUP for the whole process, without a thread of its own.
// Install() must run while the calling thread is the only one: it blocks SIGHUP there, so that
// every later thread inherits it blocked. Until Arm() a stop signal has its usual effect (the
// process ends, or nothing when it was ignored when the process began); Arm() makes the first
// stop signal after it the one Wait() returns. Wait(), on the thread that armed, takes the
// signals with sigwait and runs the reload of each SIGHUP there until a stop signal comes; one
// that came earlier (during the start) runs when Wait begins. A SIGHUP ignored when the process
// began (nohup) stays ignored.
class StopSignals {
 public:
  static StopSignals& Install();
  // Before Wait.
  void OnReload(std::function<void()> reload);
  // Before Wait: job runs on the waiting thread after every `every` without a signal.
  void OnIdle(std::chrono::seconds every, std::function<void()> job);
  // On the thread that will call Wait. Idempotent.
  void Arm();
  int Wait();

 private:
  StopSignals();

  // Used by the thread that calls Arm and Wait only.
  bool armed_ = false;
  std::function<void()> reload_;
  std::chrono::seconds idle_every_{0};
  std::function<void()> idle_job_;
  bool ignored_at_start_[NSIG] = {};
};

struct AgentOptions {
  std::string config_path;
  // When the configured ip holds no address: the pause before the second resolution, and
  // how each resolution dials ZooKeeper (its sshd_config path is taken from the host roots).
  std::chrono::milliseconds reresolve_delay = std::chrono::seconds(600);
  core::DialPolicy dial;
  // Where the host's files are; by default from the HOST_* variables (HostFs::FromEnvironment).
  std::optional<host::HostFs> host;
  // Time and chance for every component; the machine's clock when null. Must outlive the agent.
  core::Clock* clock = nullptr;
};

// The family of the connections the transfer pool newly made, set by the pool's counting hook
// that the agent wires; registered by the constructor.
struct TransferGauges {
  explicit TransferGauges(metrics::Registry& registry)
      : transfer_conn_create_nums(registry,
                                  {"transfer", "connections", "create", "connections create nums"},
                                  {"connections"}) {}

  metrics::GaugeVec transfer_conn_create_nums;
};

// The agent composed from its subsystems. One per process.
class Agent {
 public:
  explicit Agent(AgentOptions options);
  // Shutdown().
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs the start sequence: configuration, agent log, name service, host address, pools and
  // transfer client, cgroup switches, send queue and batcher, samplers, spool refills,
  // collector groups, cgroup limits, the start lines and fatal.log. Ends the process with
  // status 1 when the configuration or the host address cannot be had.
  void Start();

  // Blocks until SIGINT, SIGTERM or SIGQUIT, then tells a service manager that asked
  // (STOPPING=1) and writes the stop lines.
  void Stop();

  // Stop(), then with resend.enabled SpoolAtStop(), then "[main] stopping agent ok", a bounded
  // flush of the agent log, and the end of the process with status 0; the running tasks end
  // with it, so a hung peer cannot hold the stop.
  [[noreturn]] void WaitForStop();

  // Moves the send queue and the current batch to the spool for the next run to resend,
  // within a bound of a few seconds whatever the transfer service or the disk do.
  void SpoolAtStop();

  // Stops every task and destroys the components in the reverse of their start order. For an
  // agent that does not end its process (tests); idempotent.
  void Shutdown();

  // The address step of Start: when the configured ip holds no dotted quad, resolves it now
  // and starts the one delayed re-resolution. Public so that it can be tested without
  // starting every subsystem.
  void ResolveAddressIfMissing();

  core::ConfigStore& Config() { return config_; }

 private:
  // /readyz: a batch delivered within three flush periods, or nothing due, and a session with
  // the name service when one is configured.
  std::expected<void, std::string> Readiness();

  // The API's statistics and server (ApiServer::StartHttp). A listener that cannot be opened
  // ends the process with status 1.
  void StartApi();

  // The reload of SIGHUP and of the reload route, between RELOADING=1 and READY=1.
  std::expected<void, std::string> Reload();

  AgentOptions options_;
  // Read before any thread exists: it takes NOTIFY_SOCKET out of the environment.
  const core::ServiceNotifier notifier_;
  StopSignals* signals_ = nullptr;

  // The components, in construction order; Shutdown() ends them in reverse. Those that need
  // the loaded configuration are made by Start().
  core::RealClock real_clock_;  // used when the options name no clock
  core::Clock& clock_;
  core::ConfigStore config_;
  const host::HostFs host_fs_;
  const host::SelfProc self_;  // this process's own files, through host_fs_
  metrics::Registry registry_;
  metrics::ProcessCollector process_stats_;
  TransferGauges gauges_;
  metrics::ExpositionHandler exposition_;
  upload::TransferStats stats_;
  rpc::PoolStats pool_stats_;
  // Spool files deleted for space, exposed beside the gauges.
  metrics::CounterView spool_space_removed_{"transfer_spool_space_removed_files_total",
                                            "spool files deleted unsent to keep resend.maxsize "
                                            "or resend.minfree",
                                            stats_.spool_space_removed_num};
  std::unique_ptr<discovery::ZkConnPool> zk_pool_;
  std::unique_ptr<discovery::NameContainer> names_;
  // The delayed second address resolution; runs only when the first one ran.
  std::jthread reresolve_;
  // The connection pools; their sweeps run on names_' task and are dropped before they go.
  std::unique_ptr<rpc::GrpcCache> transfer_pool_;
  std::unique_ptr<rpc::GrpcCache> hbs_pool_;
  std::unique_ptr<upload::TransferClient> transfer_client_;
  // The control channel: heartbeat calls, what they fetch, and the plugins they start.
  control::KlogConfCache klog_conf_;
  core::WatchLists watch_lists_;
  control::PluginStats plugin_stats_;
  std::unique_ptr<control::HeartbeatClient> hbs_client_;
  std::unique_ptr<control::PluginRunner> plugin_runner_;
  std::unique_ptr<control::PluginRegistry> plugin_registry_;
  std::unique_ptr<control::HeartbeatTasks> heartbeat_tasks_;
  std::unique_ptr<control::CollectKernelLog> kernel_log_;
  std::unique_ptr<confine::CGroup> cgroup_;
  std::unique_ptr<upload::Spool> spool_;
  std::unique_ptr<upload::ReceiveData> receive_data_;
  collect::SchedulerCounters counters_;
  std::unique_ptr<collect::HostCollectors> collectors_;
  collect::ProcessCpuTable process_cpu_;
  std::unique_ptr<collect::ProcessCollectors> process_collectors_;
  std::unique_ptr<collect::AgentCollectors> agent_collectors_;
  std::unique_ptr<collect::Samplers> samplers_;
  std::unique_ptr<collect::Scheduler> scheduler_;
  // Keeps the log directory within its retention and size budget.
  std::unique_ptr<core::LogSweeper> log_sweeper_;
  // The local HTTP API and what it serves.
  std::unique_ptr<api::AgentStats> agent_stats_;
  std::unique_ptr<api::ApiServer> api_server_;
  // The agent's own counters in the exposition; registered at construction, reads the parts
  // above only once they exist.
  api::SelfMetrics self_metrics_;
};

}  // namespace agent
