#include "agent/agent.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "api/cache.h"
#include "api/reload.h"
#include "collect/scheduler.h"
#include "confine/cgroup.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/console.h"
#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/one_shot_upload.h"
#include "core/task_group.h"
#include "core/unique_fd.h"
#include "discovery/name_container.h"
#include "host/host_readers.h"
#include "metrics/gauges.h"
#include "rpc/conn_pool.h"
#include "upload/batcher.h"
#include "upload/spool.h"

namespace agent {

// The start sequence composes every subsystem; core is its everyday vocabulary.
using namespace core;

namespace {

// The monotonic reading printed into fatal.log counts from here (static initialisation, before
// main), so it tells how long the start took.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// The stop signals, and SIGHUP for a reload.
constexpr int kOwnSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
constexpr std::chrono::seconds kHeapTrimPeriod{60};

// The agent log cannot be opened: one line on standard output, then status 255.
[[noreturn]] void LogOpenFailed(const std::string& reason) {
  std::printf("Init Logger fail: %s\n", reason.c_str());
  std::fflush(stdout);
  std::exit(255);
}

// Reopens the agent log after a reload; a log that cannot be opened ends the agent.
void ReopenLogOrExit(const core::GlobalConfig& cfg) {
  if (auto opened = api::ReopenAgentLog(cfg); !opened) LogOpenFailed(opened.error());
}

}  // namespace

[[noreturn]] void PrintVersion() {
  std::fputs(kVersion, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::exit(0);
}

[[noreturn]] void RunOneShotUpload(const CommandLine& cmd) {
  core::ConfigStore config;
  if (auto loaded = config.Load(cmd.config, false); !loaded) core::ConsoleFatal(loaded.error());
  const OneShotResult result = OneShotUpload(config.Get()->http.listen_port, cmd.data);
  const std::string line = result.line + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::exit(result.status);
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

void CatchFatalInfo(const std::string& logdir) {
  const std::string path =
      (std::filesystem::path(logdir) / "fatal.log").lexically_normal().string();
  const core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660));
  if (fd.get() < 0) {
    const std::string err = core::ErrnoText("open", path, errno);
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
  ssize_t n = ::write(fd.get(), line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    const std::string err =
        n < 0 ? core::ErrnoText("write", path, errno) : fmt::format("write {}: short write", path);
    ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %s\n", err);
  }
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
  // Never destroyed: the forwarding handler refers to it until the process ends.
  static StopSignals* signals = new StopSignals();
  return *signals;
}

namespace {

// The thread that waits in StopSignals::Wait; read by the forwarding handler.
std::atomic<pid_t> g_waiter_tid{0};

// After Arm, a stop signal that the kernel hands to any other thread is sent on to the waiter,
// which blocks it and takes it with sigwait. Only async-signal-safe calls.
void ForwardToWaiter(int sig) {
  const int saved = errno;
  ::syscall(SYS_tgkill, ::getpid(), g_waiter_tid.load(), sig);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  for (int sig : kOwnSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0) ignored_at_start_[sig] = old.sa_handler == SIG_IGN;
  }
  // SIGHUP is blocked in every thread from here on (they inherit the mask), so one that comes
  // during the start waits for Wait. The stop signals keep their usual effect until Arm.
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
}

void StopSignals::OnReload(std::function<void()> reload) { reload_ = std::move(reload); }

void StopSignals::OnIdle(std::chrono::seconds every, std::function<void()> job) {
  idle_every_ = std::max(every, std::chrono::seconds(1));
  idle_job_ = std::move(job);
}

void StopSignals::Arm() {
  if (armed_) return;
  armed_ = true;
  g_waiter_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  // Blocked here first: the handler must never run on the thread it forwards to.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kOwnSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction forward {};
  forward.sa_handler = ForwardToWaiter;
  forward.sa_flags = SA_RESTART;
  sigfillset(&forward.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &forward, nullptr);
}

int StopSignals::Wait() {
  Arm();
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kOwnSignals) sigaddset(&set, sig);
  const timespec idle{.tv_sec = idle_every_.count(), .tv_nsec = 0};
  for (;;) {
    int sig = 0;
    if (idle_job_) {
      sig = ::sigtimedwait(&set, nullptr, &idle);
      if (sig < 0) {
        if (errno == EAGAIN) idle_job_();
        continue;
      }
    } else if (sigwait(&set, &sig) != 0) {
      continue;
    }
    if (sig != SIGHUP) return sig;
    // A SIGHUP ignored when the process began (nohup) stays ignored.
    if (!ignored_at_start_[SIGHUP] && reload_) reload_();
  }
}

Agent::Agent(AgentOptions options)
    : options_(std::move(options)),
      notifier_(core::ServiceNotifier::FromEnvironment()),
      clock_(options_.clock != nullptr ? *options_.clock : real_clock_),
      host_fs_(options_.host ? *options_.host : host::HostFs::FromEnvironment()),
      self_(host_fs_),
      process_stats_(self_),
      gauges_(registry_),
      exposition_(registry_),
      // The API, the only reader of the exposition, starts after the batcher exists.
      self_metrics_(api::SelfMetricsSources{
          .transfer = &stats_,
          .builtin = &counters_,
          .plugins = &plugin_stats_,
          .queued =
              [this] {
                return receive_data_ ? receive_data_->Queue().Size() + receive_data_->BatchLen()
                                     : 0;
              },
          .spool_dirs =
              [this] {
                const auto cfg = config_.Get();
                std::vector<std::pair<std::string, std::string>> dirs;
                if (!cfg->resend.datadir.empty()) dirs.emplace_back("regular", cfg->resend.datadir);
                if (!cfg->resend.datadirgray.empty()) {
                  dirs.emplace_back("gray", cfg->resend.datadirgray);
                }
                return dirs;
              },
      }) {
  registry_.Register(process_stats_);
  registry_.Register(exposition_);
  registry_.Register(self_metrics_);
  registry_.Register(spool_space_removed_);
}

std::expected<void, std::string> Agent::Readiness() {
  const auto cfg = config_.Get();
  if (!cfg->zk.empty()) {
    const auto conn = zk_pool_ ? zk_pool_->Stored(cfg->zk) : nullptr;
    if (conn == nullptr || conn->State() != discovery::ZkState::kConnected) {
      return std::unexpected("no session with the name service at " + cfg->zk);
    }
  }
  const int64_t since = stats_.undelivered_since_ms.load();
  if (since == 0) return {};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow().time_since_epoch())
          .count();
  const int64_t window_s = 3 * std::max<int64_t>(1, cfg->package.frequency);
  if (now - since <= window_s * 1000) return {};
  return std::unexpected(fmt::format(
      "no batch delivered to the transfer service for {} s (three flush periods are {} s)",
      (now - since) / 1000, window_s));
}

