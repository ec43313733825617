/*
 * Runs jobs in passes: it sleeps until the earliest due time, collects pointers to the jobs due by
 * then and runs them in order, checking for stop before each.
 */
#include "collect/tick_loop.h"

#include <algorithm>

namespace collect {

void TickLoop::Run(std::stop_token stop, const std::function<bool(std::stop_token)>& after) {
  std::vector<Entry*> due;
  while (!jobs_.empty()) {
    const auto earliest = std::ranges::min_element(jobs_, {}, &Entry::due);
    if (!clock_.SleepUntil(stop, earliest->due)) return;
    const core::SteadyTime now = clock_.SteadyNow();
    due.clear();
    for (Entry& e : jobs_) {
      if (e.due <= now) due.push_back(&e);
    }
    std::ranges::sort(due, [](const Entry* a, const Entry* b) {
      return a->due != b->due ? a->due < b->due : a->seq < b->seq;
    });
    bool ended = false;
    for (Entry* e : due) {
      if (stop.stop_requested()) return;
      std::optional<core::SteadyTime> next = e->job(stop, e->due);
      if (next) {
        e->due = *next;
      } else {
        // The entry is emptied here and erased after the pass, since erasing now would shift
        // entries that pointers in due still refer to.
        e->job = nullptr;
        ended = true;
      }
    }
    if (ended) std::erase_if(jobs_, [](const Entry& e) { return !e.job; });
    if (after && !after(stop)) return;
  }
}

}  // namespace collect
