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
#include "core/unique_fd.h"
#include "core/version.h"

namespace control {
namespace {

using Duration = core::SteadyTime::duration;

// A periodic tick on a fixed grid from its start. A tick that fell due while the caller was
// busy is taken at once; any further ones are dropped, so a slow cycle never causes a burst.
class Ticker {
 public:
  Ticker(core::Clock& clock, std::chrono::seconds period)
      : clock_(clock),
        period_(std::chrono::duration_cast<Duration>(period)),
        next_(clock.SteadyNow() + period_) {}

  // False when stopped.
  bool Wait(std::stop_token stop) {
    core::SteadyTime now = clock_.SteadyNow();
    if (now < next_) {
      if (!clock_.SleepUntil(stop, next_)) return false;
      now = std::max(next_, clock_.SteadyNow());
    } else if (stop.stop_requested()) {
      return false;
    }
    next_ += ((now - next_) / period_ + 1) * period_;
    return true;
  }

 private:
  core::Clock& clock_;
  const Duration period_;
  core::SteadyTime next_;
};

// Closes a directory stream on every way out.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

LinePrinter StdoutPrinter() {
  return [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  };
}

std::chrono::seconds PeriodOrMinute(int64_t seconds) { return core::SecondsOr(seconds, 60); }

MonitorItemMap MonitorItemMapOf(const telvar3::MonitorItemsResponse& resp) {
  MonitorItemMap out;
  for (const auto& item : resp.monitoritems()) {
    if (item.scriptmd5().empty()) continue;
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

HeartbeatTasks::HeartbeatTasks(core::ConfigStore& config, core::Clock& clock,
                               HeartbeatClient& client, KlogConfCache& klog, WatchLists& watch,
                               PluginControl& plugins, const PluginStats& stats,
                               metrics::HostGauges& gauges, HeartbeatTaskOptions options)
    : config_(config),
      clock_(clock),
      client_(client),
      klog_(klog),
      watch_(watch),
      plugins_(plugins),
      stats_(stats),
      gauges_(gauges),
      options_(std::move(options)) {}

HeartbeatTasks::~HeartbeatTasks() { Stop(); }

void HeartbeatTasks::Stop() { tasks_.Stop(); }

void HeartbeatTasks::StartUpdateKlogConf() {
  tasks_.Start("hbs-klog", [this](std::stop_token stop) { UpdateKlogConf(stop); });
}

void HeartbeatTasks::StartSyncMinePlugins() {
  tasks_.Start("hbs-plugins", [this](std::stop_token stop) { SyncMinePluginsTask(stop); });
  tasks_.Start("hbs-plug-gauge", [this](std::stop_token stop) { PluginsToPrometheus(stop); });
}

void HeartbeatTasks::StartReportVersion() {
  tasks_.Start("hbs-version", [this](std::stop_token stop) { ReportVersion(stop); });
}

void HeartbeatTasks::StartUpdateHeartbeatAlive() {
  tasks_.Start("hbs-alive", [this](std::stop_token stop) { UpdateHeartbeatAlive(stop); });
}

void HeartbeatTasks::UpdateHeartbeatAlive(std::stop_token stop) {
  const std::chrono::seconds period = PeriodOrMinute(config_.Get()->heartbeat.alive_interval);
  const int64_t period_ns = std::chrono::nanoseconds(period).count();
  int64_t count = options_.alive_count_start;
  while (true) {
    if (count >= kAliveCountLimit) {
      core::INFOF(
          "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      count = 0;
    }
    if (!clock_.SleepFor(stop, period)) return;
    ++count;
    auto resp = client_.MineHeartbeatAlive(count, config_.Get()->ip);
    if (!resp) {
      core::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s",
                   count, resp.error());
      continue;
    }
    core::DEBUGF(
        "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
        "duration:%d\n",
        resp->count(), resp->timestamp(), period_ns);
  }
}

void HeartbeatTasks::UpdateKlogConf(std::stop_token stop) {
  klog_.SetKlogConfInited(false);
  Ticker ticker(clock_, kKlogConfPeriod);
  int64_t cycle = 0;
  do {
    auto resp = client_.MineKernelLogKeywords(config_.Get()->ip);
    ++cycle;
    if (!resp) {
      core::ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", cycle,
                   resp.error());
      continue;
    }
    const size_t n = klog_.UpdateKlogConfCache(*resp);
    if (n > 0) {
      core::DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, cycle);
      klog_.SetKlogConfInited(true);
    } else {
      core::ERRORF("[cron][UpdataKlogConf] klog config is none, count:%d", cycle);
    }
  } while (ticker.Wait(stop));
}

void HeartbeatTasks::ReportVersion(std::stop_token stop) {
  Ticker ticker(clock_, kVersionRetry);
  int successes = 0;
  while (ticker.Wait(stop)) {
    if (!client_.ReportVersion(config_.Get()->ip, core::kVersion)) continue;
    if (!clock_.SleepFor(stop, kVersionPause)) return;
    if (++successes >= kVersionReports) {
      core::INFOF("[cron][ReportVersion] Report version success");
      return;
    }
  }
}

void HeartbeatTasks::SyncMinePluginsTask(std::stop_token stop) {
  const std::chrono::seconds period = PeriodOrMinute(config_.Get()->heartbeat.interval);
  while (clock_.SleepFor(stop, period)) {
    auto resp = client_.MinePlugins(config_.Get()->ip);
    if (!resp) continue;  // the call has logged it
    if (!ApplyMinePlugins(*resp)) return;
  }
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

void HeartbeatTasks::PluginsToPrometheus(std::stop_token stop) {
  const std::chrono::seconds period = PeriodOrMinute(config_.Get()->heartbeat.interval);
  do {
    CopyPluginStatsToGauges();
  } while (clock_.SleepFor(stop, period));
}

void HeartbeatTasks::CopyPluginStatsToGauges() {
  auto copy = [](const PluginStatMap& from, metrics::GaugeVec& to) {
    for (const auto& [script_name, value] : from) {
      const std::string label = "plugin=" + script_name;
      to.WithLabelValues({label}).Set(static_cast<double>(value));
    }
  };
  copy(stats_.GetCurrentLatencyMap(), gauges_.plugin_current_latency);
  copy(stats_.GetMaxLatencyMap(), gauges_.plugin_max_latency);
  copy(stats_.GetFailedNumMap(), gauges_.plugin_fail_num);
}

}  // namespace control
