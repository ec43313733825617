/*
 * Sends a batch up to three times over one route, with random, stoppable pauses in between, and
 * reports each failure to the caller.
 */
#include "upload/send_retry.h"

namespace upload {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool PauseOrStop(core::Clock& clock, std::stop_token stop, milliseconds d) {
  // Checked before the zero case, so a stop request wins even when RandInt yields no pause.
  if (stop.stop_requested()) return false;
  if (d <= milliseconds(0)) return true;
  return clock.SleepFor(stop, d);
}

bool SendWithRetries(Sender& sender, Route route, SampleSpan batch, core::Clock& clock,
                     TransferStats& stats, std::stop_token stop, const SendFailed& failed) {
  const bool gray = route == Route::kGray;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      (gray ? stats.transfer_gray_retry_num : stats.transfer_retry_num).fetch_add(1);
      if (!PauseOrStop(clock, stop, seconds(clock.RandInt(attempt == 1 ? 5 : 30)))) return false;
    }
    auto sent = gray ? sender.UpdateGray(batch) : sender.Update(batch, attempt);
    if (sent) return true;
    // Runs after the last failure too, before false is returned.
    failed(attempt);
  }
  return false;
}

}  // namespace upload
