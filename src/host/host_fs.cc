/*
 * Builds the paths under which the host's files are read, from roots chosen by environment lookup
 * or by a fixture directory. Both ways end in the constructor, which normalises the roots once,
 * and Join then relies on that to put exactly one slash between root and relative path.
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
std::string RootOr(const HostFs::EnvLookup& env, const char* name, const char* fallback) {
  std::optional<std::string> root = env(name);
  return (root && !root->empty()) ? std::move(*root) : std::string(fallback);
}

// A lone "/" survives: "/host/" becomes "/host", and "//" becomes "/".
void TrimTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

HostFs::HostFs(Roots roots, std::string kernel_release)
    : roots_(std::move(roots)), kernel_release_(std::move(kernel_release)) {
  // mounts is left out, being relative to proc and not a root.
  for (std::string* r : {&roots_.proc, &roots_.sys, &roots_.etc, &roots_.var, &roots_.root}) {
    TrimTrailingSlashes(*r);
  }
}

HostFs HostFs::FromEnvironment() {
  auto release = UnameRelease();
  return FromLookup(
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      release ? *release : std::string());
}

HostFs HostFs::FromLookup(const EnvLookup& env, std::string kernel_release) {
  Roots roots{.proc = RootOr(env, "HOST_PROC", "/proc"),
              .sys = RootOr(env, "HOST_SYS", "/sys"),
              .etc = RootOr(env, "HOST_ETC", "/etc"),
              .var = RootOr(env, "HOST_VAR", "/var"),
              .root = RootOr(env, "HOST_ROOT", "/")};
  // Trimmed before the comparison, as the constructor trims only later: "/proc/" must count as the
  // real directory and not switch to 1/mounts.
  std::string proc = roots.proc;
  TrimTrailingSlashes(proc);
  if (proc != "/proc") roots.mounts = "1/mounts";
  return HostFs(std::move(roots), std::move(kernel_release));
}

HostFs HostFs::UnderRoot(std::string_view root, std::string kernel_release) {
  const std::string r(root);
  return HostFs(Roots{.proc = r + "/proc", .sys = r + "/sys", .etc = r + "/etc", .var = r + "/var"},
                std::move(kernel_release));
}

std::string HostFs::Join(std::string_view root, std::string_view rel) {
  std::string out(root);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // Leading slashes are gone by now, so "/host" with "/mnt/data" gives "/host/mnt/data", and
  // "/host" with "/" gives just "/host".
  if (rel.empty()) return out;
  // A root of "/" already ends in the separator: "/" with "/mnt" gives "/mnt", not "//mnt".
  if (out != "/") out += '/';
  out += rel;
  return out;
}

std::expected<std::string, std::string> UnameRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return std::string(u.release, ::strnlen(u.release, sizeof(u.release)));
}

}  // namespace host