Agent::~Agent() { Shutdown(); }

void Agent::Shutdown() {
  // The API first: its routes reach into everything below. Then producers, then what they
  // feed: collector groups, samplers, the batcher, the spool refills, the pools' sweepers and
  // the name service.
  api_server_.reset();
  // The sweeps reach into the pools and the log sweeper; each removal waits for a running pass.
  if (names_) names_->ClearPeriodic();
  ClearLogSweep();
  log_sweeper_.reset();
  agent_stats_.reset();
  scheduler_.reset();
  samplers_.reset();
  kernel_log_.reset();
  agent_collectors_.reset();
  process_collectors_.reset();
  collectors_.reset();
  // The control tasks before the registry they drive; the registry joins the plugin tasks.
  heartbeat_tasks_.reset();
  plugin_registry_.reset();
  plugin_runner_.reset();
  hbs_client_.reset();
  receive_data_.reset();
  spool_.reset();
  cgroup_.reset();
  transfer_client_.reset();
  hbs_pool_.reset();
  transfer_pool_.reset();
  reresolve_ = std::jthread();
  names_.reset();
  zk_pool_.reset();
}

void Agent::ResolveAddressIfMissing() {
  if (HasAddress(config_.Get()->ip)) return;
  Console("[INFO][main][main] ip is not configured,resolve it");
  DialPolicy dial = options_.dial;
  dial.sshd_config = host_fs_.Etc("ssh/sshd_config");
  if (auto found = InitLocalIp(config_, clock_, true, dial, std::stop_token{}); !found) {
    ConsoleFatal(found.error());
  }
  // The address may change (DHCP, a moved interface), so it is found once more later; that
  // resolution writes to the agent log and, like the first, ends the process if it fails.
  reresolve_ = std::jthread([this, delay = options_.reresolve_delay, dial](std::stop_token stop) {
    NameThisThread("reresolve-ip");
    if (!clock_.SleepFor(stop, delay)) return;
    if (auto found = InitLocalIp(config_, clock_, false, dial, stop); !found) {
      ConsoleFatal(found.error());
    }
  });
}

