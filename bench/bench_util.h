// Helpers shared by the benchmark programs.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace bench {

// open, read until the end in chunks of `chunk` bytes, close: what any reader
// of the file pays, most of it the kernel formatting the text. Returns the
// length read into buf (0 when the file cannot be opened).
inline size_t BareRead(const std::string& path, std::string& buf, size_t chunk = 4096) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t len = 0;
  for (;;) {
    if (buf.size() - len < chunk) buf.resize(len + chunk);
    ssize_t n = ::read(fd, buf.data() + len, chunk);
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  return len;
}

// CPU time of the whole process (all threads); on a shared machine it is
// steadier than wall time.
inline double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace bench
