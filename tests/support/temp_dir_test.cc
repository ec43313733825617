#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace support {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, WritesUnderItselfAndIsGoneWithTheObject) {
  std::string root;
  {
    const TempDir dir("tempdir-test");
    root = dir.str();
    ASSERT_FALSE(root.empty());
    const std::string file = dir.Write("a/b/c.txt", "text");
    EXPECT_EQ(file, (dir / "a/b/c.txt").string());
    std::ifstream in(file);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "text");
    dir.Mkdir("d/e");
    EXPECT_TRUE(fs::is_directory(dir.path() / "d/e"));
    dir.Remove("a");
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
  }
  EXPECT_FALSE(fs::exists(root));
}

// The child of a threadsafe death test runs this test again from the start and exits inside
// the statement, where no destructor runs; its directory must not outlive it. The child learns
// where to report the path from the parent's environment.
TEST(TempDirDeathTest, ChildOfAThreadsafeDeathTestRemovesItsDirectoryAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TempDir report("tempdir-report");
  setenv("TELVAR3_TEMPDIR_REPORT", report.str().c_str(), /*overwrite=*/0);
  EXPECT_EXIT(
      {
        const TempDir child("tempdir-child");
        std::ofstream(fs::path(std::getenv("TELVAR3_TEMPDIR_REPORT")) / "child") << child.str();
        std::exit(3);
      },
      testing::ExitedWithCode(3), "");
  unsetenv("TELVAR3_TEMPDIR_REPORT");
  std::ifstream in(report / "child");
  std::string child;
  std::getline(in, child);
  ASSERT_FALSE(child.empty());
  EXPECT_FALSE(fs::exists(child)) << child;
}

}  // namespace
}  // namespace support
