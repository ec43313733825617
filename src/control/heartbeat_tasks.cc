#include "control/heartbeat_tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "core/unique_fd.h"
#include "core/version.h"

namespace control {
namespace {

// Closes a directory stream on every way out.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Ticker::Ticker(core::SteadyTime start, std::chrono::seconds period)
    : period_(std::chrono::duration_cast<core::SteadyTime::duration>(period)),
      next_(start + period_) {}

void Ticker::Take(core::SteadyTime now) {
  now = std::max(now, next_);
  next_ += ((now - next_) / period_ + 1) * period_;
}

LinePrinter StdoutPrinter() {
  return [](const std::string& line) {
    // fputs adds no newline, so the line must bring its own.
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  };
}

std::chrono::seconds PeriodOrMinute(int64_t seconds) { return core::SecondsOr(seconds, 60); }

MonitorItemMap MonitorItemMapOf(const telvar3::MonitorItemsResponse& resp) {
  MonitorItemMap out;
  for (const auto& item : resp.monitoritems()) {
    if (item.scriptmd5().empty()) continue;
    // emplace would keep the first item of a repeated sum; this keeps the last.
    out.insert_or_assign(item.scriptmd5(), item);
  }
  return out;
}

std::expected<void, std::string> SweepPluginDir(const std::string& dir,
                                                const telvar3::MonitorItemsResponse& resp,
                                                const LinePrinter& print) {
  // Every removal is relative to this one open directory, so no name can lead outside it,
  // even when the path of dir is changed while the sweep runs.
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A directory that does not exist yet holds nothing stale; the plugin runner creates it.
    if (errno == ENOENT) return {};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.get()));
  if (!d) return std::unexpected(std::string(std::strerror(errno)));
  const int dir_fd = fd.release();  // the stream owns it now
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(std::string(std::strerror(errno)));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const bool used = std::any_of(resp.monitoritems().begin(), resp.monitoritems().end(),
                                  [&](const telvar3::MonitorItem& item) {
                                    return item.scriptname().find(name) != std::string::npos;
                                  });
    if (used) continue;
    // unlinkat removes a symbolic link itself, never its target; a directory is only removed
    // when empty (no recursion).
    int rc = ::unlinkat(dir_fd, name.c_str(), 0);
    if (rc != 0 && (errno == EISDIR || errno == EPERM)) {
      rc = ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
    print(core::Sprintf(rc == 0 ? "[cron][syncMinePlugins] Succeed to delete file: %s\n"
                                : "[cron][syncMinePlugins] Fail to delete file: %s\n",
                        name));
  }
  return {};
}

PluginGauges::PluginGauges(metrics::Registry& registry)
    : plugin_current_latency(
          registry, {"sys", "host", "plugin_current_latency", "node plugin current latency"},
          {"plugin"}),
      plugin_max_latency(registry, {"sys", "host", "plugin_max_latency", "node plugin max latency"},
                         {"plugin"}),
      plugin_fail_num(registry, {"sys", "host", "plugin_fail_num", "node plugin fail number"},
                      {"plugin"}) {}

HeartbeatTasks::HeartbeatTasks(core::ConfigStore& config, core::Clock& clock, Heartbeat& client,
                               KlogConfCache& klog, WatchLists& watch, PluginControl& plugins,
                               const PluginStats& stats, metrics::Registry& registry,
                               HeartbeatTaskOptions options)
    : config_(config),
      clock_(clock),
      client_(client),
      klog_(klog),
      watch_(watch),
      plugins_(plugins),
      stats_(stats),
      gauges_(registry),
      options_(std::move(options)) {}

HeartbeatTasks::~HeartbeatTasks() { Stop(); }

void HeartbeatTasks::Stop() {
  tasks_.Stop();
  // The outcomes of the calls under way are still queued into the state of this object.
  core::MutexLock lock(mu_);
  while (in_flight_ > 0) calls_ended_.wait(lock);
}

bool HeartbeatTasks::Idle() {
  core::MutexLock lock(mu_);
  if (!waiting_ || !ready_.empty()) return false;
  const core::SteadyTime now = clock_.SteadyNow();
  return std::none_of(timers_.begin(), timers_.end(),
                      [&](const std::optional<Timer>& t) { return t && t->due <= now; });
}

int HeartbeatTasks::CallsUnderWay() {
  core::MutexLock lock(mu_);
  return in_flight_;
}

void HeartbeatTasks::Post(Step step) {
  core::MutexLock lock(mu_);
  ready_.push_back(std::move(step));
  wake_.request_stop();
  if (!std::exchange(started_, true)) {
    tasks_.Start("hbs", [this](std::stop_token stop) { Run(stop); });
  }
}

