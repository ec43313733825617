// Where the host's files are: the roots of /proc, /sys, /etc and /var, and the kernel release.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// Every read of /proc, /sys, /etc and /var goes through one HostFs, so that tests read fixture
// trees and a containerised agent reads the host mounted elsewhere. Immutable after
// construction; cheap to copy; safe to share between threads.
// Example: HostFs::FromEnvironment().Etc("ssh/sshd_config") -> "$HOST_ETC/ssh/sshd_config".
class HostFs {
 public:
  struct Roots {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string etc = "/etc";
    std::string var = "/var";
    // Where the host's / is seen: a mount point M is asked with statfs as root + M.
    std::string root = "/";
    // The mount table, relative to proc. /proc/mounts is the reading process's own mount
    // namespace; a container reads the host's as 1/mounts (the host's init).
    std::string mounts = "mounts";
  };

  // An environment variable's value, or nothing when it is not set.
  using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

  explicit HostFs(Roots roots, std::string kernel_release = "");

  // FromLookup over the process environment, the release from uname (empty when uname
  // fails). Read once by the start sequence.
  static HostFs FromEnvironment();
  // The roots from HOST_PROC, HOST_SYS, HOST_ETC, HOST_VAR and HOST_ROOT (each defaults to the
  // real directory, and an empty value counts as unset). A HOST_PROC other than /proc is the
  // host's /proc seen from a container, so the mount table is read as its 1/mounts.
  static HostFs FromLookup(const EnvLookup& env, std::string kernel_release = "");
  // proc, sys, etc and var under one directory, as a fixture tree lays them out; mount points
  // are stated as they are and the mount table is proc/mounts.
  static HostFs UnderRoot(std::string_view root, std::string kernel_release = "");

  std::string Proc(std::string_view rel) const { return Join(roots_.proc, rel); }
  std::string Sys(std::string_view rel) const { return Join(roots_.sys, rel); }
  std::string Etc(std::string_view rel) const { return Join(roots_.etc, rel); }
  std::string Var(std::string_view rel) const { return Join(roots_.var, rel); }
  // The path to statfs for the host's mount point; samples keep the mount point itself.
  std::string Root(std::string_view mount_point) const { return Join(roots_.root, mount_point); }
  // The file that lists the host's mounts.
  std::string Mounts() const { return Proc(roots_.mounts); }

  // The release field of the kernel's identification, such as "5.10.0-28-amd64"; readers whose
  // file layout depends on the kernel (diskstats) read it here.
  const std::string& KernelRelease() const { return kernel_release_; }

 private:
  static std::string Join(std::string_view root, std::string_view rel);

  Roots roots_;
  std::string kernel_release_;
};

// The release field of the kernel's system identification (uname), at most 65 bytes and cut
// at its first zero byte; the error text of uname otherwise.
[[nodiscard]] std::expected<std::string, std::string> UnameRelease();

}  // namespace host
