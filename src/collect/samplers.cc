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
      .disk = [c](core::SteadyTime due) { (void)c->UpdateDiskStats(due); },
      .net = [c](core::SteadyTime due) { (void)c->UpdateIfStats(due); },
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
  static const Periodic kNet{{},
                             [](const core::GlobalConfig& c) { return c.interval.net; },
                             [](core::GlobalConfig& c, int64_t v) { c.interval.net = v; },
                             60,
                             1};
  // The agent sampler's fallback (10) differs from the agent group's (60) on purpose.
  static const Periodic kAgent{{},
                               [](const core::GlobalConfig& c) { return c.interval.agent; },
                               [](core::GlobalConfig& c, int64_t v) { c.interval.agent = v; },
                               10,
                               1};
  static const Periodic kProc{{},
                              [](const core::GlobalConfig& c) { return c.transfer.interval; },
                              [](core::GlobalConfig& c, int64_t v) { c.transfer.interval = v; },
                              60,
                              2};
  tasks_.Start("samplers", [this](std::stop_token stop) {
    // Copies with the steps, owned by the task: the loop's jobs point into them.
    Periodic net = kNet;
    net.step = steps_.net;
    TickLoop loop(clock_);
    const core::SteadyTime start = clock_.SteadyNow();
    // CPU readings, then disk counters; neither when both are read around their groups' ticks.
    if (steps_.cpu || steps_.disk) {
      loop.Add(start, [this](std::stop_token, core::SteadyTime due) {
        if (steps_.cpu) steps_.cpu();
        if (steps_.disk) steps_.disk(due);
        return std::optional(core::NextOnGrid(due, std::chrono::seconds(1), clock_.SteadyNow()));
      });
    }
    std::vector<const Periodic*> periodic = {&net};
    // Without their steps the process samplers still keep their intervals' fallbacks here.
    if (!steps_.agent) periodic.push_back(&kAgent);
    if (!steps_.proc) periodic.push_back(&kProc);
    for (const Periodic* task : periodic) {
      loop.Add(start, [this, task](std::stop_token, core::SteadyTime due) {
        return std::optional(RunPeriodic(*task, due));
      });
    }
    using Measured = std::pair<const Periodic*, const TwoReadingStep*>;
    for (const Measured& m : {Measured(&kAgent, &steps_.agent), Measured(&kProc, &steps_.proc)}) {
      const Periodic* const task = m.first;
      const TwoReadingStep* const step = m.second;
      if (!*step) continue;
      // The first reading, then the second when due; the period counts from the second.
      loop.Add(start, [this, task, step, pending = std::optional<SecondReading>()](
                          std::stop_token stop, core::SteadyTime) mutable {
        if (pending) {
          pending->take();
          pending.reset();
        } else if ((pending = (*step)(stop))) {
          return std::optional(pending->due);
        }
        return std::optional(clock_.SteadyNow() + std::chrono::seconds(IntervalSeconds(*task)));
      });
    }
    loop.Run(stop);
  });
}

int64_t Samplers::IntervalSeconds(const Periodic& task) {
  int64_t interval = task.get(*config_());
  if (interval <= 0) {
    update_config_([&task](core::GlobalConfig& c) {
      // Checked again on the copy being edited, because another task may have set a valid interval
      // since the read above; that value must not be overwritten.
      if (task.get(c) <= 0) task.set(c, task.fallback);
    });
    interval = task.fallback;
  }
  // At least one second: transfer.interval 1 halves to 0, which would spin.
  return std::max<int64_t>(1, interval / task.divisor);
}

core::SteadyTime Samplers::RunPeriodic(const Periodic& task, core::SteadyTime due) {
  if (task.step) task.step(due);
  return core::NextOnGrid(due, std::chrono::seconds(IntervalSeconds(task)), clock_.SteadyNow());
}

}  // namespace collect