void HeartbeatTasks::At(TaskId task, core::SteadyTime due, Step step) {
  core::MutexLock lock(mu_);
  timers_[task] = Timer{due, std::move(step)};
  wake_.request_stop();
}

void HeartbeatTasks::After(TaskId task, std::chrono::seconds d, Step step) {
  At(task, clock_.SteadyNow() + std::chrono::duration_cast<core::SteadyTime::duration>(d),
     std::move(step));
}

void HeartbeatTasks::AtTick(TaskId task, Ticker& ticker, Step step) {
  At(task, ticker.Next(), [this, &ticker, step = std::move(step)]() mutable {
    ticker.Take(clock_.SteadyNow());
    step();
  });
}

template <typename T, typename StartFn, typename Handle>
void HeartbeatTasks::Call(StartFn start, Handle handle) {
  {
    core::MutexLock lock(mu_);
    ++in_flight_;
  }
  start(CallDone<T>(
      [this, handle = std::move(handle)](std::expected<T, std::string> outcome) mutable {
        core::MutexLock lock(mu_);
        if (--in_flight_ == 0) calls_ended_.notify_all();
        ready_.push_back([handle = std::move(handle), outcome = std::move(outcome)]() mutable {
          handle(std::move(outcome));
        });
        wake_.request_stop();
      }));
}

void HeartbeatTasks::Run(std::stop_token stop) {
  core::MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    if (!ready_.empty()) {
      Step step = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      step();
      lock.lock();
      continue;
    }
    std::optional<Timer>* next = nullptr;
    for (auto& t : timers_) {
      if (t && (next == nullptr || t->due < (*next)->due)) next = &t;
    }
    if (next != nullptr && (*next)->due <= clock_.SteadyNow()) {
      Step step = std::move((*next)->step);
      next->reset();
      lock.unlock();
      step();
      lock.lock();
      continue;
    }
    // Sleeps until the earliest timer, or, with none, until work comes; a new step, timer or
    // outcome, and Stop, end the wait.
    wake_ = std::stop_source();
    std::stop_source wake = wake_;
    std::stop_callback on_stop(stop, [wake]() mutable { wake.request_stop(); });
    waiting_ = true;
    if (next != nullptr) {
      const core::SteadyTime due = (*next)->due;
      lock.unlock();
      clock_.SleepUntil(wake.get_token(), due);
      lock.lock();
    } else {
      work_.wait(lock, wake.get_token(), [] { return false; });
    }
    waiting_ = false;
  }
}

void HeartbeatTasks::StartUpdateKlogConf() {
  Post([this] {
    klog_.SetKlogConfInited(false);
    klog_ticker_.emplace(clock_.SteadyNow(), kKlogConfPeriod);
    KlogUpdate();
  });
}

void HeartbeatTasks::StartSyncMinePlugins() {
  Post([this] {
    sync_period_ = PeriodOrMinute(config_.Get()->heartbeat.interval);
    SyncWait();
  });
  Post([this] {
    gauge_period_ = PeriodOrMinute(config_.Get()->heartbeat.interval);
    GaugeCycle();
  });
}

void HeartbeatTasks::StartReportVersion() {
  Post([this] {
    version_ticker_.emplace(clock_.SteadyNow(), kVersionRetry);
    VersionTick();
  });
}

void HeartbeatTasks::StartUpdateHeartbeatAlive() {
  Post([this] {
    alive_period_ = PeriodOrMinute(config_.Get()->heartbeat.alive_interval);
    alive_count_ = options_.alive_count_start;
    AliveWait();
  });
}

void HeartbeatTasks::AliveWait() {
  if (alive_count_ >= kAliveCountLimit) {
    core::INFOF(
        "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    alive_count_ = 0;
  }
  After(kAlive, alive_period_, [this] { AliveSignal(); });
}

void HeartbeatTasks::AliveSignal() {
  const int64_t count = ++alive_count_;
  Call<telvar3::HeartbeatAliveResponse>(
      [this, count](auto done) {
        client_.StartMineHeartbeatAlive(count, config_.Get()->ip, std::move(done));
      },
      [this, count](std::expected<telvar3::HeartbeatAliveResponse, std::string> resp) {
        if (!resp) {
          core::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s",
                       count, resp.error());
        } else {
          core::DEBUGF(
              "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
              "duration:%d\n",
              resp->count(), resp->timestamp(), std::chrono::nanoseconds(alive_period_).count());
        }
        AliveWait();
      });
}

