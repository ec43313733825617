/*
 * Checks how HostFs joins its proc, sys, etc and var roots with relative paths, and that
 * UnameRelease returns a non-empty release.
 */
#include "host/host_fs.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(HostFs, JoinsRootsAndRelativePaths) {
  // Surplus slashes on either side collapse to one, and the root "/" gives "/stat", not "//stat".
  // No var root is set here, so the "/var" below is the default.
  const HostFs fs(HostFs::Roots{.proc = "/", .sys = "/sys/", .etc = "/tmp/fx/etc//"}, "5.10.0");
  EXPECT_EQ(fs.Etc("ssh/sshd_config"), "/tmp/fx/etc/ssh/sshd_config");
  EXPECT_EQ(fs.Etc("/ssh/sshd_config"), "/tmp/fx/etc/ssh/sshd_config");
  EXPECT_EQ(fs.Proc("stat"), "/stat");
  EXPECT_EQ(fs.Sys(""), "/sys");
  EXPECT_EQ(fs.Var("log/messages"), "/var/log/messages");
  EXPECT_EQ(fs.KernelRelease(), "5.10.0");
}

TEST(HostFs, FixtureTreeUnderOneRoot) {
  const HostFs fs = HostFs::UnderRoot("/fx/host");
  EXPECT_EQ(fs.Proc("meminfo"), "/fx/host/proc/meminfo");
  EXPECT_EQ(fs.Sys("class/net"), "/fx/host/sys/class/net");
  EXPECT_EQ(fs.Etc("security/limits.conf"), "/fx/host/etc/security/limits.conf");
  EXPECT_EQ(fs.Var("log/messages"), "/fx/host/var/log/messages");
}

TEST(HostFs, UnameGivesTheRunningRelease) {
  auto release = UnameRelease();
  // The release differs between machines, so only its presence is checked.
  ASSERT_TRUE(release.has_value()) << release.error();
  EXPECT_FALSE(release->empty());
}

}  // namespace
}  // namespace host
