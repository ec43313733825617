/*
 * Places each member at several positions on a 32-bit ring and finds the member that owns a key.
 * Add keeps points_ sorted, which the binary search in Get relies on, and both hash through
 * RingHash so that members and keys share one range.
 */
#include "rpc/hash_ring.h"

#include <zlib.h>

#include <algorithm>

namespace rpc {

uint32_t RingHash(std::string_view key) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes a uInt length; keys here are short, but stay correct for any.
  const auto* p = reinterpret_cast<const Bytef*>(key.data());
  size_t left = key.size();
  while (left > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    // Passing crc back in continues the same checksum, so splitting a long key does not change its
    // hash.
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

void HashRing::Add(std::string_view member) {
  const auto index = static_cast<uint32_t>(members_.size());
  members_.emplace_back(member);
  std::string key;
  for (int i = 0; i < kRingReplicas; ++i) {
    key = std::to_string(i);
    key += member;
    const uint32_t pos = RingHash(key);
    auto it = std::lower_bound(points_.begin(), points_.end(), pos,
                               [](const Point& p, uint32_t v) { return p.position < v; });
    if (it != points_.end() && it->position == pos) {
      it->member = index;  // the later member takes a shared position
    } else {
      points_.insert(it, Point{pos, index});
    }
  }
}

std::expected<std::string, std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) return std::unexpected(std::string("empty circle"));
  const uint32_t h = RingHash(key);
  auto it = std::upper_bound(points_.begin(), points_.end(), h,
                             [](uint32_t v, const Point& p) { return v < p.position; });
  // With points at 10 and 50, a hash of 10 selects 50, while 50 or 60 wraps to 10.
  if (it == points_.end()) it = points_.begin();
  return members_[it->member];
}

}  // namespace rpc
