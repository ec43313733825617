// Reading the configuration file again while the agent runs.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "core/config.h"
#include "core/config_store.h"

namespace api {

// Opens the agent log with the settings of a newly loaded configuration.
using LogReopener = std::function<void(const core::GlobalConfig&)>;

// core::InitLogger with the log section of cfg; the reason when the log cannot be opened (the
// agent then ends, see agent.cc).
[[nodiscard]] std::expected<void, std::string> ReopenAgentLog(const core::GlobalConfig& cfg);

// Reads the file that config was last loaded from and makes it the current snapshot, keeping
// a known address when the file gives none, then reopens the log with reopen. A file that is
// missing, unreadable, unparsable or refused, or a log directory that cannot be written,
// leaves the running configuration and log as they are: the console line is written and its
// text returned. The environment's transfer token overrides the file's as at start. What loads
// but is probably a mistake (unknown keys, core::ConfigWarnings) is logged at WARN, each as
// "[config][CheckConfig] " and the text that -t prints, before the log is reopened.
[[nodiscard]] std::expected<void, std::string> ReloadConfig(core::ConfigStore& config,
                                                            const LogReopener& reopen);

}  // namespace api
