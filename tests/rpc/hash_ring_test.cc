#include "rpc/hash_ring.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace rpc {
namespace {

TEST(RingHashTest, IsZlibCrc32) {
  // Standard CRC-32 check value.
  EXPECT_EQ(RingHash("123456789"), 0xCBF43926u);
  EXPECT_EQ(RingHash(""), 0u);
}

struct RingCase {
  std::vector<std::string> members;
  std::string ip;
  std::string want;
};

TEST(HashRingTest, AssignsHeartbeatServers) {
  const std::vector<std::string> three = {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80"};
  const std::vector<std::string> two = {"10.0.0.1:80", "10.0.0.2:80"};
  const RingCase cases[] = {
      {three, "192.168.0.1", "10.0.0.3:80"},
      {three, "192.168.0.2", "10.0.0.2:80"},
      // Removing 10.0.0.3:80 moves only the agent that was on it.
      {two, "192.168.0.1", "10.0.0.1:80"},
      {two, "192.168.0.2", "10.0.0.2:80"},
      {{"10.0.0.9:80"}, "192.168.0.1", "10.0.0.9:80"},
  };
  for (const auto& c : cases) {
    auto got = PickRingMember(c.ip, c.members);
    ASSERT_TRUE(got.has_value()) << c.ip;
    EXPECT_EQ(*got, c.want) << c.ip << " over " << c.members.size() << " members";
  }
}

TEST(HashRingTest, ChoiceDoesNotDependOnAddOrder) {
  const std::set<std::string> sorted = {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80"};
  const std::vector<std::string> reversed(sorted.rbegin(), sorted.rend());
  for (const char* ip : {"192.168.0.1", "192.168.0.2", "172.16.5.4", "10.1.1.1"}) {
    EXPECT_EQ(PickRingMember(ip, sorted), PickRingMember(ip, reversed)) << ip;
  }
}

TEST(HashRingTest, EmptyRingIsAnError) {
  auto got = PickRingMember("192.168.0.1", std::vector<std::string>{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "empty circle");
}

TEST(HashRingTest, WrapsToSmallestPositionAndTakesStrictlyGreater) {
  // Find a key hashing above every point of the member; it must wrap to the
  // member's point with the smallest position, which is the only member here.
  // With two members, a key equal to a point's position must go to the next point.
  HashRing ring;
  ring.Add("a");
  ring.Add("b");
  // The key "0a" is point 0 of member "a": its hash equals that point's
  // position, so the lookup must skip it (strictly greater).
  const uint32_t pos_a0 = RingHash("0a");
  uint32_t next = 0;
  bool found = false;
  uint32_t smallest = UINT32_MAX;
  std::string next_member, smallest_member;
  for (const char* m : {"a", "b"}) {
    for (int i = 0; i < kRingReplicas; ++i) {
      const uint32_t p = RingHash(std::to_string(i) + m);
      if (p < smallest) smallest = p, smallest_member = m;
      if (p > pos_a0 && (!found || p < next)) next = p, next_member = m, found = true;
    }
  }
  if (!found) next_member = smallest_member;
  EXPECT_EQ(ring.Get("0a").value(), next_member);
}

}  // namespace
}  // namespace rpc
