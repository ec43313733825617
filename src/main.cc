// telvar3-agent: parse the command line, compose the agent, start it, wait for a stop signal.
#include "core/agent.h"
#include "core/cmdline.h"

int main(int argc, char** argv) {
  const core::CommandLine cmd = core::ParseCommandLineOrExit(argc, argv);
  if (cmd.version) core::PrintVersion();
  if (cmd.upload) core::RunOneShotUpload(cmd);

  core::Agent agent(core::AgentOptions{.config_path = cmd.config});
  agent.Start();
  agent.WaitForStop();
}
