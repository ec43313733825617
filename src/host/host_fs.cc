/*
 * Builds paths below four configurable root directories. Both factories pass their roots to the
 * constructor, which normalises them once; Proc, Sys, Etc and Var then rely on that when Join
 * appends a relative path.
 */
#include "host/host_fs.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace host {
namespace {

// The constructor trims trailing slashes.
std::string RootOr(const char* env, const char* fallback) {
  const char* root = std::getenv(env);
  return (root != nullptr && *root != '\0') ? root : fallback;
}

}  // namespace

HostFs::HostFs(Roots roots, std::string kernel_release)
    : roots_(std::move(roots)), kernel_release_(std::move(kernel_release)) {
  // Trimming stops at one character so that a root of "/" survives; "/host/proc//" becomes
  // "/host/proc".
  for (std::string* r : {&roots_.proc, &roots_.sys, &roots_.etc, &roots_.var}) {
    while (r->size() > 1 && r->back() == '/') r->pop_back();
  }
}

HostFs HostFs::FromEnvironment() {
  auto release = UnameRelease();
  return HostFs(Roots{.proc = RootOr("HOST_PROC", "/proc"),
                      .sys = RootOr("HOST_SYS", "/sys"),
                      .etc = RootOr("HOST_ETC", "/etc"),
                      .var = RootOr("HOST_VAR", "/var")},
                release ? *release : std::string());
}

HostFs HostFs::UnderRoot(std::string_view root, std::string kernel_release) {
  const std::string r(root);
  return HostFs(Roots{.proc = r + "/proc", .sys = r + "/sys", .etc = r + "/etc", .var = r + "/var"},
                std::move(kernel_release));
}

// Leading slashes of rel are dropped, so "/ssh/sshd_config" under "/host/etc" gives
// "/host/etc/ssh/sshd_config"; a root of "/" gets no second slash.
std::string HostFs::Join(std::string_view root, std::string_view rel) {
  std::string out(root);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return out;
  if (out != "/") out += '/';
  out += rel;
  return out;
}

std::expected<std::string, std::string> UnameRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // strnlen keeps the scan inside the array even if the field holds no zero byte.
  return std::string(u.release, ::strnlen(u.release, sizeof(u.release)));
}

}  // namespace host
