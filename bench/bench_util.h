// Helpers shared by the benchmark programs.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sample/metric_value.h"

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

// n disk-I/O samples as a collector group would queue them, over 16 devices.
inline std::vector<sample::MetricValue> SampleBatch(int n) {
  std::vector<sample::MetricValue> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(sample::MetricValue{.metric = "sys.host.disk.io.read_bytes",
                                       .endpoint = "10.1.2.3",
                                       .tags = "device=sda" + std::to_string(i % 16),
                                       .value = 1234.5 + i,
                                       .timestamp = 1'700'000'000,
                                       .metric_type = "gauge",
                                       .frequency = 10});
  }
  return out;
}

}  // namespace bench
