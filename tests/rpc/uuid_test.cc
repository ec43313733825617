/*
 * Checks the layout of version 4 UUIDs with fixed bits, then the form and uniqueness of generated
 * ones, within one thread and across several.
 */
#include "rpc/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rpc {
namespace {

TEST(UuidTest, FormatSetsVersionAndVariantBits) {
  // Holds exactly the UUID's characters with no room for a terminating null, so the strings below
  // are built with an explicit length.
  char out[kUuidLength];
  FormatUuidV4(0, 0, out);
  EXPECT_EQ(std::string(out, kUuidLength), "00000000-0000-4000-8000-000000000000");
  FormatUuidV4(~uint64_t{0}, ~uint64_t{0}, out);
  EXPECT_EQ(std::string(out, kUuidLength), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // The version digit replaces the c of cdef, giving 4def. The variant sets the top two bits of
  // fedc to 10, so f (1111) becomes b (1011), giving bedc.
  FormatUuidV4(0x0123456789abcdefULL, 0xfedcba9876543210ULL, out);
  EXPECT_EQ(std::string(out, kUuidLength), "01234567-89ab-4def-bedc-ba9876543210");
}

TEST(UuidTest, NewUuidIsCanonicalLowerCaseV4AndUnique) {
  const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = NewUuid();
    ASSERT_EQ(id.size(), kUuidLength);
    ASSERT_TRUE(std::regex_match(id, re)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(UuidTest, ThreadsDrawDifferentIds) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    // The inner scope joins the threads before ids is read. Each thread appends only to its own
    // vector, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        for (int i = 0; i < kEach; ++i) ids[t].push_back(NewUuid());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // Any id repeated within a thread or between threads would leave the set short of 4 * 2000 =
  // 8000.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace rpc
