#include "collect/samplers.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "collect/host_collectors.h"
#include "collect/tick_loop.h"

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
  // Pointers into the task's own copies: the loop and its jobs live as long as the task.
  tasks_.Start("samplers", [this](std::stop_token stop) {
    const Periodic net{steps_.net, [](const core::GlobalConfig& c) { return c.interval.net; },
                       [](core::GlobalConfig& c, int64_t v) { c.interval.net = v; }, 60, 1};
    // The agent's own process: UpdateProcessStat joins here. Its fallback (10)
    // differs from the agent group's (60) on purpose.
    const Periodic agent{{},
                         [](const core::GlobalConfig& c) { return c.interval.agent; },
                         [](core::GlobalConfig& c, int64_t v) { c.interval.agent = v; },
                         10,
                         1};
    // Watched processes: UpdateCommonProcessStat joins here.
    const Periodic proc{{},
                        [](const core::GlobalConfig& c) { return c.transfer.interval; },
                        [](core::GlobalConfig& c, int64_t v) { c.transfer.interval = v; },
                        60,
                        2};
    // The kernel-log follower, CollectKernelLog(log.logdir), joins as a task of its own: it
    // waits on the log.
    TickLoop loop(clock_);
    const core::SteadyTime start = clock_.SteadyNow();
    // CPU readings, then disk counters.
    loop.Add(start, [this](std::stop_token, core::SteadyTime due) {
      if (steps_.cpu) steps_.cpu();
      if (steps_.disk) steps_.disk();
      return std::optional(TickLoop::NextOnGrid(due, std::chrono::seconds(1), clock_.SteadyNow()));
    });
    for (const Periodic* task : {&net, &agent, &proc}) {
      loop.Add(start, [this, task](std::stop_token, core::SteadyTime due) {
        return std::optional(RunPeriodic(*task, due));
      });
    }
    loop.Run(stop);
  });
}

core::SteadyTime Samplers::RunPeriodic(const Periodic& task, core::SteadyTime due) {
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
  return TickLoop::NextOnGrid(due, std::chrono::seconds(secs), clock_.SteadyNow());
}

}  // namespace collect
