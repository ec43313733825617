// Checks of a loaded configuration beyond what the load refuses: the log directory the start
// opens, and the settings the start accepts but an operator almost surely did not mean. Shared
// by -t, the reload route and any later reload path, so that all of them say the same.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace core {

// The edit distance of a and b with ASCII letter case ignored, an adjacent transposition
// counting as one edit (so "Trasnfer" is one edit from "transfer").
size_t KeyDistance(std::string_view a, std::string_view b);

// The entry of known nearest to key when it is close enough to be a typo of it: at most two
// edits and at most half the length of key. The first of equally near entries wins.
std::optional<std::string_view> NearestKey(std::string_view key,
                                           std::span<const std::string_view> known);

// Whether files can be made in dir without making anything: the directory exists and is
// writable, or its nearest existing ancestor is a writable directory. The error is the step
// that would fail, as "mkdir DIR: REASON" or "open DIR: REASON".
[[nodiscard]] std::expected<void, std::string> CheckDirUsable(const std::string& dir);

// CheckDirUsable of the directory the agent log opens in (log.logdir, "log" when empty). The
// start ends with "Init Logger fail:" and this text when it fails.
[[nodiscard]] std::expected<void, std::string> CheckLogDir(const GlobalConfig& cfg);

// One text per setting that loads but is probably a mistake: a filter pattern that does not
// compile, a log.loglevel that is not one of the four levels, an empty zk without
// transfer.addr, a spool or plugin directory that cannot be made or written. Unknown keys are
// found by ParseConfig, which sees the file's text. Makes no directory.
std::vector<std::string> ConfigWarnings(const GlobalConfig& cfg);

}  // namespace core
