#include "agent/housekeeping.h"

#include <algorithm>
#include <utility>

namespace agent {

void Housekeeping::Add(std::chrono::nanoseconds first_after, std::chrono::nanoseconds period,
                       std::function<void()> job) {
  const auto step = std::max<core::SteadyTime::duration>(
      std::chrono::duration_cast<core::SteadyTime::duration>(period), std::chrono::milliseconds(1));
  loop_.Add(
      clock_.SteadyNow() + std::chrono::duration_cast<core::SteadyTime::duration>(first_after),
      [this, step, job = std::move(job)](std::stop_token, core::SteadyTime due) {
        job();
        return collect::TickLoop::NextOnGrid(due, step, clock_.SteadyNow());
      });
}

void Housekeeping::Start() {
  tasks_.Start("housekeeping", [this](std::stop_token stop) { loop_.Run(stop); });
}

}  // namespace agent
