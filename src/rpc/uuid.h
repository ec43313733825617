// Version-4 (random) UUIDs, the session ids of every service call.
#pragma once

#include <cstdint>
#include <string>

namespace rpc {

inline constexpr size_t kUuidLength = 36;

// Canonical lower-case text (8-4-4-4-12) of the 128 bits hi:lo with the
// version (4) and variant (10xx) bits forced. Exposed so the layout can be
// checked with fixed inputs.
void FormatUuidV4(uint64_t hi, uint64_t lo, char out[kUuidLength]);

// A new random UUID. Each thread draws from its own generator, seeded once
// from the operating system, so no lock is taken.
std::string NewUuid();

}  // namespace rpc
