#include "agent/agent.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "collect/scheduler.h"
#include "confine/cgroup.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/console.h"
#include "core/log.h"
#include "discovery/name_container.h"
#include "host/host_readers.h"
#include "metrics/gauges.h"
#include "upload/batcher.h"
#include "upload/conn_pool.h"
#include "upload/spool.h"

namespace agent {

// The start sequence composes every subsystem; core is its everyday vocabulary.
using namespace core;

namespace {

// The monotonic reading printed into fatal.log counts from here (static initialisation, before
// main), so it tells how long the start took.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

}  // namespace

[[noreturn]] void PrintVersion() {
  std::fputs(kVersion, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::exit(0);
}

[[noreturn]] void RunOneShotUpload(const CommandLine& cmd) {
  LoadConfig(cmd.config, false);
  // Joins here: the one-shot upload, Update(cmd.data), which posts to the local API and ends
  // the process with 0 or 1. Until it is built, -u reports that it cannot upload.
  std::fputs("error: upload mode is not available in this build\n", stdout);
  std::fflush(stdout);
  std::exit(1);
}

std::string MaskProxyUserinfo(std::string_view url) {
  size_t start = 0;
  if (size_t scheme = url.find("://");
      scheme != std::string_view::npos &&
      url.substr(0, scheme).find_first_of("/?#@") == std::string_view::npos) {
    start = scheme + 3;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const bool has_password = authority.substr(0, at).find(':') != std::string_view::npos;
  return fmt::format("{}{}{}", url.substr(0, start), has_password ? "***:***" : "***",
                     url.substr(start + at));
}

std::string StartTimeText(const std::tm& local, long nanos, std::chrono::nanoseconds since_start) {
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long offset = local.tm_gmtoff;
  const char offset_sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  out += fmt::format(" {}{:02}{:02} {}", offset_sign, offset / 3600, offset % 3600 / 60,
                     local.tm_zone != nullptr ? local.tm_zone : "");
  long long mono = since_start.count();
  const char mono_sign = mono < 0 ? '-' : '+';
  if (mono < 0) mono = -mono;
  out += fmt::format(" m={}{}.{:09}", mono_sign, mono / 1000000000, mono % 1000000000);
  return out;
}

void catchFatalInfo() {
  const std::string path =
      (std::filesystem::path(Config()->log.logdir) / "fatal.log").lexically_normal().string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    const std::string err = fmt::format("open {}: {}", path, std::strerror(errno));
    INFOF("[main] open fatal path err: %s \n", err);
    std::printf("[main] open fatal path err: %s \n", err.c_str());
    std::fflush(stdout);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  const long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           now - std::chrono::system_clock::from_time_t(secs))
                                           .count());
  const std::string line =
      "agent start time: " +
      StartTimeText(local, nanos, std::chrono::steady_clock::now() - kProcessStart) + "\n";
  // One write of the whole line: O_APPEND keeps concurrent starts from interleaving.
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    const std::string err = n < 0 ? fmt::format("write {}: {}", path, std::strerror(errno))
                                  : fmt::format("write {}: short write", path);
    ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %s\n", err);
  }
  ::close(fd);
}

std::string_view SignalDescription(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal";
  }
}

StopSignals& StopSignals::Install() {
  // Never destroyed: the waiter thread refers to it until the process ends.
  static StopSignals* signals = new StopSignals();
  return *signals;
}

StopSignals::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) {
    sigaddset(&set, sig);
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0) ignored_at_start_[sig] = old.sa_handler == SIG_IGN;
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([this, set] { WaiterLoop(set); }).detach();
}

void StopSignals::WaiterLoop(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    {
      std::lock_guard lock(mu_);
      if (waiting_) {
        signal_ = sig;
        cv_.notify_all();
        return;
      }
    }
    if (ignored_at_start_[sig]) continue;
    // Nobody waits yet (the start sequence is still running): the signal has its usual effect.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
}

void StopSignals::Arm() {
  std::lock_guard lock(mu_);
  waiting_ = true;
}

int StopSignals::Wait() {
  std::unique_lock lock(mu_);
  waiting_ = true;
  cv_.wait(lock, [this] { return signal_ != 0; });
  return signal_;
}

