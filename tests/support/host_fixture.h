// Host seams for tests: a HostFs over the fixture host tree, and one over a
// temporary tree that a test writes itself. Tests never set HOST_PROC,
// HOST_SYS, HOST_ETC or HOST_VAR: they hand these to the code under test.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config.h"
#include "host/host_fs.h"
#include "host/statfs_guard.h"
#include "support/temp_dir.h"

namespace support {

// A release whose /proc/diskstats lines have 20 fields (kernels from 5.5 on),
// as the fixture host's have.
inline constexpr std::string_view kFixtureRelease = "5.10.0-28-amd64";

// TELVAR3_SOURCE_DIR/tests/fixtures/rel. TELVAR3_SOURCE_DIR is defined for
// test programs only.
inline std::string FixturePath(std::string_view rel) {
  return std::string(TELVAR3_SOURCE_DIR) + "/tests/fixtures/" + std::string(rel);
}

// tests/fixtures/host (proc, sys and etc) with the given kernel release.
inline host::HostFs FixtureHost(std::string release = std::string(kFixtureRelease)) {
  return host::HostFs::UnderRoot(FixturePath("host"), std::move(release));
}

// Filters as a production host would set them, chosen so that on the fixture
// host every kind of filter keeps something out:
// - mounts: /dev/sda1 (seen on /boot, then on /), /dev/shm (tmpfs, no inodes),
//   /dev/sdb1 on /data (read-only) and /home pass; /dev/sr0 falls to the
//   device blacklist, /run to the mount-point blacklist, sysfs, proc, udev,
//   devpts and cgroup2 to the whitelists;
// - interfaces: eth0, eth1 and vent3f2a9c1 pass the prefixes, veth0 does not,
//   lo carried no packet;
// - disks: sda and sdb pass; partitions and loop devices miss the whitelist,
//   dm-0 meets the blacklist.
inline core::CollectorConfig FixtureCollectorConfig() {
  core::CollectorConfig c;
  c.ifaceprefix = {"eth", "vent"};
  c.disk_device_whitelist = {"^(sd|vd|xvd|hd)[a-z]+$", "^nvme[0-9]+n[0-9]+$", "^dm-[0-9]+$"};
  c.disk_device_blacklist = {"^dm-"};
  c.fs_type_whitelist = {"^(ext[234]|xfs|btrfs)$", "^tmpfs$"};
  c.fs_type_blacklist = {"^(devtmpfs|overlay|squashfs)$"};
  c.fs_device_whitelist = {"^/dev/"};
  c.fs_device_blacklist = {"^/dev/(loop|sr)"};
  c.fs_mountpoint_blacklist = {"^/(proc|sys|run)(/|$)", "^/var/lib/docker/"};
  return c;
}

// statfs of the fixture host's mounts, per mount point; any other mount point
// fails as a real statfs on a missing directory would, so a filter that lets
// too much through shows up as missing lines and a logged failure.
inline host::StatfsFn FixtureStatfs() {
  static const std::map<std::string, host::FsStat> answers = {
      // 100 GB ext4 with the usual 5 % reserve.
      {"/",
       {.frsize = 4096,
        .blocks = 25'600'000,
        .bfree = 15'000'000,
        .bavail = 13'720'000,
        .files = 6'553'600,
        .ffree = 6'100'000}},
      // tmpfs mounted with nr_inodes=0: no inode figures.
      {"/dev/shm", {.frsize = 4096, .blocks = 2'038'774, .bfree = 2'030'000, .bavail = 2'030'000}},
      // 1 TiB xfs, no reserve.
      {"/data",
       {.frsize = 4096,
        .blocks = 262'144'000,
        .bfree = 62'144'000,
        .bavail = 62'144'000,
        .files = 524'288'000,
        .ffree = 524'000'000}},
      {"/home",
       {.frsize = 4096,
        .blocks = 51'200'000,
        .bfree = 51'100'000,
        .bavail = 48'540'000,
        .files = 3'276'800,
        .ffree = 3'276'000}},
  };
  return [](const std::string& mount_point) -> std::expected<host::FsStat, std::string> {
    auto it = answers.find(mount_point);
    if (it == answers.end()) {
      return std::unexpected("statfs " + mount_point + ": No such file or directory");
    }
    return it->second;
  };
}

// An environment lookup over a map, for HostFs::FromLookup: tests never set the variables.
// The map must outlive the lookup.
inline host::HostFs::EnvLookup EnvFrom(const std::map<std::string, std::string>& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A host tree of the test's own in a fresh temporary directory (proc, sys,
// etc and var under it, each made when first written), removed with the
// object.
class TempHost : public TempDir {
 public:
  explicit TempHost(std::string release = std::string(kFixtureRelease))
      : TempDir("telvar3-host"), fs_(host::HostFs::UnderRoot(str(), std::move(release))) {}

  const host::HostFs& fs() const { return fs_; }
  const std::string& root() const { return str(); }

 private:
  const host::HostFs fs_;
};

// This process's own files in a TempHost: started 12345 clock ticks after a boot at 1700000000,
// 9 threads, 5000 pages of virtual and 1200 of resident memory, four entries under self/fd.
inline void WriteOwnProcess(const TempHost& t) {
  std::string stat = "77 (agent x) S 1 77 77 0 -1 0 0 0 0 0 250 50 7 3 20 0 9 0 12345 1000 200";
  for (int field = 25; field <= 41; ++field) stat += " 0";
  stat += " 11\n";
  t.Write("proc/self/stat", stat);
  t.Write("proc/self/statm", "5000 1200 300 10 0 900 0\n");
  t.Write("proc/self/status",
          "Name:\tagent x\nUid:\t0\t1000\t0\t0\nVmLck:\t4 kB\nVmRSS:\t4800 kB\n");
  t.Write("proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\nbtime 1700000000\nprocesses 52117\n");
  for (const char* fd : {"0", "1", "2", "3"}) t.Write(std::string("proc/self/fd/") + fd, "");
}

}  // namespace support