void Agent::Start() {
  // First, before any thread exists, so that every thread inherits the blocked stop signals.
  signals_ = &StopSignals::Install();
  // A peer that closes a socket must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  (void)HasAddress("");  // compiles the address pattern

  if (auto loaded = config_.Load(options_.config_path, true); !loaded) {
    ConsoleFatal(loaded.error());
  }
  {
    auto cfg = config_.Get();
    if (auto opened = InitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix,
                                 cfg->log.logsize, cfg->log.loglevel);
        !opened) {
      LogOpenFailed(opened.error());
    }
  }
  auto config_source = [this] { return config_.Get(); };

  zk_pool_ = std::make_unique<discovery::ZkConnPool>(discovery::SessionOptions(*config_.Get()));
  names_ = std::make_unique<discovery::NameContainer>(*zk_pool_, config_, clock_);
  names_->InitNameService();

  ResolveAddressIfMissing();

  // The pools' sweepers run until Shutdown; every new connection is counted and shown.
  auto list_addrs =
      [this](std::string_view short_name) -> std::expected<std::set<std::string>, std::string> {
    auto addrs = names_->GetAllServiceAddr(short_name);
    if (!addrs) return std::unexpected(std::move(addrs.error().text));
    return std::move(*addrs);
  };
  transfer_pool_ = std::make_unique<rpc::GrpcCache>(clock_, config_, list_addrs, [this] {
    const int64_t n = ++pool_stats_.transfer_create_grpc_connections;
    gauges_.transfer_conn_create_nums.WithLabelValues({"TransferCreate"})
        .Set(static_cast<double>(n));
  });
  // The heartbeat client counts the connections it had newly made.
  hbs_pool_ = std::make_unique<rpc::GrpcCache>(clock_, config_, list_addrs);
  // The pools' sweeps, each every rpc::kSweepPeriod (the first one period from now), on the
  // name service's task: they follow what it lists.
  names_->AddPeriodic(rpc::kSweepPeriod, rpc::kSweepPeriod,
                      [this] { transfer_pool_->SweepExpireConns("transferns"); });
  names_->AddPeriodic(rpc::kSweepPeriod, rpc::kSweepPeriod,
                      [this] { hbs_pool_->SweepExpireConns("heartbeatns"); });
  transfer_client_ = std::make_unique<upload::TransferClient>(
      config_, stats_, *transfer_pool_,
      [this](std::string_view short_name) { return names_->GetInstance(short_name); });

  cgroup_ =
      std::make_unique<confine::CGroup>(confine::CGroupHost::Real(host_fs_), config_source, clock_);
  cgroup_->SetCGroupSwitch();

  hbs_client_ = std::make_unique<control::HeartbeatClient>(config_, clock_, *hbs_pool_, pool_stats_,
                                                           registry_);
  plugin_runner_ =
      std::make_unique<control::PluginRunner>(config_, clock_, *transfer_client_, plugin_stats_);
  plugin_registry_ = std::make_unique<control::PluginRegistry>(*plugin_runner_, clock_);
  heartbeat_tasks_ = std::make_unique<control::HeartbeatTasks>(
      config_, clock_, *hbs_client_, klog_conf_, watch_lists_, *plugin_registry_, plugin_stats_,
      registry_);
  heartbeat_tasks_->StartUpdateKlogConf();

  {
    auto cfg = config_.Get();
    // The road of a sample: queue -> batcher -> transfer client -> pool, and batcher -> spool.
    spool_ = std::make_unique<upload::Spool>(config_, clock_, stats_, *transfer_client_);
    receive_data_ = std::make_unique<upload::ReceiveData>(
        config_, clock_, stats_, *transfer_client_, cfg->package.queuelen,
        upload::BatcherOptions{.store = [this](upload::SampleSpan batch, const std::string& dir) {
          spool_->StartToStore(batch, dir);
        }});
    receive_data_->StartStoreMetricValue(cfg->package.queuelen,
                                         std::chrono::seconds(cfg->package.frequency));
  }

  collectors_ =
      std::make_unique<collect::HostCollectors>(host_fs_, registry_, config_source, clock_);
  process_collectors_ = std::make_unique<collect::ProcessCollectors>(host_fs_, registry_, clock_,
                                                                     watch_lists_, process_cpu_);
  agent_collectors_ = std::make_unique<collect::AgentCollectors>(
      *process_collectors_, process_cpu_, config_source,
      collect::AgentProbes{
          .retries =
              [this] {
                return std::pair<int64_t, int64_t>(stats_.transfer_retry_num.load(),
                                                   stats_.transfer_gray_retry_num.load());
              },
          // The spool sum on the statfs worker: the df and filled groups share a thread.
          .guard = &collectors_->statfs_guard(),
      });
  // The kernel-log follower waits for the first keyword rules; its collector joins a group.
  kernel_log_ = std::make_unique<control::CollectKernelLog>(
      host_fs_, config_.Get()->log.logdir, clock_, [this] { return klog_conf_.Rules(); },
      [this] { return klog_conf_.KlogConfInited(); },
      control::CollectKernelLog::Options{.kmsg_path = host_fs_.Root("/dev/kmsg")},
      [this](std::stop_token stop) { return klog_conf_.WaitKlogConfInited(stop); });
  const std::vector<collect::FuncsAndInterval> mappers = collect::BuildMappers(
      *config_.Get(), *collectors_,
      collect::MoreCollectors{
          .procs = process_collectors_.get(),
          .agent = agent_collectors_.get(),
          .kernel_log = [this] { return collect::CollectorResult(kernel_log_->KernelLog()); }});
  collect::SamplerSteps steps = collect::Samplers::StepsOf(*collectors_);
  {
    // Those groups take their own readings around their ticks (their mappers' lead).
    const auto cfg = config_.Get();
    if (collect::ReadsAroundTicks(*cfg, cfg->interval.cpu)) steps.cpu = {};
    if (collect::ReadsAroundTicks(*cfg, cfg->interval.diskio)) steps.disk = {};
  }
  // The process samplers' second readings are left to the samplers' timer.
  auto two_readings = [](auto start, auto finish) -> collect::TwoReadingStep {
    return [start, finish](std::stop_token stop) -> std::optional<collect::SecondReading> {
      auto window = std::make_shared<collect::ProcessCollectors::CpuWindow>(start(stop));
      if (!window->Waits()) {
        finish(*window);  // answers that needed no second reading
        return std::nullopt;
      }
      return collect::SecondReading{window->until, [window, finish] { finish(*window); }};
    };
  };
  steps.agent =
      two_readings([this](std::stop_token) { return agent_collectors_->StartProcessStat(); },
                   [this](collect::ProcessCollectors::CpuWindow& w) {
                     agent_collectors_->FinishProcessStat(w);
                   });
  steps.proc = two_readings(
      [this](std::stop_token stop) { return process_collectors_->StartCommonProcessStat(stop); },
      [this](collect::ProcessCollectors::CpuWindow& w) {
        process_collectors_->FinishCommonProcessStat(w);
      });
  samplers_ = std::make_unique<collect::Samplers>(
      std::move(steps), clock_, config_source,
      [this](const std::function<void(GlobalConfig&)>& edit) { config_.Update(edit); });
  samplers_->Start();
  kernel_log_->Start();

  {
    auto cfg = config_.Get();
    spool_->StartFillPointTimer(cfg->resend.datadir);
    if (!cfg->transfer.gray.empty()) spool_->StartFillPointTimer(cfg->resend.datadirgray);
  }

  heartbeat_tasks_->StartSyncMinePlugins();
  heartbeat_tasks_->StartReportVersion();
  heartbeat_tasks_->StartUpdateHeartbeatAlive();
  log_sweeper_ = std::make_unique<LogSweeper>(config_, clock_);
  // On the log's writer: the sweep works on the log's own disk.
  SetLogSweep([this] { log_sweeper_->CleanLogPass(); }, clock_, clock_.SteadyNow(),
              kCleanLogPeriod);
  StartApi();
  // The road of a built-in sample: each group stamps its samples and puts them into the send
  // queue, waiting while it is full.
  scheduler_ = std::make_unique<collect::Scheduler>(
      clock_, counters_, config_source,
      [this](std::vector<sample::MetricValue>& v, std::stop_token stop) {
        return receive_data_->PutMany(v, stop);
      });
  scheduler_->Collect(mappers);

  // A total of 0 keeps the configured memory limit as it is.
  uint64_t total_mem_kib = 0;
  if (auto mem = host::MemInfo(host_fs_); mem) {
    total_mem_kib = mem->mem_total;
  } else {
    core::ERROR("[main] get memory info failed:", mem.error());
  }
  cgroup_->DeleteCGroupsMountPoint();
  cgroup_->StartCGroup(total_mem_kib);

  signals_->Arm();

  // Proxy URLs may carry credentials; only the masked form is printed.
  const char* http_proxy = std::getenv("http_proxy");
  const char* https_proxy = std::getenv("https_proxy");
  std::printf("%s\n%s\n[main] start agent success\n",
              MaskProxyUserinfo(http_proxy != nullptr ? http_proxy : "").c_str(),
              MaskProxyUserinfo(https_proxy != nullptr ? https_proxy : "").c_str());
  std::fflush(stdout);
  INFO("[main] start agent success");
  (void)notifier_.Notify("READY=1");
  // From here a reload is announced after the readiness, never before it.
  signals_->OnReload([this] { (void)Reload(); });
  // The collection and the sends free what they allocate every tick, but malloc keeps the
  // freed pages; returning them once a minute keeps the resident size near what is in use.
  signals_->OnIdle(kHeapTrimPeriod, [] { ::malloc_trim(0); });

  CatchFatalInfo(config_.Get()->log.logdir);
}

