// A child process for tests: started with its standard output and error in files, stopped by
// its own process id (never by name), and killed the same way if a test ends without stopping
// it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
  // Waits until the standard output file holds text (a ready line) or the process has ended;
  // true when the text is there.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::string out_path_;
};

// The line the agent writes to standard output once it has started; it handles its stop
// signals from then on (before it, SIGTERM ends it with the default action). A test that stops
// an agent it started waits for it first.
inline constexpr std::string_view kAgentStarted = "[main] start agent success\n";

// Waits until the file at path holds text, for at most timeout; true when it does.
bool WaitForFileText(const std::string& path, std::string_view text,
                     std::chrono::milliseconds timeout);

// Resident set size (VmRSS) of a process in KiB, 0 when unknown.
int64_t RssKiB(pid_t pid);

// The names of a process's threads (/proc/<pid>/task/*/comm), one entry per thread; the
// calling process when pid is 0.
std::multiset<std::string> ThreadNames(pid_t pid = 0);
// This process's resident and peak resident KiB (VmRSS, VmHWM), and the restart of the peak at
// the current size (5 written to clear_refs), for a measure of what one call adds.
struct SelfResident {
  int64_t kib = 0;
  int64_t peak_kib = 0;
};
SelfResident SelfResidentKiB();
void RestartSelfPeakResident();
// The name of the calling thread.
std::string ThisThreadName();

}  // namespace support
