#include "collect/agent_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/unique_fd.h"
#include "host/cmd_runner.h"
#include "host/host_readers_internal.h"
#include "host/proc_cmdline.h"

namespace collect {
namespace ri = host::readers_internal;

namespace {

constexpr std::string_view kGauge = "gauge";
constexpr std::string_view kUpdaterCmdline = "agent-update/bin/agent-update";
// The updater runs for hours: a table of the last two seconds finds it as a fresh walk would,
// and in the one-second setup the groups of that second have taken one.
constexpr auto kUpdaterTableAge = std::chrono::seconds(2);

sample::MetricValue Sample(std::string_view metric, double value) {
  return sample::NewMetricValue(metric, kGauge, {}, value);
}

bool HttpAnswers(const std::string& url) {
  return core::HttpGet(url, {.read_body = false}).has_value();
}

}  // namespace

std::string PgrepFullLike(std::string_view literal, const std::string& proc_root) {
  return host::PgrepFullLikeUnder(literal, proc_root);
}

std::string PgrepFullLike(std::string_view literal, const host::ProcTable& table,
                          const host::HostFs& fs) {
  std::string out;
  const host::ProcDir dir(fs.Proc(""));
  if (!dir.is_open()) return out;
  for (const host::PidStat& st : table.procs) {
    const std::string name = std::to_string(st.pid);
    if (dir.FullLineHas(name, literal, &st.comm)) out.append(name).append("\n");
  }
  return out;
}

std::string CmdlineMatchCache::Scan(const host::ProcTable& table, const host::HostFs& fs) {
  std::string out;
  core::MutexLock lock(mu_);
  std::optional<host::ProcDir> dir;  // opened at the first process not seen before
  std::vector<Seen> now;
  now.reserve(table.procs.size());
  auto old = seen_.begin();
  for (const host::PidStat& st : table.procs) {
    // A zombie's command line reads empty, so pgrep matches it by its short name.
    if (st.state == 'Z') {
      if (literal_.size() <= 15 && st.comm.find(literal_) != std::string::npos)
        out.append(std::to_string(st.pid)).append("\n");
      continue;
    }
    // Both lists ascend by pid.
    while (old != seen_.end() && old->pid < st.pid) ++old;
    bool matches = false;
    // exec changes the short name, so a process seen before its exec is read again after it.
    if (old != seen_.end() && old->pid == st.pid && old->starttime == st.starttime &&
        old->comm == st.comm) {
      matches = old->matches;
    } else {
      if (!dir) {
        dir.emplace(fs.Proc(""));
        if (!dir->is_open()) return std::string();  // as the full scan answers
      }
      ++reads_;
      matches = dir->FullLineHas(std::to_string(st.pid), literal_, &st.comm);
    }
    now.push_back(Seen{st.pid, st.starttime, st.comm, matches});
    if (matches) out.append(std::to_string(st.pid)).append("\n");
  }
  seen_ = std::move(now);
  return out;
}

size_t CmdlineMatchCache::size() const {
  core::MutexLock lock(mu_);
  return seen_.size();
}

uint64_t CmdlineMatchCache::reads() const {
  core::MutexLock lock(mu_);
  return reads_;
}
namespace {

// text as one word of a shell command line.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::expected<std::string, std::string> UpdaterPidFrom(std::string_view pgrep_out) {
  const std::string_view pid = ri::Trim(pgrep_out);
  if (pid.empty()) return std::unexpected("process not exist");
  if (pid.find('\n') != std::string_view::npos) return std::unexpected("multiple process");
  return std::string(pid);
}

uint64_t DirectoryApparentBytes(const std::string& dir) {
  // The top is followed when it is a link: the spool's files are written through it. (du
  // would report the link's own few bytes.)
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return 0;
  uint64_t total = static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return total;
  // Multiply-linked files and every directory, so that neither a hard link nor a bind mount
  // of a parent counts twice or loops.
  std::set<std::pair<dev_t, ino_t>> seen{{st.st_dev, st.st_ino}};
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    const int no_follow = path.size() == dir.size() ? 0 : O_NOFOLLOW;  // only the top is followed
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow));
    if (fd.get() < 0) continue;
    const core::UniqueDir d(::fdopendir(fd.get()));
    if (!d) continue;
    (void)fd.release();  // the stream owns it now
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat entry;
      if (::fstatat(::dirfd(d.get()), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool is_dir = S_ISDIR(entry.st_mode);
      if ((is_dir || entry.st_nlink > 1) && !seen.emplace(entry.st_dev, entry.st_ino).second)
        continue;
      total += static_cast<uint64_t>(entry.st_size);
      if (is_dir) pending.push_back(path + "/" + e->d_name);
    }
  }
  return total;
}

AgentCollectors::AgentCollectors(ProcessCollectors& procs, ProcessCpuTable& cpu_table,
                                 ConfigSource config, AgentProbes probes)
    : procs_(procs),
      cpu_table_(cpu_table),
      config_(std::move(config)),
      probes_(std::move(probes)),
      updater_lines_(std::string(kUpdaterCmdline)) {
  if (!probes_.check_addr) probes_.check_addr = HttpAnswers;
  if (!probes_.spool_bytes) probes_.spool_bytes = DirectoryApparentBytes;
  // Starting pgrep twice a second cost more CPU than the agent's own work; the scan is the
  // same, over the shared process table's pids, reading only the command lines of processes
  // it has not seen.
  if (!probes_.pgrep_updater) {
    probes_.pgrep_updater = [this] {
      host::ProcTableSource& tables = procs_.tables();
      auto table = tables.Get(tables.clock().SteadyNow() - kUpdaterTableAge);
      return table ? updater_lines_.Scan(**table, tables.fs())
                   : PgrepFullLike(kUpdaterCmdline, tables.fs().Proc(""));
    };
  }
  if (probes_.self_pid == 0) probes_.self_pid = static_cast<int32_t>(::getpid());
}

