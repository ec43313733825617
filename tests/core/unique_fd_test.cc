#include "core/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace core {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each way a descriptor leaves its owner closes it exactly once, and only release hands it on.
TEST(UniqueFdTest, ResetCloseMoveAndRelease) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    a.reset();
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.Close(), 0);
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_EQ(b.Close(), 0);  // nothing held: nothing closed
  }
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    a.reset(fds[1]);  // closes the first, holds the second
    EXPECT_FALSE(IsOpen(fds[0]));
    UniqueFd moved(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(moved.get(), fds[1]);
    const int kept = moved.release();
    EXPECT_EQ(kept, fds[1]);
  }
  EXPECT_TRUE(IsOpen(fds[1]));
  EXPECT_EQ(::close(fds[1]), 0);
}

}  // namespace
}  // namespace core
