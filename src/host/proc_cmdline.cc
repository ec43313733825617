#include "host/proc_cmdline.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace host {
namespace {

// Reads a /proc file whole, relative to an open directory; empty when it cannot be read. These
// files are produced whole per read call, so a short read is their end.
std::string ReadProcFileAt(int dir_fd, const std::string& path) {
  std::string out;
  const core::UniqueFd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  return out;
}

bool FullLineHasAt(int dir_fd, std::string_view pid_name, std::string_view literal,
                   const std::string* comm) {
  // A short name is at most 15 bytes (the kernel's TASK_COMM_LEN less its NUL), so a longer
  // literal cannot be in it: kernel threads, most of /proc, then cost one read, not two.
  const bool short_name_can_match = literal.size() <= 15;
  std::string path(pid_name);
  path.append("/cmdline");
  std::string line = ReadProcFileAt(dir_fd, path);
  while (!line.empty() && line.back() == '\0') line.pop_back();
  if (line.empty()) {
    if (!short_name_can_match) return false;
    if (comm != nullptr) {
      line = *comm;
    } else {
      path.assign(pid_name).append("/comm");
      line = ReadProcFileAt(dir_fd, path);
      if (!line.empty() && line.back() == '\n') line.pop_back();
    }
    if (line.empty()) return false;
  } else {
    std::replace(line.begin(), line.end(), '\0', ' ');
  }
  return line.find(literal) != std::string::npos;
}

}  // namespace

ProcDir::ProcDir(const std::string& proc_root)
    : fd_(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

bool ProcDir::FullLineHas(std::string_view pid_name, std::string_view literal,
                          const std::string* comm) const {
  return FullLineHasAt(fd_.get(), pid_name, literal, comm);
}

std::string PgrepFullLikeUnder(std::string_view literal, const std::string& proc_root) {
  std::string out;
  const core::UniqueDir dir(::opendir(proc_root.c_str()));
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (FullLineHasAt(::dirfd(dir.get()), name, literal, nullptr)) out.append(name).append("\n");
  }
  return out;
}

}  // namespace host
