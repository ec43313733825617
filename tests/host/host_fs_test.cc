/*
 * Checks how HostFs turns its roots and a relative name into the path that a reader opens. The
 * object is built in three ways here: from explicit Roots, from one fixture directory with
 * UnderRoot, and from environment-style lookups with FromLookup. Expected strings are compared
 * whole, so a doubled or left-over slash fails a case. Only the last test asks the running kernel
 * for anything.
 */
#include "host/host_fs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/host_fixture.h"

namespace host {
namespace {

TEST(HostFs, JoinsRootsAndRelativePaths) {
  // Trailing slashes are dropped from a root before joining, so "/" acts as an empty prefix and
  // "stat" gives "/stat", not "//stat". The var root is not named here and keeps its default,
  // which the /var/log/messages check relies on.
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

TEST(HostFs, MountPointsUnderTheHostRoot) {
  const HostFs real(HostFs::Roots{});
  EXPECT_EQ(real.Root("/"), "/");
  EXPECT_EQ(real.Root("/var"), "/var");
  const HostFs in_container(HostFs::Roots{.root = "/host/"});
  EXPECT_EQ(in_container.Root("/"), "/host");
  EXPECT_EQ(in_container.Root("/var/lib"), "/host/var/lib");
  // UnderRoot moves the proc, sys, etc and var trees but not mount points: Root("/data") comes
  // back unchanged, while Mounts() does follow the moved proc tree.
  EXPECT_EQ(HostFs::UnderRoot("/fx/host").Root("/data"), "/data");
  EXPECT_EQ(HostFs::UnderRoot("/fx/host").Mounts(), "/fx/host/proc/mounts");
}

TEST(HostFs, RootsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string proc_stat, sys, etc, var, mounts, root_var;
  };
  // With FromLookup the mount table depends on the proc root. The default /proc gives
  // "/proc/mounts", while /host/proc gives "/host/proc/1/mounts", the table of process 1.
  // HOST_ROOT alone changes what Root() returns and leaves the other paths at their defaults.
  const Case cases[] = {
      {"nothing set",
       {},
       "/proc/stat",
       "/sys/block",
       "/etc/hosts",
       "/var/log",
       "/proc/mounts",
       "/var"},
      {"empty values count as unset",
       {{"HOST_PROC", ""}, {"HOST_SYS", ""}, {"HOST_ETC", ""}, {"HOST_VAR", ""}, {"HOST_ROOT", ""}},
       "/proc/stat",
       "/sys/block",
       "/etc/hosts",
       "/var/log",
       "/proc/mounts",
       "/var"},
      {"the default /proc, spelled with a slash, keeps the own mount table",
       {{"HOST_PROC", "/proc/"}},
       "/proc/stat",
       "/sys/block",
       "/etc/hosts",
       "/var/log",
       "/proc/mounts",
       "/var"},
      {"a container with the host under /host",
       {{"HOST_PROC", "/host/proc"},
        {"HOST_SYS", "/host/sys"},
        {"HOST_ETC", "/host/etc"},
        {"HOST_VAR", "/host/var"},
        {"HOST_ROOT", "/host"}},
       "/host/proc/stat",
       "/host/sys/block",
       "/host/etc/hosts",
       "/host/var/log",
       "/host/proc/1/mounts",
       "/host/var"},
      {"the host root alone",
       {{"HOST_ROOT", "/host"}},
       "/proc/stat",
       "/sys/block",
       "/etc/hosts",
       "/var/log",
       "/proc/mounts",
       "/host/var"},
  };
  for (const Case& c : cases) {
    const HostFs fs = HostFs::FromLookup(support::EnvFrom(c.env), "6.1.0");
    EXPECT_EQ(fs.Proc("stat"), c.proc_stat) << c.name;
    EXPECT_EQ(fs.Sys("block"), c.sys) << c.name;
    EXPECT_EQ(fs.Etc("hosts"), c.etc) << c.name;
    EXPECT_EQ(fs.Var("log"), c.var) << c.name;
    EXPECT_EQ(fs.Mounts(), c.mounts) << c.name;
    EXPECT_EQ(fs.Root("/var"), c.root_var) << c.name;
    EXPECT_EQ(fs.KernelRelease(), "6.1.0") << c.name;
  }
}

TEST(HostFs, UnameGivesTheRunningRelease) {
  auto release = UnameRelease();
  ASSERT_TRUE(release.has_value()) << release.error();
  EXPECT_FALSE(release->empty());
}

}  // namespace
}  // namespace host
