/*
 * Moves the back-off window by the counts since the last evaluation, which are cleared even when
 * the window stays as it is.
 */
#include "upload/back_off.h"

namespace upload {

int64_t NextSleepTime(int64_t current) {
  if (current < 30) return 30;
  if (current < 60) return 60;
  if (current < 120) return 120;
  return 300;
}

void BackOff::Evaluate(int64_t now) {
  // A closed window (0 and 0) passes the time test at once, one of 30 seconds from second 31.
  if (failed_.load() > 0 && length_.load() < now - start_.load()) {
    if (succeeded_.load() == 0) {
      start_.store(now);
      length_.store(NextSleepTime(length_.load()));
    } else {
      start_.store(0);
      length_.store(0);
    }
  }
  succeeded_.store(0);
  failed_.store(0);
}

void BackOff::Set(int64_t succeeded, int64_t failed, BackOffWindow window) {
  succeeded_.store(succeeded);
  failed_.store(failed);
  start_.store(window.start);
  length_.store(window.length);
}

}  // namespace upload
