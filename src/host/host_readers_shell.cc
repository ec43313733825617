// Readers built on the output of standard tools (ss, top), and the in-process equivalents of
// the pipelines they used to start (socket counts, descriptor counts, cut names).
#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "core/log.h"
#include "core/unique_fd.h"
#include "host/cmd_runner.h"
#include "host/host_readers.h"
#include "host/host_readers_internal.h"
#include "host/inet_sockets.h"

namespace host {

namespace ri = readers_internal;

namespace {

constexpr std::string_view kSsCommand = "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";
constexpr std::string_view kTopCommand = "top -bn1|head -20";
constexpr auto kSsTimeout = std::chrono::seconds(3);
constexpr auto kTopTimeout = std::chrono::seconds(5);
constexpr size_t kTopProcesses = 5;

struct ShellRun {
  std::string out;
  std::expected<void, std::string> error;
  bool timed_out = false;
};

// sh -c command in its own process group. After a time-out whose kill
// succeeded, out holds what the pipeline printed until then.
ShellRun RunShell(std::string_view command, std::chrono::milliseconds timeout, core::Clock& clock) {
  Cmd cmd = Cmd::Shell(command);
  (void)cmd.Start();  // a failed start comes back as the run's error
  CmdRunResult r = CmdRunWithTimeout(cmd, timeout, RandomJobId(clock));
  return ShellRun{cmd.TakeStdout(), std::move(r.error), r.timed_out};
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A pid field of digits only that fits a pid; nothing for any other text.
std::optional<uint32_t> PidOf(std::string_view s) {
  uint32_t pid = 0;
  if (!AllDigits(s)) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return pid;
}

}  // namespace

SocketSummary ParseSocketSummary(std::string_view ss_output) {
  SocketSummary s{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  ri::ForEachLine(ss_output, [&](std::string_view line) {
    for (std::string_view state : {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"}) {
      if (!line.starts_with(state)) continue;
      std::string_view f[2];
      const double count = ri::SplitFields(line, f) >= 2 ? ri::ParseFloat(f[1]).value_or(0) : 0;
      s.find(state)->second = count;
      return;
    }
  });
  return s;
}

std::expected<SocketSummary, std::string> SocketStatSummary(core::Clock& clock) {
  // ss reads these counts from the kernel's socket diagnostics; reading them here spares a
  // shell, ss and awk every tick. The pipeline still runs where the kernel refuses the dump.
  constexpr uint32_t kReported =
      (1u << kTcpEstablished) | (1u << kTcpTimeWait) | (1u << kTcpCloseWait);
  if (auto counts = CountTcpStates(TcpDump::kBothFamiliesAtOnce, kReported)) {
    return SocketSummary{{"ESTAB", static_cast<double>((*counts)[kTcpEstablished])},
                         {"TIME-WAIT", static_cast<double>((*counts)[kTcpTimeWait])},
                         {"CLOSE-WAIT", static_cast<double>((*counts)[kTcpCloseWait])}};
  }
  ShellRun run = RunShell(kSsCommand, kSsTimeout, clock);
  if (run.timed_out)
    core::ERRORF("[sys][SocketStatSummary] exec cmd:%s timeout, killed", kSsCommand);
  if (!run.error) {
    core::ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", kSsCommand,
                 run.error.error());
    return std::unexpected(std::move(run.error.error()));
  }
  return ParseSocketSummary(run.out);
}

std::string TopFdCommand(std::string_view pid) {
  // The same /proc that top looked at, not a host root: the pids are its.
  std::string command = "ls -f /proc/";
  command += pid;
  command += "/fd/|wc -l";
  return command;
}

// Five `sh -c "ls ... | wc -l"` pipelines a tick cost far more CPU than the whole agent; the
// count read here is the number that pipeline prints, failures included: an unreadable or
// vanished directory makes ls print nothing, and wc then prints 0 with the pipeline's success.
std::string CountFdsLikeLs(std::string_view pid) {
  std::string dir = "/proc/";
  dir += pid;
  dir += "/fd/";
  const core::UniqueDir d(::opendir(dir.c_str()));
  if (!d) return "0\n";
  size_t entries = 0;
  // A read error part-way ends the count there, as it ends the listing.
  while (::readdir(d.get()) != nullptr) ++entries;
  return std::to_string(entries) + "\n";
}

std::vector<TopUsage> ParseTop(std::string_view top_output, const TopTools& tools) {
  std::vector<TopUsage> out;
  bool header_seen = false;
  size_t examined = 0;
  ri::ForEachLine(top_output, [&](std::string_view line) {
    if (!header_seen) {
      header_seen = line.find("PID USER") != std::string_view::npos;
      return;
    }
    if (examined >= kTopProcesses) return;
    // PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND
    std::string_view f[12];
    if (ri::SplitFields(line, f) < 12 || f[11] == "top") return;
    ++examined;

    // The pid goes into a shell command: anything but digits is refused
    // before it gets there.
    const std::optional<uint32_t> pid = PidOf(f[0]);
    if (!pid) {
      auto number = ri::ParseFloat(f[0]);
      core::ERRORF("[sys][top] parse pid %s as a number failed, error:%s", f[0],
                   number ? std::string("not a process id") : number.error());
      return;
    }
    auto fds = tools.count_fds(f[0]);
    if (!fds) {
      core::ERRORF("[sys][Top] exec cmd:%s failed, error:%s", TopFdCommand(f[0]), fds.error());
      return;
    }
    const std::pair<const char*, std::string_view> numbers[] = {
        {"descriptor count", ri::Trim(*fds)}, {"pid", f[0]}, {"%CPU", f[8]}, {"%MEM", f[9]}};
    double values[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4; ++i) {
      auto v = ri::ParseFloat(numbers[i].second);
      if (!v) {
        core::ERRORF("[sys][top] parse %s %s as a number failed, error:%s", numbers[i].first,
                     numbers[i].second, v.error());
        return;
      }
      values[i] = *v;
    }
    TopUsage u;
    u.pid = *pid;
    u.user = std::string(f[1]);
    u.cpu = values[2];
    u.mem = values[3];
    u.process = tools.process_name(std::string(f[11]), u.pid);
    u.file = values[0];
    out.push_back(std::move(u));
  });
  return out;
}

std::expected<std::vector<TopUsage>, std::string> Top(core::Clock& clock) {
  ShellRun run = RunShell(kTopCommand, kTopTimeout, clock);
  if (run.timed_out) core::ERRORF("[sys][Top] exec cmd:%s timeout, killed", kTopCommand);
  if (!run.error) {
    core::ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopCommand, run.error.error());
    return std::unexpected(std::move(run.error.error()));
  }
  TopTools tools;
  tools.count_fds = [](std::string_view pid) -> std::expected<std::string, std::string> {
    return CountFdsLikeLs(pid);
  };
  tools.process_name = PostProcessName;
  return ParseTop(run.out, tools);
}

// What "grep 'Name:' /proc/<pid>/status |awk '{print $2}'" prints, line feeds removed, read in
// this process instead of starting three (top cuts some name in most ticks): the second
// blank-separated field of each line holding "Name:". The kernel escapes every blank in a name
// but the space, so awk's fields and these agree; an unreadable file prints nothing.
std::string PostProcessName(const std::string& name, uint32_t pid) {
  if (!name.ends_with('+')) return name;
  std::string status;
  if (!ri::ReadWholeFile(core::Sprintf("/proc/%d/status", pid), &status)) return name;
  std::string out;
  ri::ForEachLine(status, [&](std::string_view line) {
    if (line.find("Name:") == std::string_view::npos) return;
    std::string_view f[2];
    if (ri::SplitFields(line, f) >= 2) out.append(f[1]);
  });
  return out.empty() ? name : out;
}

}  // namespace host
