/*
 * Turns argv into a CommandLine and derives the default configuration path from where the program
 * lies. ParseCommandLineOrExit joins the pieces: DefaultConfigPath works out the fallback,
 * ParseCommandLine keeps it unless -c is given, and Usage shows the same one. Parsing and path
 * handling work on text alone and return errors as values; only ParseCommandLineOrExit reads the
 * working directory, prints and exits.
 */
#include "core/cmdline.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace core {
namespace {

// Lexical clean-up of a slash path: no doubled slashes, no "." elements, ".." folded where
// it can be, no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the element before it unless that is itself a kept "..": "a/../b" becomes
      // "b", while "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only a relative path can end up empty here; a rooted one holds at least "/".
  return out.empty() ? "." : out;
}

// Everything but the last element of the path, cleaned ("agent" -> ".", "/agent" -> "/").
std::string DirPart(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the part passed on, so "/agent" yields "/" and not ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view{}
                                                   : path.substr(0, slash + 1));
}

// Accepts just these spellings; "yes" or "tRUE" is an error.
std::expected<bool, std::string> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::unexpected(std::string("parse error"));
}

std::unexpected<CommandLineError> Bad(std::string message) {
  return std::unexpected(CommandLineError{false, std::move(message)});
}

}  // namespace

std::string DefaultConfigPath(std::string_view argv0, std::string_view cwd) {
  // The first call drops the program name, the second its directory: "/opt/agent/bin/agent" gives
  // "/opt/agent/bin", then "/opt/agent". A bare "agent" gives "." both times, so with cwd "/srv"
  // the result is "/srv/etc/cfg.json".
  std::string dir = DirPart(DirPart(argv0));
  if (dir.front() != '/') {
    if (cwd.empty() || cwd.front() != '/') return "etc/cfg.json";
    dir = CleanPath(std::string(cwd) + "/" + dir);
  }
  // The root is handled apart because appending to it would give "//etc/cfg.json".
  return dir == "/" ? "/etc/cfg.json" : dir + "/etc/cfg.json";
}

std::expected<CommandLine, CommandLineError> ParseCommandLine(
    std::span<const std::string_view> args, std::string default_config) {
  CommandLine out;
  out.config = std::move(default_config);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Ends the options. As plain arguments are refused anyway, it is accepted only in last place.
    if (arg == "--") {
      if (i + 1 < args.size()) return Bad(fmt::format("unexpected argument: {}", args[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return Bad(fmt::format("unexpected argument: {}", arg));
    // One dash or two mean the same; a third is left in name and refused below.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Bad(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-d=a=b" sets data to "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "v" || name == "u" || name == "t" || name == "once") {
      // A bare flag means true and does not consume the next argument: in "-v false" the word
      // "false" is refused as unexpected.
      bool set = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          return Bad(
              fmt::format("invalid boolean value \"{}\" for -{}: {}", *value, name, b.error()));
        }
        set = *b;
      }
      bool& flag = name == "v"   ? out.version
                   : name == "u" ? out.upload
                   : name == "t" ? out.test_config
                                 : out.once;
      flag = set;
      continue;
    }
    if (name == "c" || name == "d") {
      if (!value) {
        if (i + 1 >= args.size()) return Bad(fmt::format("flag needs an argument: -{}", name));
        // The next argument is taken as it is, even with a leading dash: "-c -v" names a file
        // "-v".
        value = args[++i];
      }
      (name == "c" ? out.config : out.data) = std::string(*value);
      continue;
    }
    // Ends parsing at once, so later arguments are not looked at, but a mistake before it is
    // reported first.
    if (name == "h" || name == "help") return std::unexpected(CommandLineError{true, ""});
    return Bad(fmt::format("flag provided but not defined: -{}", name));
  }
  return out;
}

std::string Usage(std::string_view program, std::string_view default_config) {
  return fmt::format(
      "Usage of {}:\n"
      "  -c string\n"
      "    \tconfiguration file, json format (default \"{}\")\n"
      "  -d string\n"
      "    \tpost data\n"
      "  -h\tshow this help\n"
      "  -once\n"
      "    \tcollect every group once, print the samples as JSON lines and exit\n"
      "  -t\ttest the configuration file: print it (token masked) and exit\n"
      "  -u\tupload data\n"
      "  -v\tshow version\n",
      program, default_config);
}

CommandLine ParseCommandLineOrExit(int argc, char** argv) {
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "telvar3-agent";
  char cwd[4096];
  // If getcwd fails, the empty cwd makes a relative program path fall back to the relative
  // default.
  const std::string default_config =
      DefaultConfigPath(program, ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = ParseCommandLine(args, default_config);
  if (parsed) return *parsed;
  if (!parsed.error().help) std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
  std::fputs(Usage(program, default_config).c_str(), stderr);
  std::exit(parsed.error().help ? 0 : 2);
}

}  // namespace core
