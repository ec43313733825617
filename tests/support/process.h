// A child process for tests: started with its standard output and error in files, stopped by
// its own process id (never by name), and killed the same way if a test ends without stopping
// it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace support {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] with argv, standard output to out_path and error to err_path (truncated).
  // False when the fork fails.
  bool Spawn(const std::vector<std::string>& argv, const std::string& out_path,
             const std::string& err_path);
  // Sends sig (none when 0) and waits up to wait for the end. The exit status, or 128 plus
  // the signal that ended it; nothing when it did not end in time.
  std::optional<int> Stop(int sig, std::chrono::milliseconds wait = std::chrono::seconds(15));
  // Kills it with SIGKILL and reaps it, when still running.
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Resident set size (VmRSS) of a process in KiB, 0 when unknown.
int64_t RssKiB(pid_t pid);

}  // namespace support
