#include "collect/samplers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "collect/host_collectors.h"

namespace collect {

SamplerSteps Samplers::StepsOf(HostCollectors& collectors) {
  HostCollectors* const c = &collectors;
  // The steps log their own failures.
  return SamplerSteps{
      .cpu = [c] { (void)c->UpdateCpuStat(); },
      .disk = [c] { (void)c->UpdateDiskStats(); },
      .net = [c] { (void)c->UpdateIfStats(); },
  };
}

Samplers::Samplers(SamplerSteps steps, core::Clock& clock, ConfigSource config,
                   ConfigUpdate update_config)
    : steps_(std::move(steps)),
      clock_(clock),
      config_(std::move(config)),
      update_config_(std::move(update_config)) {}

Samplers::~Samplers() { Stop(); }

void Samplers::Stop() { tasks_.Stop(); }

void Samplers::Start() {
  // Interface counters.
  tasks_.Start("smp-net", [this](std::stop_token stop) {
    RunPeriodic(stop,
                Periodic{steps_.net, [](const core::GlobalConfig& c) { return c.interval.net; },
                         [](core::GlobalConfig& c, int64_t v) { c.interval.net = v; }, 60, 1});
  });
  // The agent's own process: UpdateProcessStat joins here. Its fallback (10)
  // differs from the agent group's (60) on purpose.
  tasks_.Start("smp-agent", [this](std::stop_token stop) {
    RunPeriodic(stop, Periodic{{},
                               [](const core::GlobalConfig& c) { return c.interval.agent; },
                               [](core::GlobalConfig& c, int64_t v) { c.interval.agent = v; },
                               10,
                               1});
  });
  // Watched processes: UpdateCommonProcessStat joins here.
  tasks_.Start("smp-proc", [this](std::stop_token stop) {
    RunPeriodic(stop, Periodic{{},
                               [](const core::GlobalConfig& c) { return c.transfer.interval; },
                               [](core::GlobalConfig& c, int64_t v) { c.transfer.interval = v; },
                               60,
                               2});
  });
  // The kernel-log follower, CollectKernelLog(log.logdir), joins here as its own task.
  tasks_.Start("smp-1s", [this](std::stop_token stop) { RunOneSecondLoop(stop); });
}

void Samplers::RunPeriodic(std::stop_token stop, const Periodic& task) {
  for (;;) {
    if (task.step) task.step();
    int64_t interval = task.get(*config_());
    if (interval <= 0) {
      update_config_([&task](core::GlobalConfig& c) {
        if (task.get(c) <= 0) task.set(c, task.fallback);
      });
      interval = task.fallback;
    }
    // At least one second: transfer.interval 1 halves to 0, which would spin.
    const int64_t secs = std::max<int64_t>(1, interval / task.divisor);
    if (!clock_.SleepFor(stop, std::chrono::seconds(secs))) return;
  }
}

void Samplers::RunOneSecondLoop(std::stop_token stop) {
  // CPU readings, then disk counters.
  while (!stop.stop_requested()) {
    if (steps_.cpu) steps_.cpu();
    if (steps_.disk) steps_.disk();
    if (!clock_.SleepFor(stop, std::chrono::seconds(1))) break;
  }
}

}  // namespace collect