Agent::Agent(AgentOptions options)
    : options_(std::move(options)),
      host_fs_(host::HostFs::FromEnvironment()),
      cgroup_(confine::CGroupHost::Real(host_fs_), [] { return Config(); }),
      // The process-wide gauges: the upload code sets its connection gauges there too.
      collectors_(
          host_fs_, metrics::Gauges(), [] { return Config(); }, clock_),
      samplers_(
          collect::Samplers::StepsOf(collectors_), clock_, [] { return Config(); }, UpdateConfig),
      scheduler_(
          clock_, counters_, [] { return Config(); },
          // The road of a built-in sample: each group stamps its samples and puts them
          // into the send queue, waiting while it is full.
          [](sample::MetricValue v, std::stop_token stop) {
            return upload::ReceiveDataCache().Put(std::move(v), stop);
          }) {}

void Agent::ResolveAddressIfMissing() {
  if (HasAddress(Config()->ip)) return;
  Console("[INFO][main][main] ip is not configured,resolve it");
  DialPolicy dial = options_.dial;
  dial.sshd_config = host_fs_.Etc("ssh/sshd_config");
  InitLocalIp(true, dial, std::stop_token{});
  // The address may change (DHCP, a moved interface), so it is found once more later; that
  // resolution writes to the agent log and, like the first, ends the process if it fails.
  reresolve_ =
      std::jthread([delay = options_.reresolve_delay, dial](std::stop_token stop) {
        if (!SleepFor(stop, delay)) return;
        InitLocalIp(false, dial, stop);
      });
}

void Agent::Start() {
  // First, before any thread exists, so that every thread inherits the blocked stop signals.
  signals_ = &StopSignals::Install();
  // A peer that closes a socket must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  (void)HasAddress("");  // compiles the address pattern

  LoadConfig(options_.config_path, true);
  {
    auto cfg = Config();
    InitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix, cfg->log.logsize,
               cfg->log.loglevel);
  }

  discovery::InitNameService();

  ResolveAddressIfMissing();

  // The pools are made empty on first use; their sweepers run for the life of the process.
  (void)upload::GGrpcCache();
  (void)upload::HbsGrpcCache();
  tasks_.push_back(upload::StartClearExpireConns(upload::GGrpcCache(), "transferns"));
  tasks_.push_back(upload::StartClearExpireConns(upload::HbsGrpcCache(), "heartbeatns"));

  cgroup_.SetCGroupSwitch();

  // Joins here (task): UpdateKlogConf().

  {
    auto cfg = Config();
    upload::InitReceiveDataCache(cfg->package.queuelen);
    upload::StoreMetricValue(cfg->package.queuelen);
    upload::PackageDataTimer(cfg->package.frequency);
  }

  const std::vector<collect::FuncsAndInterval> mappers =
      collect::BuildMappers(*Config(), collectors_);
  samplers_.Start();

  {
    auto cfg = Config();
    upload::FillPointTimmer(cfg->resend.datadir);
    if (!cfg->transfer.gray.empty()) upload::FillPointTimmer(cfg->resend.datadirgray);
  }

  // Joins here (inline): SyncMinePlugins(), which starts its own tasks.
  // Joins here (tasks, in this order): ReportVersion(), UpdateHeartbeatAlive(), CleanLog(),
  // StartHttp().
  scheduler_.Collect(mappers);

  // A total of 0 keeps the configured memory limit as it is.
  uint64_t total_mem_kib = 0;
  if (auto mem = host::MemInfo(host_fs_); mem) {
    total_mem_kib = mem->mem_total;
  } else {
    core::ERROR("[main] get memory info failed:", mem.error());
  }
  cgroup_.DeleteCGroupsMountPoint();
  cgroup_.StartCGroup(total_mem_kib);

  signals_->Arm();

  // Proxy URLs may carry credentials; only the masked form is printed.
  const char* http_proxy = std::getenv("http_proxy");
  const char* https_proxy = std::getenv("https_proxy");
  std::printf("%s\n%s\n[main] start agent success\n",
              MaskProxyUserinfo(http_proxy != nullptr ? http_proxy : "").c_str(),
              MaskProxyUserinfo(https_proxy != nullptr ? https_proxy : "").c_str());
  std::fflush(stdout);
  INFO("[main] start agent success");

  catchFatalInfo();
}

bool Agent::stop() {
  const std::string_view desc = SignalDescription(signals_->Wait());
  Console(fmt::format("[main] stop begin.Signal: {}", desc));
  INFOF("[main] stop agent.Signal: %s\n", desc);
  return true;
}

void Agent::WaitForStop() {
  if (stop()) Console("[main] stopping agent ok");
  // Unlike the samples, the last log lines are worth two seconds: they say why the agent ended.
  FlushLog(2000);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace agent
