// Waiting for something another thread or process does, without a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace support {

// Asks pred every step until it holds or timeout has passed; true when it held. pred is asked
// once more at the end, so a slow last step does not count as a failure.
template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(15),
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace support
