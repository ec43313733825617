#include "agent/once.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <utility>

#include "collect/host_collectors.h"
#include "collect/scheduler.h"
#include "core/config_check.h"
#include "core/config_store.h"
#include "core/console.h"
#include "core/log.h"
#include "core/watch_lists.h"
#include "metrics/exposition.h"

namespace agent {
namespace {

void WriteAll(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string CheckConfig(const std::string& path, std::vector<std::string>* warnings) {
  auto cfg = core::ReadConfigFile(path, warnings);
  if (!cfg) core::ConsoleFatal(cfg.error());
  // The start opens the log right after the load and ends with this line when it cannot.
  if (auto ok = core::CheckLogDir(*cfg); !ok) core::ConsoleFatal("Init Logger fail: " + ok.error());
  return core::ConfigToJson(*cfg);
}

std::vector<sample::MetricValue> CollectOnce(const core::GlobalConfig& cfg,
                                             const OnceOptions& options) {
  if (!cfg.transfer.enabled) {
    core::WARN("[cron][Collect] transfer is disable");
    return {};
  }
  core::RealClock real_clock;
  core::Clock& clock = options.clock != nullptr ? *options.clock : real_clock;
  auto shared = std::make_shared<const core::GlobalConfig>(cfg);
  const collect::ConfigSource config = [shared] { return shared; };

  metrics::Registry registry;
  collect::HostCollectors collectors(options.host, registry, config, clock, options.statfs);
  // No heartbeat server is asked, so the watch lists stay empty.
  const core::WatchLists watch;
  collect::ProcessCpuTable cpu_table;
  collect::ProcessCollectors procs(options.host, registry, clock, watch, cpu_table, options.shell,
                                   options.cmd_out);
  collect::AgentProbes probes = options.probes;
  if (probes.guard == nullptr) probes.guard = &collectors.statfs_guard();
  collect::AgentCollectors agent(procs, cpu_table, config, std::move(probes));

  // The first readings of the rate collectors; failures are logged by the steps and leave
  // those collectors without samples, as in the agent's first seconds.
  const core::SteadyTime first = clock.SteadyNow();
  (void)collectors.UpdateCpuStat();
  (void)collectors.UpdateDiskStats();
  (void)collectors.UpdateIfStats();
  // Measures this process over a second, which mostly covers the pause. The watched-process
  // sampler is left out: with an empty watch list it measures nothing.
  agent.UpdateProcessStat(std::stop_token{});
  (void)clock.SleepUntil(std::stop_token{}, first + options.pause);
  (void)collectors.UpdateCpuStat();
  (void)collectors.UpdateDiskStats();
  (void)collectors.UpdateIfStats();

  // The kernel-log group stays empty: its rules come from the heartbeat server, and its
  // follower would keep a position record in the log directory.
  const std::vector<collect::FuncsAndInterval> groups = collect::BuildMappers(
      cfg, collectors, collect::MoreCollectors{.procs = &procs, .agent = &agent});
  collect::SchedulerCounters counters;
  std::vector<sample::MetricValue> out;
  collect::Scheduler scheduler(clock, counters, config,
                               [&out](std::vector<sample::MetricValue>& items, std::stop_token) {
                                 out.insert(out.end(), std::make_move_iterator(items.begin()),
                                            std::make_move_iterator(items.end()));
                                 return true;
                               });
  for (const collect::FuncsAndInterval& group : groups) {
    if (group.fs.empty() ||
        std::ranges::find(options.skip_groups, group.name) != options.skip_groups.end()) {
      continue;
    }
    (void)scheduler.Tick(std::stop_token{}, group);
  }
  return out;
}

std::string JsonLines(std::span<const sample::MetricValue> samples) {
  std::string out;
  for (const sample::MetricValue& mv : samples) {
    const size_t mark = out.size();
    if (!sample::AppendMetricValueJson(out, mv)) {
      out.resize(mark);
      core::ERRORF("[main][once] sample %s %s has no JSON form: value %v\n", mv.metric, mv.tags,
                   mv.value);
      continue;
    }
    out += '\n';
  }
  return out;
}

void RunCheckConfig(const core::CommandLine& cmd) {
  core::LogToStderr(core::Level::kWarn);
  std::vector<std::string> warnings;
  const std::string written = CheckConfig(cmd.config, &warnings);
  for (const std::string& w : warnings) core::Console("[WARN][config][CheckConfig]", w);
  WriteAll(written + "\n");
  std::exit(0);
}

void RunOnce(const core::CommandLine& cmd) {
  core::LogToStderr(core::Level::kWarn);
  core::ConfigStore config;
  if (auto loaded = config.Load(cmd.config, false); !loaded) core::ConsoleFatal(loaded.error());
  const auto cfg = config.Get();
  core::LogToStderr(core::ParseLevel(cfg->log.loglevel));
  OnceOptions options{.host = host::HostFs::FromEnvironment()};
  WriteAll(JsonLines(CollectOnce(*cfg, options)));
  std::exit(0);
}

}  // namespace agent
