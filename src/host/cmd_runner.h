// Runs external programs with a time-out. A child is the leader of its own
// process group so that a time-out kills the whole pipeline it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/unique_fd.h"

namespace host {

// Bytes of each captured stream a command keeps unless its caller sets another limit: far
// above what the host tools' pipelines print, and a bound on what a runaway command costs.
inline constexpr size_t kDefaultOutputLimit = size_t{16} << 20;

struct CmdRunResult {
  // The wait error (a start failure, a wait failure, "exit status N",
  // "signal: ..."), or after a time-out the error of the kill.
  std::expected<void, std::string> error;
  bool timed_out = false;
};

// A program started as the leader of a new process group, its standard input
// on /dev/null, its standard output (and, if asked, its standard error)
// captured into buffers that the owner reads after CmdRunWithTimeout. Each buffer keeps at most
// output_limit bytes; the rest is read and dropped, so the child never blocks on a full pipe.
// Not thread-safe: one owner thread at a time. Destroying a started command
// that was never run kills its group and reaps it.
class Cmd {
 public:
  // argv[0] is the program, searched in PATH when it has no slash.
  explicit Cmd(std::vector<std::string> argv);
  // "sh" "-c" command, standard error discarded.
  static Cmd Shell(std::string_view command);
  Cmd(Cmd&& other) noexcept;
  Cmd& operator=(Cmd&&) = delete;
  Cmd(const Cmd&) = delete;
  ~Cmd();

  // Standard error goes to its own buffer instead of /dev/null. Before Start.
  void set_capture_stderr(bool on) { capture_stderr_ = on; }
  // Bytes kept of each captured stream. Before CmdRunWithTimeout.
  void set_output_limit(size_t bytes) { output_limit_ = bytes; }
  size_t output_limit() const { return output_limit_; }

  // Starts the program. Once only. A failure is also remembered and returned
  // by CmdRunWithTimeout as its wait error.
  [[nodiscard]] std::expected<void, std::string> Start();

  const std::string& path() const { return argv_.front(); }
  pid_t pid() const { return pid_; }
  // Complete after CmdRunWithTimeout returns; not to be read while it runs.
  const std::string& stdout_bytes() const { return out_; }
  const std::string& stderr_bytes() const { return err_; }
  std::string TakeStdout() { return std::move(out_); }
  // Bytes the command wrote to each stream, kept or dropped.
  size_t stdout_size() const { return out_size_; }
  size_t stderr_size() const { return err_size_; }
  // True when a stream wrote more than output_limit bytes: its buffer holds only the start.
  bool output_cut() const { return out_size_ > output_limit_ || err_size_ > output_limit_; }

 private:
  friend struct CmdRun;
  friend CmdRunResult CmdRunWithTimeout(Cmd& cmd, std::chrono::milliseconds timeout, int job_id);
  void CloseFds();

  std::vector<std::string> argv_;
  bool capture_stderr_ = false;
  size_t output_limit_ = kDefaultOutputLimit;
  bool started_ = false;
  std::string start_error_;
  pid_t pid_ = -1;
  core::UniqueFd pidfd_;   // pollable exit notice of pid_; -1 where the kernel has none
  core::UniqueFd out_fd_;  // read ends, non-blocking
  core::UniqueFd err_fd_;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
  size_t out_size_ = 0;
  size_t err_size_ = 0;
};

// Waits for a started command to end, reading its output meanwhile. When the
// time-out strikes first, kills the command's whole process group with SIGKILL. A time-out
// above core::kMaxWait counts as that.
// On return the direct child has been reaped (or handed to a background reaper
// when it does not die promptly) and the buffers hold all output gathered; a
// descendant that left the group and keeps the pipe open delays the return by
// at most a short drain.
[[nodiscard]] CmdRunResult CmdRunWithTimeout(Cmd& cmd, std::chrono::milliseconds timeout,
                                             int job_id);

// Runs a shell command line with a 3-second time-out; its standard output or
// an error (logged here). Output past kDefaultOutputLimit is an error too.
// The job id of the log lines is drawn from clock.
[[nodiscard]] std::expected<std::string, std::string> GetCmdOutBytes(std::string_view command,
                                                                     core::Clock& clock);
// The same with a chosen time-out.
[[nodiscard]] std::expected<std::string, std::string> GetCmdOutBytesWithTimeout(
    std::string_view command, std::chrono::milliseconds timeout, core::Clock& clock);

// A job id for the runner's log lines, uniform in 0..999, drawn from clock.
int RandomJobId(core::Clock& clock);

}  // namespace host
