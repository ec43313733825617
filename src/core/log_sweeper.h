// The log directory sweeper: every ten minutes it deletes the agent's log files older than the
// retention time, then those whose rotation number lies more than the file budget below the
// highest one. The log itself opens new files and never deletes any.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/config_store.h"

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
// The agent runs its passes on the log's writer (SetLogSweep), one at once and then one every
// kCleanLogPeriod.
class LogSweeper {
 public:
  LogSweeper(ConfigStore& config, Clock& clock);
  LogSweeper(const LogSweeper&) = delete;
  LogSweeper& operator=(const LogSweeper&) = delete;

  // One pass. Retention below 3600 s is stored back as 3600. A log.logsize of 0 or less, or a
  // negative log.logtotalsize, keeps files by retention alone; a file whose name has fewer
  // than 13 characters before its first dot is left out of the budget rule.
  void CleanLogPass();

 private:
  ConfigStore& config_;
  Clock& clock_;
};

}  // namespace core
