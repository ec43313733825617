/*
 * Starts a program with fork and exec, polls its output file and exit state, and reads process
 * figures from /proc. Spawn records the pid and output path that WaitForStdout, Stop and Kill then
 * use; a pid_ of -1 means there is nothing left to signal or reap.
 */
#include "support/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/poll.h"

namespace support {

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::Kill() {
  // Keeps a second call, or the destructor after Stop, away from kill(-1, ...), which would signal
  // every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool ChildProcess::Spawn(const std::vector<std::string>& argv, const std::string& out_path,
                         const std::string& err_path) {
  out_path_ = out_path;
  std::vector<std::string> args = argv;
  // execv wants mutable char pointers and a closing null; raw points into args, so args must stay
  // unchanged from here on.
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  // True says only that the fork worked: when execv fails, the child exits with 127, which Stop
  // reports later.
  return true;
}

std::optional<int> ChildProcess::Stop(int sig, std::chrono::milliseconds wait) {
  if (pid_ <= 0) return std::nullopt;
  if (sig != 0) ::kill(pid_, sig);
  int status = 0;
  const bool ended = PollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, wait,
                               std::chrono::milliseconds(20));
  // After a timeout pid_ stays set, so the child can still be stopped again or killed.
  if (!ended) return std::nullopt;
  pid_ = -1;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool WaitForFileText(const std::string& path, std::string_view text,
                     std::chrono::milliseconds timeout) {
  return PollUntil(
      [&] {
        std::ifstream in(path, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        return all.find(text) != std::string::npos;
      },
      timeout, std::chrono::milliseconds(20));
}

bool ChildProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  bool ended = false;
  (void)PollUntil(
      [&] {
        if (WaitForFileText(out_path_, text, std::chrono::milliseconds(0))) return true;
        // Looks without reaping, so that Stop still gets the status.
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 while the child runs; si_pid then stays 0, which
        // tells the two cases apart.
        ended = pid_ <= 0 ||
                ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid != 0;
        return ended;
      },
      timeout, std::chrono::milliseconds(20));
  // The child may write text and end after the file was read but before waitid, so a last read
  // decides.
  return WaitForFileText(out_path_, text, std::chrono::milliseconds(0));
}

int64_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The tag has 6 characters; atoll skips the blanks after it and stops at the unit, so
    // "VmRSS:\t4800 kB" gives 4800.
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

std::multiset<std::string> ThreadNames(pid_t pid) {
  const std::string proc = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.insert(name);
  }
  return names;
}

SelfResident SelfResidentKiB() {
  std::ifstream in("/proc/self/status");
  SelfResident r;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) r.kib = std::atoll(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) r.peak_kib = std::atoll(line.c_str() + 6);
  }
  return r;
}

void RestartSelfPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string ThisThreadName() {
  // Linux limits a thread name to 16 bytes with its terminator.
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace support
