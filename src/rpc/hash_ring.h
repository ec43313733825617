// The consistent-hash ring that assigns each agent one heartbeat server. Pure:
// the caller hands in the members and the key, so the choice can be checked
// without a name service.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace rpc {

// Points per member on the ring.
inline constexpr int kRingReplicas = 20;

// CRC-32 (IEEE 802.3, as zlib computes it) of the bytes of key.
uint32_t RingHash(std::string_view key);

// Point i of a member sits at RingHash(decimal(i) + member). When points of
// two members share a position, the member added later owns it.
class HashRing {
 public:
  void Add(std::string_view member);
  // The member owning the first point strictly after RingHash(key), wrapping
  // to the smallest position; the error "empty circle" when nothing was added.
  [[nodiscard]] std::expected<std::string, std::string> Get(std::string_view key) const;
  bool empty() const { return points_.empty(); }

 private:
  struct Point {
    uint32_t position;
    uint32_t member;  // index into members_
  };
  std::vector<std::string> members_;
  std::vector<Point> points_;  // ascending by position, one per position
};

// Builds the ring over members (added in the range's order) and looks up key.
template <typename Range>
[[nodiscard]] std::expected<std::string, std::string> PickRingMember(std::string_view key,
                                                                     const Range& members) {
  HashRing ring;
  for (const auto& m : members) ring.Add(m);
  return ring.Get(key);
}

}  // namespace rpc
