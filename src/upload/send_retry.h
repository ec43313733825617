// The one send-with-retries of a batch, used by the batcher for new batches and by the spool
// for the chunks it reads back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>

#include "core/clock.h"
#include "upload/sender.h"
#include "upload/stats.h"

namespace upload {

// Where a batch goes: the transfer service (Update) or the gray one (UpdateGray).
enum class Route { kRegular = 0, kGray = 1 };
inline constexpr size_t kRouteCount = 2;
constexpr size_t RouteIndex(Route route) { return static_cast<size_t>(route); }

// Sleeps d on clock; false when stop was requested before or during the sleep. A d of zero or
// less returns at once.
[[nodiscard]] bool PauseOrStop(core::Clock& clock, std::stop_token stop,
                               std::chrono::milliseconds d);

// Told after each failed attempt (0, 1 or 2); the callers log it their own way.
using SendFailed = std::function<void(int attempt)>;

// Up to three sends of batch over route. Before the second and the third it counts a retry of
// the route in stats and pauses RandInt(5), then RandInt(30) seconds of clock. True when a send
// succeeded; false after three failures or when stop ends a pause (no further send is begun).
[[nodiscard]] bool SendWithRetries(Sender& sender, Route route, SampleSpan batch,
                                   core::Clock& clock, TransferStats& stats, std::stop_token stop,
                                   const SendFailed& failed);

}  // namespace upload