void HeartbeatTasks::KlogUpdate() {
  Call<telvar3::KernelLogConfResponse>(
      [this](auto done) { client_.StartMineKernelLogKeywords(config_.Get()->ip, std::move(done)); },
      [this](std::expected<telvar3::KernelLogConfResponse, std::string> resp) {
        const int64_t cycle = ++klog_cycle_;
        if (!resp) {
          core::ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", cycle,
                       resp.error());
        } else if (const size_t n = klog_.UpdateKlogConfCache(*resp); n > 0) {
          core::DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, cycle);
          klog_.SetKlogConfInited(true);
        } else {
          core::ERRORF("[cron][UpdataKlogConf] klog config is none, count:%d", cycle);
        }
        AtTick(kKlog, *klog_ticker_, [this] { KlogUpdate(); });
      });
}

void HeartbeatTasks::VersionTick() {
  AtTick(kVersion, *version_ticker_, [this] { VersionReport(); });
}

void HeartbeatTasks::VersionReport() {
  Call<void>(
      [this](auto done) {
        client_.StartReportVersion(config_.Get()->ip, core::kVersion, std::move(done));
      },
      [this](std::expected<void, std::string> sent) {
        if (!sent) {
          VersionTick();
          return;
        }
        After(kVersion, kVersionPause, [this] {
          if (++version_successes_ >= kVersionReports) {
            core::INFOF("[cron][ReportVersion] Report version success");
            return;
          }
          VersionTick();
        });
      });
}

void HeartbeatTasks::SyncWait() {
  After(kPlugins, sync_period_, [this] { SyncPlugins(); });
}

void HeartbeatTasks::SyncPlugins() {
  Call<telvar3::MonitorItemsResponse>(
      [this](auto done) { client_.StartMinePlugins(config_.Get()->ip, std::move(done)); },
      [this](std::expected<telvar3::MonitorItemsResponse, std::string> resp) {
        // A failed call has logged it; an unlistable plugin directory ends the task.
        if (resp && !ApplyMinePlugins(*resp)) return;
        SyncWait();
      });
}

bool HeartbeatTasks::ApplyMinePlugins(const telvar3::MonitorItemsResponse& resp) {
  const size_t process_count = static_cast<size_t>(resp.monitorprocesses_size());
  const size_t port_count = static_cast<size_t>(resp.monitorports_size());
  const size_t keep_processes = std::min(process_count, core::kMaxMonitorProcesses);
  const size_t keep_ports = std::min(port_count, core::kMaxPorts);
  if (keep_processes < process_count || keep_ports < port_count) {
    core::WARNF(
        "[cron][syncMinePlugins] watch lists cut to %d processes and %d ports, dropped %d "
        "processes and %d ports\n",
        core::kMaxMonitorProcesses, core::kMaxPorts, process_count - keep_processes,
        port_count - keep_ports);
  }
  MonitorProcessList processes;
  processes.reserve(keep_processes);
  for (size_t i = 0; i < keep_processes; ++i) {
    const auto& p = resp.monitorprocesses(static_cast<int>(i));
    processes.push_back(MonitorProcess{p.processname(), p.processtype()});
  }
  watch_.Replace(std::move(processes),
                 PortList(resp.monitorports().begin(), resp.monitorports().begin() + keep_ports));

  const std::string dir = config_.Get()->plugin.dir;
  if (auto swept = SweepPluginDir(dir, resp, options_.print); !swept) {
    options_.print(core::Sprintf("[cron][syncMinePlugins] Read dir error: %s\n", dir));
    return false;
  }

  if (resp.monitoritems().empty()) {
    core::INFOF("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    plugins_.ClearAllPlugins();
    return true;
  }
  const MonitorItemMap items = MonitorItemMapOf(resp);
  plugins_.DelNoUsePlugins(items);
  plugins_.AddNewPlugins(items);
  return true;
}

void HeartbeatTasks::GaugeCycle() {
  CopyPluginStatsToGauges();
  After(kGauge, gauge_period_, [this] { GaugeCycle(); });
}

void HeartbeatTasks::CopyPluginStatsToGauges() {
  auto copy = [](const PluginStatMap& from, metrics::GaugeVec& to) {
    for (const auto& [script_name, value] : from) {
      // The label carries its own key, as in "plugin=check_disk.sh".
      const std::string label = "plugin=" + script_name;
      to.WithLabelValues({label}).Set(static_cast<double>(value));
    }
  };
  copy(stats_.GetCurrentLatencyMap(), gauges_.plugin_current_latency);
  copy(stats_.GetMaxLatencyMap(), gauges_.plugin_max_latency);
  copy(stats_.GetFailedNumMap(), gauges_.plugin_fail_num);
}

}  // namespace control
