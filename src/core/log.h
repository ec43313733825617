// The agent log: leveled, asynchronous, rotating. Callers format in their own
// thread and never touch the file.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace core {

enum class Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// Opens (or reopens, for a reload) the agent log. Empty texts and a size of 0
// or less take the defaults. A failure returns its reason, which the agent prints as
// "Init Logger fail: <reason>" before it ends with status 255; until a later opening succeeds,
// lines go to standard error.
[[nodiscard]] std::expected<void, std::string> InitLogger(const std::string& dir,
                                                          const std::string& prefix,
                                                          const std::string& suffix,
                                                          int64_t size_mib,
                                                          const std::string& level);
void SetLogLevel(std::string_view level);
// From now on every line goes to standard error with the agent-log header instead of a file,
// lines below level dropped, and InitLogger is never called: for the one-shot modes, which open
// no log file. Not undone.
void LogToStderr(Level level);
// "DEBUG"/"debug" -> kDebug, "INFO"/"info" -> kInfo, "WARN"/"warn" -> kWarn,
// "ERROR"/"error" -> kError; any other text, mixed case included, -> kInfo.
Level ParseLevel(std::string_view level);

// True when a line of this level would be written; lets callers skip
// formatting of dropped lines.
bool LogEnabled(Level level);
// Hands one finished message to the agent log (the newline rule is applied here).
void LogWrite(Level level, std::string message);
// Writes one message with the agent-log header to standard error.
void StdWrite(Level level, std::string message);

// Has the agent log's writer thread run pass at first_due on clock's steady time, then every
// period on that grid, between two batches of lines; kept across reopenings of the log. pass may
// write to the log. clock must outlive the sweep. An empty pass removes the sweep, waiting for
// a pass that is running.
void SetLogSweep(std::function<void()> pass, Clock& clock, SteadyTime first_due,
                 std::chrono::nanoseconds period);
void ClearLogSweep();

// Waits up to the given time for queued lines to reach the file. Used by an
// orderly stop so that the stop lines are not lost.
void FlushLog(int timeout_ms);

// printf-style formatting with the verbs the agent's messages use: %s, %d, %v
// (the default text form of any value), %f, %x, %t, %c and %%, with flags,
// width and precision (%02d, %-8s, %.2f). Never throws: a verb that does not
// fit its operand prints the operand's default text form, a missing operand
// prints "%!d(MISSING)" and extra operands are appended as "%!(EXTRA a, b)".
std::string VSprintf(std::string_view format, fmt::format_args args);
template <typename... A>
std::string Sprintf(std::string_view format, const A&... a) {
  return VSprintf(format, fmt::make_format_args(a...));
}

// Outside text (a spool line, a plugin's output) as log lines show it: whole up to
// max_bytes (kLogExcerptBytes unless given), else that much followed by "... (N bytes)", so
// that one huge input cannot flood the log.
inline constexpr size_t kLogExcerptBytes = 1024;
std::string LogExcerpt(std::string_view text, size_t max_bytes = kLogExcerptBytes);
// The same for a text of total_size bytes of which only start was kept (a line too long to hold).
std::string LogExcerptOfPrefix(std::string_view start, uint64_t total_size);

namespace detail {
template <typename... A>
std::string JoinOperands(const A&... a) {
  std::string out;
  ((out.empty() ? void() : void(out += ' '), out += fmt::format("{}", a)), ...);
  out += '\n';
  return out;
}
}  // namespace detail

template <typename... A>
void DEBUG(const A&... a) {
  if (LogEnabled(Level::kDebug)) LogWrite(Level::kDebug, detail::JoinOperands(a...));
}
template <typename... A>
void INFO(const A&... a) {
  if (LogEnabled(Level::kInfo)) LogWrite(Level::kInfo, detail::JoinOperands(a...));
}
template <typename... A>
void WARN(const A&... a) {
  LogWrite(Level::kWarn, detail::JoinOperands(a...));
}
template <typename... A>
void ERROR(const A&... a) {
  LogWrite(Level::kError, detail::JoinOperands(a...));
}
template <typename... A>
void DEBUGF(std::string_view f, const A&... a) {
  if (LogEnabled(Level::kDebug)) LogWrite(Level::kDebug, Sprintf(f, a...));
}
template <typename... A>
void INFOF(std::string_view f, const A&... a) {
  if (LogEnabled(Level::kInfo)) LogWrite(Level::kInfo, Sprintf(f, a...));
}
template <typename... A>
void WARNF(std::string_view f, const A&... a) {
  LogWrite(Level::kWarn, Sprintf(f, a...));
}
template <typename... A>
void ERRORF(std::string_view f, const A&... a) {
  LogWrite(Level::kError, Sprintf(f, a...));
}
// Level INFO on standard error, with the agent-log header.
template <typename... A>
void Info(const A&... a) {
  StdWrite(Level::kInfo, detail::JoinOperands(a...));
}

}  // namespace core
