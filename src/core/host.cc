/*
 * Builds host file paths on a root that a non-empty environment variable can replace, read anew on
 * each call.
 */
#include "core/host.h"

#include <cstdlib>

namespace core {
namespace {

std::string Join(const char* env, std::string_view fallback, std::string_view rel) {
  const char* root = std::getenv(env);
  std::string out = (root && *root) ? root : std::string(fallback);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return out;
  // A root of "/" already ends in the separator: "/" and "etc" give "/etc", not "//etc".
  if (out != "/") out += '/';
  out += rel;
  return out;
}

}  // namespace

std::string HostProc(std::string_view rel) { return Join("HOST_PROC", "/proc", rel); }
std::string HostSys(std::string_view rel) { return Join("HOST_SYS", "/sys", rel); }
std::string HostEtc(std::string_view rel) { return Join("HOST_ETC", "/etc", rel); }
std::string HostVar(std::string_view rel) { return Join("HOST_VAR", "/var", rel); }

}  // namespace core
