// The agent process: the start sequence, the start line in fatal.log, and the orderly stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collect/host_collectors.h"
#include "collect/samplers.h"
#include "collect/scheduler.h"
#include "confine/cgroup.h"
#include "core/clock.h"
#include "core/cmdline.h"
#include "core/local_ip.h"
#include "core/version.h"
#include "host/host_fs.h"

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

// Appends "agent start time: ..." to fatal.log in the configured log directory (created 0660
// when missing). Failures are logged and do not stop the agent.
void catchFatalInfo();

// The conventional lower-case text of a stop signal: "interrupt", "terminated", "quit".
std::string_view SignalDescription(int sig);

// Owns SIGINT, SIGTERM and SIGQUIT for the whole process. Install() blocks them in the calling
// thread, which must be the only thread so far (every later thread inherits the mask), and
// starts one waiter thread. Until Arm() (or Wait()) is called a signal has its usual effect
// (the process ends, or nothing when it was ignored when the process began); the first signal
// after that is kept and returned by Wait().
class StopSignals {
 public:
  static StopSignals& Install();
  void Arm();
  int Wait();

 private:
  StopSignals();
  void WaiterLoop(sigset_t set);

  // State below is protected by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  int signal_ = 0;
  bool ignored_at_start_[NSIG] = {};
};

struct AgentOptions {
  std::string config_path;
  // When the configured ip holds no address: the pause before the second resolution, and
  // how each resolution dials ZooKeeper.
  std::chrono::milliseconds reresolve_delay = std::chrono::seconds(600);
  core::DialPolicy dial;
};

// The agent composed from its subsystems. One per process.
class Agent {
 public:
  explicit Agent(AgentOptions options);

  // Runs the start sequence: configuration, agent log, host address, every subsystem and task
  // in a fixed order, the start lines and fatal.log. Ends the process with status 1 when the
  // configuration or the host address cannot be had.
  void Start();

  // Blocks until SIGINT, SIGTERM or SIGQUIT, then writes the stop lines. Returns true.
  bool stop();

  // stop(), then "[main] stopping agent ok", a bounded flush of the agent log, and the end
  // of the process with status 0; the running tasks end with it.
  [[noreturn]] void WaitForStop();

  // The address step of Start: when the configured ip holds no dotted quad, resolves it now
  // and starts the one delayed re-resolution. Public so that it can be tested without
  // starting every subsystem.
  void ResolveAddressIfMissing();

 private:

  AgentOptions options_;
  StopSignals* signals_ = nullptr;
  // The components the agent owns, in construction order. The host roots are read from the
  // environment when the agent is made.
  core::RealClock clock_;
  host::HostFs host_fs_;
  confine::CGroup cgroup_;
  collect::SchedulerCounters counters_;
  collect::HostCollectors collectors_;
  collect::Samplers samplers_;
  collect::Scheduler scheduler_;
  // The delayed second address resolution; runs only when the first one ran.
  std::jthread reresolve_;
  // Long-running tasks owned by the agent itself (the pool sweepers).
  std::vector<std::jthread> tasks_;
};

}  // namespace agent
