/*
 * Pins down how the program's arguments become options, from the default configuration path to the
 * exit status. Most tests run a table of argument lists through Parse, which fixes the default
 * path so that a case without -c has a known result. Successful parses are compared field by
 * field, failed ones by their help flag and exact message. The last test runs the exiting wrapper
 * in child processes, because it ends the process it runs in.
 */
#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

// The path is made absolute with cwd, its last two components are dropped and etc/cfg.json is
// added. "../x/bin/agent" in /opt/agent becomes /opt/x/bin/agent, which leaves /opt/x. A bare
// "agent" has the parent ".", whose parent is "." again, so the working directory itself is the
// base. At the root, going up stays at the root.
TEST(DefaultConfigPath, GrandParentOfTheProgramPath) {
  struct Case {
    const char* argv0;
    const char* cwd;
    const char* want;
  };
  const Case cases[] = {
      {"/opt/agent/bin/agent", "/elsewhere", "/opt/agent/etc/cfg.json"},
      {"/opt/agent/bin//agent", "", "/opt/agent/etc/cfg.json"},
      {"bin/agent", "/opt/agent", "/opt/agent/etc/cfg.json"},
      {"./bin/agent", "/opt/agent/", "/opt/agent/etc/cfg.json"},
      {"agent", "/opt/agent/bin", "/opt/agent/bin/etc/cfg.json"},  // found on PATH: "." twice
      {"../x/bin/agent", "/opt/agent", "/opt/x/etc/cfg.json"},
      {"/agent", "/tmp", "/etc/cfg.json"},
      {"/bin/agent", "/tmp", "/etc/cfg.json"},
      {"bin/agent", "", "etc/cfg.json"},  // working directory unknown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultConfigPath(c.argv0, c.cwd), c.want) << c.argv0 << " in " << c.cwd;
  }
}

std::expected<CommandLine, CommandLineError> Parse(std::vector<std::string_view> args) {
  return ParseCommandLine(args, "/d/etc/cfg.json");
}

// Options are applied from left to right and the last one wins, so "-v", "-v=false" ends as false.
// Only the first "=" separates name from value, so "-d=x=y" gives "x=y". "-c=" sets an empty path
// instead of falling back to the default, and a lone "--" ends the options without being an error.
TEST(ParseCommandLine, ValueForms) {
  struct Case {
    std::vector<std::string_view> args;
    const char* config;
    bool version, upload;
    const char* data;
  };
  const Case cases[] = {
      {{}, "/d/etc/cfg.json", false, false, ""},
      {{"-c", "a.json"}, "a.json", false, false, ""},
      {{"-c=a.json"}, "a.json", false, false, ""},
      {{"--c", "a.json"}, "a.json", false, false, ""},
      {{"-c", "-v"}, "-v", false, false, ""},  // a value may begin with a dash
      {{"-c="}, "", false, false, ""},
      {{"-d", "[{\"a\":1}]", "-u"}, "/d/etc/cfg.json", false, true, "[{\"a\":1}]"},
      {{"-d=x=y"}, "/d/etc/cfg.json", false, false, "x=y"},
      {{"-v", "-v=false"}, "/d/etc/cfg.json", false, false, ""},
      {{"-u=1", "-v=T"}, "/d/etc/cfg.json", true, true, ""},
      {{"-c", "a", "-c", "b"}, "b", false, false, ""},
      {{"-v", "--"}, "/d/etc/cfg.json", true, false, ""},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.args);
    // The assert stops the test here, before the lines below would read a value that does not
    // exist.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->config, c.config);
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->upload, c.upload);
    EXPECT_EQ(got->data, c.data);
  }
}

// A help request also comes back as an error, told apart by help being true and the message empty.
// It is honoured after valid options too, as in "-c", "x", "-h". Positional arguments are refused,
// including a lone "-" and whatever follows "--".
TEST(ParseCommandLine, HelpAndErrors) {
  struct Case {
    std::vector<std::string_view> args;
    bool help;
    const char* message;
  };
  const Case cases[] = {
      {{"-h"}, true, ""},
      {{"-help"}, true, ""},
      {{"--help"}, true, ""},
      {{"-c", "x", "-h"}, true, ""},
      {{"-x"}, false, "flag provided but not defined: -x"},
      {{"-d"}, false, "flag needs an argument: -d"},
      {{"-v=yes"}, false, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-"}, false, "unexpected argument: -"},
      {{"cfg.json"}, false, "unexpected argument: cfg.json"},
      {{"--", "x"}, false, "unexpected argument: x"},
      {{"-=x"}, false, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().help, c.help);
    EXPECT_EQ(got.error().message, c.message);
  }
}

// The two modes are independent flags: the parser accepts both together and leaves the choice
// between them to its caller.
TEST(ParseCommandLine, CheckAndOnceModes) {
  struct Case {
    std::vector<std::string_view> args;
    bool test_config, once;
  };
  const Case cases[] = {
      {{"-t"}, true, false},
      {{"-once"}, false, true},
      {{"--once", "-c", "x.json"}, false, true},
      {{"-t=false", "-once=1"}, false, true},
      {{"-t", "-once"}, true, true},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->test_config, c.test_config);
    EXPECT_EQ(got->once, c.once);
  }
  // Near misses of the new names are still unknown options (exit status 2).
  for (std::string_view bad : {"-T", "-onc", "-onces", "-test"}) {
    std::vector<std::string_view> args{bad};
    auto got = Parse(args);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_FALSE(got.error().help);
    EXPECT_EQ(got.error().message, "flag provided but not defined: " + std::string(bad));
  }
}

TEST(Usage, NamesEveryOptionAndTheDefault) {
  const std::string usage = Usage("agent", "/d/etc/cfg.json");
  for (const char* part :
       {"-c string", "configuration file, json format (default \"/d/etc/cfg.json\")", "-d string",
        "post data", "-u\tupload data", "-v\tshow version", "-t\ttest the configuration file",
        "-once\n", "print the samples as JSON lines"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

// The exit statuses as the program sees them: -h prints the usage with both one-shot modes and
// exits 0; an unknown option prints the error and the usage and exits 2.
TEST(ParseCommandLineOrExit, ExitStatuses) {
  // In this style each death test starts the test binary afresh instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<const char*> args) {
    // The parser expects the program name in front, as in main's argv; the usage line checked
    // below repeats it.
    args.insert(args.begin(), "/opt/x/bin/agent");
    ParseCommandLineOrExit(static_cast<int>(args.size()), const_cast<char**>(args.data()));
  };
  // The pattern is matched against stderr, so the help text has to go there even with status 0. It
  // also requires -once to be listed before -t.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "-once\n.*\n  -t\ttest the configuration");
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -x\nUsage of /opt/x/bin/agent:");
  EXPECT_EXIT(run({"-once", "extra"}), testing::ExitedWithCode(2), "unexpected argument: extra");
}

}  // namespace
}  // namespace core
