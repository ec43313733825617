#include "host/cmd_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task_group.h"

extern char** environ;

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// After the direct child has ended (or was killed), output still in the pipe
// is read until end of file or for at most this long: a descendant that left
// the process group may hold the pipe open indefinitely.
constexpr auto kDrainLimit = std::chrono::milliseconds(100);
// A killed child normally dies at once; one stuck in an uninterruptible sleep
// is left to a background reaper after this grace so the caller goes on.
constexpr auto kKillGrace = std::chrono::milliseconds(1000);

constexpr auto kCmdOutTimeout = std::chrono::seconds(3);

// Reads of one pipe per wake-up: a child that writes without pause must not keep the run loop
// from seeing its deadline.
constexpr int kReadsPerWake = 16;

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    std::string text = "signal: ";
    text += name != nullptr ? name : std::to_string(WTERMSIG(status));
    if (text.size() > 8) text[8] = static_cast<char>(std::tolower(text[8]));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

// Reaps pid on a detached thread: the child was sent SIGKILL but has not died
// yet, and the caller must not wait for it. The pidfd is closed once the child is reaped.
void ReapInBackground(pid_t pid, core::UniqueFd pidfd) {
  std::thread([pid, pidfd = std::move(pidfd)] {
    core::NameThisThread("cmd-reap");
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// The run loop, with access to the command's descriptors.
struct CmdRun {
  Cmd& cmd;

  // Reads what the pipe holds now, up to kReadsPerWake reads, keeping bytes in into while it is
  // below limit and counting all in size; closes the pipe at end of file or on error.
  static void ReadAvailable(core::UniqueFd& fd, std::string& into, size_t& size, size_t limit) {
    char buf[65536];
    for (int reads = 0; fd.get() >= 0 && reads < kReadsPerWake; ++reads) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        const size_t got = static_cast<size_t>(n);
        size += got;
        if (into.size() < limit) into.append(buf, std::min(got, limit - into.size()));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();
    }
  }

  // Waits for pipe data (and the exit notice, when watch_exit) until deadline
  // or until something happens. Returns true when the exit notice fired.
  bool PollOnce(Clock::time_point deadline, bool watch_exit) {
    pollfd fds[3];
    int n = 0;
    int exit_slot = -1;
    if (watch_exit && cmd.pidfd_.get() >= 0) {
      exit_slot = n;
      fds[n++] = {cmd.pidfd_.get(), POLLIN, 0};
    }
    int out_slot = -1, err_slot = -1;
    if (cmd.out_fd_.get() >= 0) {
      out_slot = n;
      fds[n++] = {cmd.out_fd_.get(), POLLIN, 0};
    }
    if (cmd.err_fd_.get() >= 0) {
      err_slot = n;
      fds[n++] = {cmd.err_fd_.get(), POLLIN, 0};
    }
    auto left = deadline - Clock::now();
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    // Without a pidfd the exit is noticed by polling waitpid every 10 ms.
    if (watch_exit && cmd.pidfd_.get() < 0 && left > std::chrono::milliseconds(10)) {
      left = std::chrono::milliseconds(10);
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    int rc = ::ppoll(fds, static_cast<nfds_t>(n), &ts, nullptr);
    if (rc <= 0) return false;
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      ReadAvailable(cmd.out_fd_, cmd.out_, cmd.out_size_, cmd.output_limit_);
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0) {
      ReadAvailable(cmd.err_fd_, cmd.err_, cmd.err_size_, cmd.output_limit_);
    }
    return exit_slot >= 0 && fds[exit_slot].revents != 0;
  }

  // Reaps the child if it has ended. Returns the wait result once reaped.
  std::optional<std::expected<void, std::string>> TryReap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(cmd.pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    cmd.reaped_ = true;
    cmd.pidfd_.reset();
    if (r < 0) return std::unexpected(core::ErrnoText("wait", errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::expected<void, std::string>{};
    return std::unexpected(ExitText(status));
  }

  // Runs until the child is reaped or the deadline passes.
  std::optional<std::expected<void, std::string>> WaitUntil(Clock::time_point deadline) {
    for (;;) {
      bool exit_notice = PollOnce(deadline, true);
      if (exit_notice || cmd.pidfd_.get() < 0) {
        if (auto result = TryReap()) return result;
      }
      if (Clock::now() >= deadline) return std::nullopt;
    }
  }

  void Drain() {
    auto deadline = Clock::now() + kDrainLimit;
    while ((cmd.out_fd_.get() >= 0 || cmd.err_fd_.get() >= 0) && Clock::now() < deadline) {
      PollOnce(deadline, false);
    }
    cmd.out_fd_.reset();
    cmd.err_fd_.reset();
  }

  // The child was sent SIGKILL: reap it soon, or leave that to a background thread.
  void ReapAfterKill() {
    if (WaitUntil(Clock::now() + kKillGrace)) return;
    ReapInBackground(cmd.pid_, std::move(cmd.pidfd_));
    cmd.reaped_ = true;
  }
};

Cmd::Cmd(std::vector<std::string> argv) : argv_(std::move(argv)) {
  if (argv_.empty()) argv_.emplace_back();
}

Cmd Cmd::Shell(std::string_view command) { return Cmd({"sh", "-c", std::string(command)}); }

Cmd::Cmd(Cmd&& o) noexcept
    : argv_(std::move(o.argv_)),
      capture_stderr_(o.capture_stderr_),
      output_limit_(o.output_limit_),
      started_(o.started_),
      start_error_(std::move(o.start_error_)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      out_fd_(std::move(o.out_fd_)),
      err_fd_(std::move(o.err_fd_)),
      reaped_(o.reaped_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      out_size_(o.out_size_),
      err_size_(o.err_size_) {
  o.started_ = false;
}

Cmd::~Cmd() {
  if (started_ && pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    CmdRun{*this}.ReapAfterKill();
  }
  CloseFds();
}

void Cmd::CloseFds() {
  out_fd_.reset();
  err_fd_.reset();
}

std::expected<void, std::string> Cmd::Start() {
  if (started_) return std::unexpected(std::string("exec: already started"));
  started_ = true;
  auto fail = [this](std::string text) {
    start_error_ = std::move(text);
    CloseFds();
    return std::unexpected(start_error_);
  };
  if (argv_.front().empty()) return fail("exec: no command");

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(core::ErrnoText("pipe", errno));
  out_fd_.reset(out_pipe[0]);
  // The write ends are the child's: closed here once it has them, on every path.
  core::UniqueFd out_write(out_pipe[1]);
  core::UniqueFd err_write;
  if (capture_stderr_) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(core::ErrnoText("pipe", errno));
    err_fd_.reset(err_pipe[0]);
    err_write.reset(err_pipe[1]);
  }

  // posix_spawn (vfork-like, no allocation in the child) is safe in a
  // multi-threaded process where fork followed by arbitrary code is not.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (capture_stderr_) {
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors of other threads that lack close-on-exec must not leak into
  // the child: a leaked pipe end would keep some other reader waiting.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // A new process group led by the child, so a time-out can kill all of it;
  // signal mask and ignored signals are reset so the agent's choices do not
  // change how scripts behave.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv_.size() + 1);
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv_.front().c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return fail(core::ErrnoText("exec: " + argv_.front(), rc));

  pid_ = pid;
  for (int fd : {out_fd_.get(), err_fd_.get()}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // The child is not reaped before we are done with it, so its pid cannot be
  // reused and opening the pidfd now is race-free.
  // Called through syscall(): the C library's wrapper lacks C++ linkage here.
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return {};
}

CmdRunResult CmdRunWithTimeout(Cmd& cmd, std::chrono::milliseconds timeout, int job_id) {
  if (!cmd.started_ || cmd.pid_ <= 0) {
    std::string text = cmd.start_error_.empty() ? "exec: not started" : cmd.start_error_;
    return {std::unexpected(std::move(text)), false};
  }
  if (cmd.reaped_) return {std::unexpected(std::string("exec: wait was already called")), false};

  CmdRun run{cmd};
  // A longer time-out would overflow the deadline into the past and kill the child at once.
  timeout = std::min(timeout, std::chrono::milliseconds(core::kMaxWait));
  if (auto result = run.WaitUntil(Clock::now() + timeout)) {
    run.Drain();
    return {std::move(*result), false};
  }

  core::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d",
              cmd.path(), job_id);
  CmdRunResult result{{}, true};
  // The leader is not reaped yet, so its pid still names this group.
  if (::kill(-cmd.pid_, SIGKILL) != 0) {
    std::string err = std::strerror(errno);
    core::ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d",
                 cmd.path(), err, job_id);
    result.error = std::unexpected(std::move(err));
  }
  run.ReapAfterKill();
  run.Drain();
  return result;
}

std::expected<std::string, std::string> GetCmdOutBytesWithTimeout(std::string_view command,
                                                                  std::chrono::milliseconds timeout,
                                                                  core::Clock& clock) {
  Cmd cmd = Cmd::Shell(command);
  (void)cmd.Start();  // a failed start is reported by the run as its error
  CmdRunResult r = CmdRunWithTimeout(cmd, timeout, RandomJobId(clock));
  if (r.timed_out) {
    core::ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", command);
    return std::unexpected(std::string("[sys][getCmdOutBytes] exec cmd timeout, killed."));
  }
  if (!r.error) {
    core::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", command, r.error.error());
    return std::unexpected(std::string("[sys][getCmdOutBytes] exec cmd failed, error."));
  }
  if (cmd.output_cut()) {
    core::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", command,
                 core::Sprintf("output of %d bytes exceeds the limit of %d bytes",
                               cmd.stdout_size(), cmd.output_limit()));
    return std::unexpected(std::string("[sys][getCmdOutBytes] exec cmd failed, error."));
  }
  return cmd.TakeStdout();
}

std::expected<std::string, std::string> GetCmdOutBytes(std::string_view command,
                                                       core::Clock& clock) {
  return GetCmdOutBytesWithTimeout(command, kCmdOutTimeout, clock);
}

int RandomJobId(core::Clock& clock) { return static_cast<int>(clock.RandInt(1000)); }

}  // namespace host