std::expected<int32_t, std::string> AgentCollectors::GetPid() {
  auto text = UpdaterPidFrom(probes_.pgrep_updater());
  if (!text) return std::unexpected(std::move(text.error()));
  auto pid = ri::ParseInt(*text);
  if (!pid || *pid < 0 || *pid > INT32_MAX) return std::unexpected("invalid pid " + *text);
  return static_cast<int32_t>(*pid);
}

CollectorResult AgentCollectors::AgentMetrics() {
  auto cpu_of = [&](int32_t pid, std::string_view failed_line) {
    auto cpu = cpu_table_.GetProcessStat(pid, procs_.clock().SteadyNow());
    if (!cpu) {
      core::ERROR(failed_line, cpu.error());
      return 0.0;
    }
    return *cpu;
  };
  auto mem_of = [&](int32_t pid) { return procs_.GetMemUsage(pid).value_or(0); };

  std::vector<sample::MetricValue> out{
      Sample("sys.host.agent.alive", 1),
      Sample("sys.host.agent.cpu.usage",
             cpu_of(probes_.self_pid, "[funcs][AgentMetrics] get agent cpu by pid failed:")),
      Sample("sys.host.agent.memory.used", mem_of(probes_.self_pid)),
  };
  auto updater = GetPid();
  if (!updater) {
    core::ERROR("[funcs][AgentMetrics] get agent update pid failed:", updater.error());
    return out;
  }
  const int32_t pid = *updater;
  out.push_back(Sample("sys.host.agentupdate.cpu.usage",
                       cpu_of(pid, "[funcs][AgentMetrics] get agent update cpu by pid failed:")));
  out.push_back(Sample("sys.host.agentupdate.memory.used", mem_of(pid)));
  return out;
}

CollectorResult AgentCollectors::AgentAddrResolution() {
  const bool reachable = probes_.check_addr && probes_.check_addr(config_()->plugin.wget);
  return std::vector<sample::MetricValue>{
      Sample("sys.host.agent.addr.resolution", reachable ? 0 : 1)};
}

CollectorResult AgentCollectors::AgentRetry() {
  const auto [retry, gray] = probes_.retries ? probes_.retries() : std::pair<int64_t, int64_t>{};
  return std::vector<sample::MetricValue>{
      Sample("sys.host.agent.retry", static_cast<double>(retry)),
      Sample("sys.host.agent.gray.retry", static_cast<double>(gray)),
  };
}

CollectorResult AgentCollectors::FilledDataMetrics() {
  const std::string dir = config_()->resend.datadir;
  double volume = 0;
  // The total that `du -b` ends with, summed here instead of a shell, du and awk per tick;
  // du -b's line per subdirectory would also have made the reading fail and report 0. A
  // missing directory sums to 0.
  if (!dir.empty()) {
    auto bytes = SpoolBytes(dir);
    if (bytes) volume = std::floor(static_cast<double>(*bytes) / 1024 / 1024);
  }
  return std::vector<sample::MetricValue>{Sample("sys.host.filled.data.volume", volume)};
}

std::optional<uint64_t> AgentCollectors::SpoolBytes(const std::string& dir) {
  std::function<uint64_t()> sum = [bytes = probes_.spool_bytes, dir] { return bytes(dir); };
  if (!probes_.guard) return sum();
  // The command the sum replaces names the call in its log lines, as it did when it ran.
  const std::string command = "du -b " + ShellQuote(dir) + " | awk '{print int($1/1024/1024)}'";
  auto got = probes_.guard->Call(command, kSpoolSumWait, std::move(sum));
  if (got) return *got;
  if (got.error().why == host::StatfsGuard::Refusal::kNoWorker) {
    core::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", command, got.error().text);
  } else {
    // Timed out now or on an earlier tick and not back yet: du would have timed out again.
    core::ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", command);
  }
  return std::nullopt;
}

void AgentCollectors::UpdateProcessStat(std::stop_token stop) {
  ProcessCollectors::CpuWindow window = StartProcessStat();
  if (procs_.WaitCpuWindow(window, stop)) FinishProcessStat(window);
}

ProcessCollectors::CpuWindow AgentCollectors::StartProcessStat() {
  // Both over one common second, from their own stat files: no walk of /proc.
  std::vector<int32_t> pids{probes_.self_pid};
  if (auto updater = GetPid(); updater && *updater != probes_.self_pid) pids.push_back(*updater);
  return procs_.StartCpuWindowOfPids(std::move(pids));
}

void AgentCollectors::FinishProcessStat(ProcessCollectors::CpuWindow& window) {
  for (const auto& [pid, percent] : procs_.FinishCpuWindow(window)) {
    cpu_table_.AddProcessStat(pid, pid == probes_.self_pid ? std::max(percent, 0.0) : percent);
  }
}

}  // namespace collect
