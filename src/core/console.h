// The console log on standard error: "2024/01/05 12:34:56 file.cc:42: message".
// Used for start-up, configuration, HTTP start and cgroup messages.
#pragma once

#include <cstdlib>
#include <source_location>
#include <string>

#include <fmt/format.h>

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

// As Console, then ends the process with status 1.
template <typename... A>
struct ConsoleFatal {
  [[noreturn]] explicit ConsoleFatal(
      const A&... a, const std::source_location& loc = std::source_location::current()) {
    Console<A...>(a..., loc);
    std::exit(1);
  }
};
template <typename... A>
ConsoleFatal(const A&...) -> ConsoleFatal<A...>;

}  // namespace core
