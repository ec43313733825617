// The console log on standard error: "2024/01/05 12:34:56 file.cc:42: message".
// Used for start-up, configuration, HTTP start and cgroup messages.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <source_location>
#include <string>

namespace core {

void ConsoleWrite(const std::source_location& loc, const std::string& message);

// Operands joined by single blanks, one line. Usage: core::Console("a", x, "b");
template <typename... A>
struct Console {
  explicit Console(const A&... a,
                   const std::source_location& loc = std::source_location::current()) {
    std::string msg;
    ((msg.empty() ? void() : void(msg += ' '), msg += fmt::format("{}", a)), ...);
    ConsoleWrite(loc, msg);
  }
};
template <typename... A>
Console(const A&...) -> Console<A...>;

// Writes message as one console line, then ends the process with status 1. Only main and the
// composition root end the process; everything else returns its error to them.
[[noreturn]] void ConsoleFatal(const std::string& message,
                               const std::source_location& loc = std::source_location::current());

}  // namespace core
