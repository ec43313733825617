#pragma once

namespace core {

// Reported by -v and to the heartbeat server.
inline constexpr char kVersion[] = "2.4.8";

}  // namespace core