void Agent::StartApi() {
  auto pool_view = [](const std::unique_ptr<rpc::GrpcCache>& pool) {
    return api::PoolView{.conn_nums = [&pool] { return pool->GetConnNums(); },
                         .conn_info = [&pool] { return pool->GetConnInfo(); }};
  };
  agent_stats_ = std::make_unique<api::AgentStats>(api::StatsSources{
      .transfer = &stats_,
      .pools = &pool_stats_,
      .builtin = &counters_,
      .plugins = &plugin_stats_,
      .gauge_series = &registry_.series(),
      .transfer_pool = pool_view(transfer_pool_),
      .hbs_pool = pool_view(hbs_pool_),
      .self = self_,
  });
  api_server_ = std::make_unique<api::ApiServer>(api::ApiDeps{
      .config = config_,
      .sender = *transfer_client_,
      .stats = *agent_stats_,
      .exposition = exposition_,
      .reopen_log = nullptr,
      .disk_cache = [this] { return api::DiskCacheJson(collectors_->disk_history()); },
      .proc_cache = [this] { return api::ProcCacheJson(collectors_->cpu_history()); },
      .heartbeat = hbs_client_.get(),
      .ready = [this] { return Readiness(); },
      .reload = [this] { return Reload(); },
  });
  if (auto started = api_server_->StartHttp(); !started) {
    // The console already has the reason; a second agent on the port must not run half-way.
    FlushLog(2000);
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

std::expected<void, std::string> Agent::Reload() {
  (void)notifier_.NotifyReloading();
  // A refused file keeps the running configuration.
  auto reloaded = api::ReloadConfig(config_, ReopenLogOrExit);
  (void)notifier_.Notify("READY=1");
  return reloaded;
}

void Agent::Stop() {
  const std::string_view desc = SignalDescription(signals_->Wait());
  (void)notifier_.Notify("STOPPING=1");
  Console(fmt::format("[main] stop begin.Signal: {}", desc));
  INFOF("[main] stop agent.Signal: %s\n", desc);
}

void Agent::SpoolAtStop() {
  // A send in flight gets this long to end before its batch is spooled from under it; the
  // whole stop, the log flush included, stays well inside systemd's TimeoutStopSec of 15.
  constexpr auto kSendWait = std::chrono::seconds(3);
  constexpr auto kBound = std::chrono::seconds(6);
  struct Done {
    core::Mutex mu;
    core::CondVar cv;
    bool done ABSL_GUARDED_BY(mu) = false;
  };
  auto done = std::make_shared<Done>();
  // On a thread of its own so that a spool disk that hangs cannot hold the stop; the process
  // ends without joining it.
  std::thread([this, done, deadline = std::chrono::steady_clock::now() + kSendWait] {
    NameThisThread("spool-at-stop");
    (void)receive_data_->SpoolAtStop(deadline);
    core::MutexLock lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  core::MutexLock lock(done->mu);
  if (!done->cv.wait_for(lock, kBound,
                         [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(done->mu) { return done->done; })) {
    ERRORF("[main] spooling the queue at stop did not end in %d s\n", kBound.count());
  }
}

void Agent::WaitForStop() {
  Stop();
  if (receive_data_ && config_.Get()->resend.enabled) SpoolAtStop();
  Console("[main] stopping agent ok");
  // Unlike the samples, the last log lines are worth two seconds: they say why the agent ended.
  FlushLog(2000);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace agent
