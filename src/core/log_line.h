// Line format of the agent log, shared by the file log and the standard-error
// logger: "[2024-01-05 12:34:56.42] [INFO]message\n".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/log.h"

namespace core {

// "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]".
std::string_view LevelName(Level level);

// Appends the header for a line made at `t` (local time; microseconds of the
// second without leading zeros) and the level name. Thread-safe; a per-thread
// cache of the last second keeps the time-zone lookup off the hot path.
void AppendHeader(std::string& out, std::chrono::system_clock::time_point t, Level level);

// Appends the message with the newline rule: a newline is added unless the
// message is empty or already ends with one.
void AppendMessage(std::string& out, std::string_view message);

}  // namespace core
