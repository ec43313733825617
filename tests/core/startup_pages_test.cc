#include "core/startup_pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace core {
namespace {

struct Mapping {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  std::string perms;
  std::string path;
};

std::vector<Mapping> OwnMappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, offset, dev, inode;
    Mapping m;
    in >> range >> m.perms >> offset >> dev >> inode >> m.path;
    const size_t dash = range.find('-');
    m.begin = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    out.push_back(m);
  }
  return out;
}

TEST(StartupPagesTest, OnlyTheProgramsReadOnlySegmentsAreReleasedAndItsCodeStillRuns) {
  const auto ranges = StartupPageRanges();
  ASSERT_FALSE(ranges.empty());
  const auto maps = OwnMappings();
  const auto own_code = reinterpret_cast<uintptr_t>(&StartupPageRanges);
  std::string program;
  for (const auto& m : maps) {
    if (own_code >= m.begin && own_code < m.end) program = m.path;
  }
  ASSERT_FALSE(program.empty());
  bool code_listed = false;
  for (const auto& [begin, end] : ranges) {
    if (own_code >= begin && own_code < end) code_listed = true;
    // Every page of the range lies in a mapping of the program that cannot be written: no data,
    // no heap, no stack, no library.
    for (const auto& m : maps) {
      if (m.end <= begin || m.begin >= end) continue;
      EXPECT_EQ(m.path, program) << std::hex << begin;
      EXPECT_EQ(m.perms.find('w'), std::string::npos) << m.perms << " " << std::hex << m.begin;
    }
  }
  EXPECT_TRUE(code_listed);

  EXPECT_GT(ReleaseStartupPages(), 0u);
  // The released code comes back on its next touch.
  EXPECT_FALSE(StartupPageRanges().empty());
}

}  // namespace
}  // namespace core
