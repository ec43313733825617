// telvar3-agent: parse the command line, compose the agent, start it, wait for a stop signal.
#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/agent.h"
#include "agent/once.h"
#include "core/cmdline.h"
#include "core/startup_pages.h"

int main(int argc, char** argv) {
  // The distribution's absl is built with its lock-order checking on, which takes a stack
  // trace and updates a lock graph on many locks of gRPC's mutexes, on every call.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Every thread would otherwise get a malloc arena of its own (up to eight per core), each
  // keeping its own partly used pages; the agent allocates little, and one arena is enough.
  mallopt(M_ARENA_MAX, 1);
  // The soft limit is often 1024 of a much larger hard one; collection, shipping, the spool,
  // the plugins and the API's connections share the descriptors.
  if (rlimit nofile{};
      ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    const rlim_t soft = nofile.rlim_cur;
    nofile.rlim_cur = nofile.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
      std::fprintf(stderr, "[main] raise the open-file limit from %llu failed: %s\n",
                   static_cast<unsigned long long>(soft), std::strerror(errno));
    }
  }
  const core::CommandLine cmd = core::ParseCommandLineOrExit(argc, argv);
  if (cmd.version) agent::PrintVersion();
  if (cmd.upload) agent::RunOneShotUpload(cmd);
  if (cmd.test_config) agent::RunCheckConfig(cmd);
  if (cmd.once) agent::RunOnce(cmd);

  agent::Agent telvar3(agent::AgentOptions{.config_path = cmd.config});
  telvar3.Start();
  // What only the start used, the configuration's parse and the RPC runtime's set-up, need not
  // stay resident for the weeks the agent runs.
  ::malloc_trim(0);
  core::ReleaseStartupPages();
  telvar3.WaitForStop();
}
