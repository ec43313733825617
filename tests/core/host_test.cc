#include "core/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace core {
namespace {

TEST(Host, RootsComeFromEnvironment) {
  unsetenv("HOST_ETC");
  EXPECT_EQ(HostEtc("ssh/sshd_config"), "/etc/ssh/sshd_config");
  setenv("HOST_ETC", "/tmp/fx/etc/", 1);
  EXPECT_EQ(HostEtc("/ssh/sshd_config"), "/tmp/fx/etc/ssh/sshd_config");
  unsetenv("HOST_ETC");
  setenv("HOST_PROC", "/", 1);
  EXPECT_EQ(HostProc("stat"), "/stat");
  unsetenv("HOST_PROC");
  EXPECT_EQ(HostProc(""), "/proc");
}

TEST(Host, SleepForWakesOnStop) {
  std::stop_source src;
  std::jthread stopper([&] { src.request_stop(); });
  EXPECT_FALSE(SleepFor(src.get_token(), std::chrono::hours(1)));
  EXPECT_TRUE(SleepFor(std::stop_token{}, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace core
