#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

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
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->config, c.config);
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->upload, c.upload);
    EXPECT_EQ(got->data, c.data);
  }
}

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

TEST(Usage, NamesEveryOptionAndTheDefault) {
  const std::string usage = Usage("agent", "/d/etc/cfg.json");
  for (const char* part :
       {"-c string", "configuration file, json format (default \"/d/etc/cfg.json\")", "-d string",
        "post data", "-u\tupload data", "-v\tshow version"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace core
