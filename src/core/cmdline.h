// The agent's command line: -c FILE, -v, -u, -d DATA, -t, -once (single dash; a value follows
// as the next argument or after '='), and -h / -help.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace core {

struct CommandLine {
  std::string config;        // -c: configuration file
  bool version = false;      // -v: print the version and exit
  bool upload = false;       // -u: post -d to the running agent and exit
  std::string data;          // -d: the body that -u posts
  bool test_config = false;  // -t: check the configuration, print it and exit
  bool once = false;         // -once: collect once, print the samples and exit
};

struct CommandLineError {
  bool help = false;    // -h or -help: not an error, the usage is wanted
  std::string message;  // what was wrong, empty for help
};

// The default of -c: the absolute form of the grand-parent directory of the program path
// (argv[0]) followed by "/etc/cfg.json", so /opt/agent/bin/agent reads
// /opt/agent/etc/cfg.json. cwd is the working directory for a relative program path; when
// it is empty (unknown) the default is the relative "etc/cfg.json".
std::string DefaultConfigPath(std::string_view argv0, std::string_view cwd);

// Parses the arguments after the program name. Boolean flags take no separate value but
// accept -v=true / -v=false. Arguments that are not options are refused.
[[nodiscard]] std::expected<CommandLine, CommandLineError> ParseCommandLine(
    std::span<const std::string_view> args, std::string default_config);

// The usage text: every option with its help text and default.
std::string Usage(std::string_view program, std::string_view default_config);

// Parses argv; on -h prints the usage to standard error and exits 0, on a bad command line
// prints the error and the usage to standard error and exits 2.
CommandLine ParseCommandLineOrExit(int argc, char** argv);

}  // namespace core
