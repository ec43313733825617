// The log directory sweeper: every ten minutes it deletes the agent's log files older than the
// retention time, then those whose rotation number lies more than the file budget below the
// highest one. The log itself opens new files and never deletes any.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/clock.h"
#include "core/config_store.h"
#include "core/task_group.h"

namespace core {

inline constexpr std::chrono::seconds kCleanLogPeriod{600};
inline constexpr int64_t kMinLogRetention = 3600;

// The number a log file name is ranked by: the part before the first dot, from its fourteenth
// character on, read as a decimal number. With a five-character prefix that is the rotation
// index of the log's "<prefix><yyyymmdd><idx><suffix>" names. 0 when nothing follows the
// thirteenth character or it does not read as a finite number, so that such a file still counts
// against the budget; nothing when the part has fewer than 13 characters.
std::optional<double> LogFileNumber(std::string_view name);

// Config and clock must outlive the sweeper. Reads its settings from config on every pass.
class LogSweeper {
 public:
  LogSweeper(ConfigStore& config, Clock& clock);
  // Stop().
  ~LogSweeper();
  LogSweeper(const LogSweeper&) = delete;
  LogSweeper& operator=(const LogSweeper&) = delete;

  // Starts the task ("log-sweeper") that runs one pass at once and then one every 600 seconds.
  void StartCleanLog();
  // Ends the task, interrupting its wait. Idempotent.
  void Stop();

  // One pass. Retention below 3600 s is stored back as 3600. A log.logsize of 0 or less, or a
  // negative log.logtotalsize, keeps files by retention alone; a file whose name has fewer
  // than 13 characters before its first dot is left out of the budget rule.
  void CleanLogPass();

 private:
  void Run(std::stop_token stop);

  ConfigStore& config_;
  Clock& clock_;
  TaskGroup tasks_;
};

}  // namespace core
