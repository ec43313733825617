// One run of a plugin: check (and if needed fetch) its scripts, run the first one with a
// time-out in a process group of its own, decode what it prints and ship it to the transfer
// service, and record the run's latency and failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "control/plugin_stats.h"
#include "core/clock.h"
#include "core/config_store.h"
#include "telvar3.pb.h"
#include "upload/sender.h"

namespace control {

// Seconds a script may run when its item gives 0 or less.
inline constexpr int64_t kDefaultScriptTimeout = 30;
// A ScriptTimeout as the run uses it: 30 when 0 or less, at most core::kMaxWait, so that the
// deadline made from it cannot overflow into the past.
constexpr int64_t ScriptTimeoutSeconds(int64_t timeout) {
  return core::SecondsOr(timeout, kDefaultScriptTimeout).count();
}
// Bytes kept of a script's standard output and of its standard error per run. The output is
// one JSON list of samples, and 4 MiB holds tens of thousands of them; past it a runaway script
// costs no more memory, and the run is a failure because its output is incomplete.
inline constexpr size_t kMaxPluginOutputBytes = size_t{4} << 20;
// Whole-request limit of one script download.
inline constexpr std::chrono::seconds kDownloadTimeout{5};

// Reads plugin.dir, ip and transfer.gray from config at every run. All collaborators must
// outlive the runner. Thread-safe: each plugin task calls PluginRun on its own thread.
class PluginRunner {
 public:
  PluginRunner(core::ConfigStore& config, core::Clock& clock, upload::Sender& sender,
               PluginStats& stats);

  // One whole run; never throws. Failures are logged and counted in stats.
  void PluginRun(const telvar3::MonitorItem& item);

 private:
  // The steps of one run; PluginRun records the latency around it, whichever way it ends.
  void RunOnce(const telvar3::MonitorItem& item, int job_id);
  // Makes sure dir/name exists with the sum md5 and mode 0755, fetching prefix+name when it is
  // missing or differs.
  [[nodiscard]] std::expected<void, std::string> CheckScript(const std::string& prefix,
                                                             const std::string& dir,
                                                             const std::string& name,
                                                             const std::string& md5);
  // Replaces dir/name by prefix+name only when the fetched bytes have the sum md5.
  [[nodiscard]] std::expected<void, std::string> DownloadScript(const std::string& prefix,
                                                                const std::string& dir,
                                                                const std::string& name,
                                                                const std::string& md5);
  void SendTimeoutSample(const telvar3::MonitorItem& item, double value, int64_t timestamp);

  core::ConfigStore& config_;
  core::Clock& clock_;
  upload::Sender& sender_;
  PluginStats& stats_;
};

// The path of a script in the plugin directory: dir and name joined by exactly one "/".
std::string ScriptPath(std::string_view dir, std::string_view name);

// True for a name that stays inside the plugin directory: not empty, no "/", no "..".
bool IsPlainScriptName(std::string_view name);

}  // namespace control
