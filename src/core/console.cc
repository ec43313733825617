/*
 * Builds each console line in memory, local time and source position first, and writes it to
 * standard error; the fatal form then ends the process.
 */
#include "core/console.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace core {

void ConsoleWrite(const std::source_location& loc, const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file, loc.line(), message);
  if (line.empty() || line.back() != '\n') line += '\n';
  // One call for the finished line, so that lines from several threads do not mix: stdio locks the
  // stream per call.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ConsoleFatal(const std::string& message, const std::source_location& loc) {
  ConsoleWrite(loc, message);
  std::exit(1);
}

}  // namespace core
