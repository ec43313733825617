// The background samplers: the tasks that keep the histories the rate-based
// collectors read, each waiting through the agent's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "collect/collector.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/task_group.h"

namespace collect {

class HostCollectors;

// Stores fallbacks into the configuration: copy, edit, swap under the
// configuration's writer lock. The agent passes its configuration store.
using ConfigUpdate = std::function<void(const std::function<void(core::GlobalConfig&)>&)>;

// The second reading of a measurement over a window, and when it is due.
struct SecondReading {
  core::SteadyTime due;
  std::function<void()> take;
};
// Takes the first reading of a measurement; nothing when the measurement is already complete.
using TwoReadingStep = std::function<std::optional<SecondReading>(std::stop_token)>;

// What the samplers run; each step logs its own failures.
struct SamplerSteps {
  // The disk and interface steps get the due time of their pass as the monotonic stamp of
  // their reading: passes run on a whole-second grid, so every window is a whole number of
  // seconds, where the read times themselves may come a millisecond short of one.
  // Either may be left out when its group reads around its ticks (ReadsAroundTicks); without
  // both the one-second loop does not run.
  std::function<void()> cpu;                   // first step of the one-second loop
  std::function<void(core::SteadyTime)> disk;  // second step of the one-second loop
  std::function<void(core::SteadyTime)> net;   // the interface sampler, every interval.net s
  // Samplers that measure processes over a second: the loop takes their second reading when
  // it is due instead of sleeping, so that they never delay its other steps. Optional.
  TwoReadingStep agent;  // UpdateProcessStat's halves, every interval.agent s
  TwoReadingStep proc;   // UpdateCommonProcessStat's halves, every half transfer.interval
};

// The samplers share one task, "samplers" (see TickLoop), all starting at once
// and each keeping its own rhythm:
// - the one-second sampler: the CPU step, then the disk step, every second;
// - the interface sampler: the interface step, every interval.net seconds;
// - the process samplers, whose measurements span a second between their two
//   readings; each waits its period after its second reading:
//   - the agent-process sampler, every interval.agent seconds;
//   - the watched-process sampler, every half transfer.interval, at least one
//     second.
// Each periodic sampler stores its interval's fallback into the configuration
// when it is 0 or less (interval.net 60, interval.agent 10, transfer.interval
// 60) before each wait, whether or not it has a step.
// clock is not owned and must outlive the samplers. Destroying them stops and
// joins the task. Thread-safe.
class Samplers {
 public:
  // The steps of collectors: UpdateCpuStat, UpdateDiskStats and UpdateIfStats.
  // collectors must outlive the samplers that run them.
  static SamplerSteps StepsOf(HostCollectors& collectors);

  Samplers(SamplerSteps steps, core::Clock& clock, ConfigSource config, ConfigUpdate update_config);
  ~Samplers();
  Samplers(const Samplers&) = delete;
  Samplers& operator=(const Samplers&) = delete;

  // Starts the task. Once; nothing after Stop.
  void Start();
  // Stops and joins the task. Idempotent.
  void Stop();

 private:
  // A periodic sampler: its step (when it has one), then the interval's
  // fallback, then a wait of interval/divisor seconds read from the current
  // configuration.
  struct Periodic {
    std::function<void(core::SteadyTime)> step;
    int64_t (*get)(const core::GlobalConfig&);
    void (*set)(core::GlobalConfig&, int64_t);
    int64_t fallback;
    int64_t divisor;
  };

  // One pass of task that was due at due; returns when it is due next.
  core::SteadyTime RunPeriodic(const Periodic& task, core::SteadyTime due);
  // The task's interval in seconds (at least 1), after storing its fallback when the
  // configured value is 0 or less.
  int64_t IntervalSeconds(const Periodic& task);

  const SamplerSteps steps_;
  core::Clock& clock_;
  const ConfigSource config_;
  const ConfigUpdate update_config_;
  core::TaskGroup tasks_;  // last: stopped before the members the tasks use go
};

}  // namespace collect
