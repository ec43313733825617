#include "core/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "support/host_fixture.h"

namespace core {
namespace {

namespace fs = std::filesystem;

TEST(NearestKey, SuggestsOnlyCloseKeys) {
  constexpr std::array<std::string_view, 5> kKnown{"transfer", "interval", "log", "ip", "zk"};
  struct Case {
    std::string_view key;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"Trasnfer", "transfer"},  // a transposition is one edit; letter case is free
      {"TRANSFR", "transfer"},   // one deletion
      {"intervals", "interval"},
      {"lgo", "log"},  // a transposition in a three-letter key
      {"ib", "ip"},    // one edit in two letters
      {"xy", std::nullopt},
      {"foo", std::nullopt},  // two edits from "log", more than half its length
      {"heartbeat", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NearestKey(c.key, kKnown), c.want) << c.key;
  }
}

TEST(NearestKey, FirstOfEquallyNearWinsAndDistanceIsSymmetric) {
  constexpr std::array<std::string_view, 2> kKnown{"cpu", "mem"};
  EXPECT_EQ(NearestKey("cpm", kKnown), std::optional<std::string_view>("cpu"));
  EXPECT_EQ(KeyDistance("abc", "acb"), 1u);
  EXPECT_EQ(KeyDistance("acb", "abc"), 1u);
  EXPECT_EQ(KeyDistance("", "log"), 3u);
  EXPECT_EQ(KeyDistance("LogDir", "logdir"), 0u);
  EXPECT_EQ(KeyDistance("kitten", "sitting"), 3u);
}

TEST(ParseConfigUnknownKeys, EachLevelNamesTheNearestKnownKey) {
  const std::string text = R"({
    "IP": "10.0.0.1", "Trasnfer": {}, "nonsense": {"deep": 1},
    "log": {"LogDir": "/a", "loglevl": "INFO"},
    "collector": {"ifaceprefx": [], "diskstats": {"devicename": {"whitelist": [], "blaklist": []},
                                                  "device": {}},
                  "filesys": {"mountpoints": {}, "fileSystem": {"whitelist": []}}},
    "http": {"listen-port": 1988}})";
  std::vector<std::string> unknown;
  auto cfg = ParseConfig(text, &unknown);
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  EXPECT_EQ(cfg->log.logdir, "/a");
  const std::vector<std::string> want{
      R"(unknown key "Trasnfer", did you mean "transfer"?)",
      R"(unknown key "nonsense", ignored)",
      R"(unknown key "log.loglevl", did you mean "log.loglevel"?)",
      R"(unknown key "collector.ifaceprefx", did you mean "collector.ifaceprefix"?)",
      R"(unknown key "collector.diskstats.deviceName.blaklist", did you mean )"
      R"("collector.diskstats.deviceName.blacklist"?)",
      R"(unknown key "collector.diskstats.device", ignored)",
      R"(unknown key "collector.filesys.mountpoints", did you mean "collector.filesys.mountPoint"?)",
      R"(unknown key "http.listen-port", did you mean "http.listen_port"?)",
  };
  EXPECT_EQ(unknown, want);
  // Without a sink nothing is collected and the result is the same.
  auto again = ParseConfig(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->log, cfg->log);
}

// A generated file cannot flood the output: fifty keys are named, one line counts the rest.
TEST(ParseConfigUnknownKeys, AreNamedUpToABound) {
  std::string text = "{";
  for (int i = 0; i < 60; ++i) text += "\"junk" + std::to_string(i) + "\": 1, ";
  text += R"("log": {"junk": 1}})";
  std::vector<std::string> unknown;
  ASSERT_TRUE(ParseConfig(text, &unknown).has_value());
  ASSERT_EQ(unknown.size(), 51u);
  EXPECT_EQ(unknown[0], R"(unknown key "junk0", ignored)");
  EXPECT_EQ(unknown[49], R"(unknown key "junk49", ignored)");
  EXPECT_EQ(unknown[50], "11 more unknown keys, ignored");
}

// A key is outside text: a huge one is shown as its first KiB and its length, and finding the
// nearest known key for it costs no more than for a short one (the lengths rule it out).
TEST(ParseConfigUnknownKeys, AHugeKeyIsShownCutAndNotComparedLetterByLetter) {
  const std::string key(4 << 20, 'k');
  std::vector<std::string> unknown;
  ASSERT_TRUE(ParseConfig("{\"" + key + "\": 1}", &unknown).has_value());
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0],
            "unknown key \"" + std::string(1024, 'k') + "... (4194304 bytes)\", ignored");
  EXPECT_FALSE(NearestKey(key, std::vector<std::string_view>{"transfer", "kkkk"}).has_value());
}

// A configuration that has nothing to warn about; each case changes one thing.
GlobalConfig Clean(const std::string& root) {
  GlobalConfig cfg;
  cfg.zk = "127.0.0.1:2181";
  cfg.log.loglevel = "INFO";
  cfg.resend.enabled = true;
  cfg.resend.datadir = root + "/spool";
  cfg.resend.datadirgray = root + "/spool-gray";
  cfg.plugin.dir = root + "/plugin";
  cfg.collector.fs_mountpoint_blacklist = {"^/proc", "^/(sys|dev)(/|$)"};
  return cfg;
}

TEST(ConfigWarnings, OneTextPerProbableMistake) {
  support::TempHost dir;
  const std::string file = dir.Write("afile", "x");
  struct Case {
    const char* name;
    std::function<void(GlobalConfig&)> edit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"clean", [](GlobalConfig&) {}, {}},
      {"bad pattern",
       [](GlobalConfig& c) {
         c.collector.disk_device_whitelist = {"^sd", "(unclosed"};
       },
       {R"(collector.diskstats.deviceName.whitelist: pattern "(unclosed" does not compile )"
        R"((missing ): (unclosed), it matches nothing)"}},
      {"bad pattern in a blacklist",
       [](GlobalConfig& c) { c.collector.fs_type_blacklist = {"a**"}; },
       {R"(collector.filesys.fileSystem.blacklist: pattern "a**" does not compile )"
        R"((bad repetition operator: **), it matches nothing)"}},
      {"level verbose",
       [](GlobalConfig& c) { c.log.loglevel = "verbose"; },
       {R"(log.loglevel "verbose" is not DEBUG, INFO, WARN or ERROR (all upper or all lower )"
        R"(case), the log runs at INFO)"}},
      {"level mixed case",
       [](GlobalConfig& c) { c.log.loglevel = "Warn"; },
       {R"(log.loglevel "Warn" is not DEBUG, INFO, WARN or ERROR (all upper or all lower )"
        R"(case), the log runs at INFO)"}},
      {"level lower case", [](GlobalConfig& c) { c.log.loglevel = "error"; }, {}},
      {"level empty", [](GlobalConfig& c) { c.log.loglevel = ""; }, {}},
      {"no zk, no addr",
       [](GlobalConfig& c) { c.zk = ""; },
       {"zk is empty and transfer.addr is not set: no transfer service can be found"}},
      {"no zk, fixed addr",
       [](GlobalConfig& c) {
         c.zk = "";
         c.transfer.addr = "127.0.0.1:8433";
       },
       {}},
      {"spool through a file",
       [&](GlobalConfig& c) { c.resend.datadir = file + "/spool"; },
       {"resend.datadir unusable: mkdir " + file + "/spool: Not a directory"}},
      {"spool empty",
       [](GlobalConfig& c) { c.resend.datadir = ""; },
       {"resend.datadir is empty: failed batches cannot be spooled"}},
      {"spool unused",
       [&](GlobalConfig& c) {
         c.resend.enabled = false;
         c.resend.datadir = file + "/spool";
       },
       {}},
      {"gray spool unused without gray",
       [&](GlobalConfig& c) { c.resend.datadirgray = file + "/gray"; },
       {}},
      {"gray spool through a file",
       [&](GlobalConfig& c) {
         c.transfer.gray = "/telvar3/gray";
         c.resend.datadirgray = file + "/gray";
       },
       {"resend.datadirgray unusable: mkdir " + file + "/gray: Not a directory"}},
      {"plugin dir is a file",
       [&](GlobalConfig& c) { c.plugin.dir = file; },
       {"plugin.dir unusable: open " + file + ": Not a directory"}},
      {"plugin dir empty", [](GlobalConfig& c) { c.plugin.dir = ""; }, {}},
  };
  for (const Case& c : cases) {
    GlobalConfig cfg = Clean(dir.root());
    c.edit(cfg);
    EXPECT_EQ(ConfigWarnings(cfg), c.want) << c.name;
  }
  // Checked without making anything.
  EXPECT_FALSE(fs::exists(dir.root() + "/spool"));
  EXPECT_FALSE(fs::exists(dir.root() + "/plugin"));
}

TEST(CheckDirUsable, FindsTheFailingStepWithoutMakingDirectories) {
  support::TempHost dir;
  const std::string file = dir.Write("afile", "x");
  dir.Mkdir("there");
  EXPECT_TRUE(CheckDirUsable(dir.root() + "/there").has_value());
  EXPECT_TRUE(CheckDirUsable(dir.root() + "/there/").has_value());
  EXPECT_TRUE(CheckDirUsable(dir.root() + "/a/b/c").has_value());
  EXPECT_FALSE(fs::exists(dir.root() + "/a"));
  EXPECT_EQ(CheckDirUsable(file + "/log").error(), "mkdir " + file + "/log: Not a directory");
  EXPECT_EQ(CheckDirUsable(file).error(), "open " + file + ": Not a directory");
  GlobalConfig cfg;
  cfg.log.logdir = file + "/log";
  EXPECT_EQ(CheckLogDir(cfg).error(), "mkdir " + file + "/log: Not a directory");
}

// The load gives the unknown keys of the text first, then ConfigWarnings of what it read; a
// refused file gives its refusal and no warnings.
TEST(ReadConfigFile, GathersEveryWarningOfAFileThatLoads) {
  support::TempHost dir;
  const std::string path = dir.Write("cfg.json", R"({"zk": "", "lgo": {},
      "log": {"loglevel": "verbose", "logdir": ")" + dir.root() +
                                                     R"(/log"},
      "package": {"frequency": 5}})");
  std::vector<std::string> warnings{"stale"};
  auto cfg = ReadConfigFile(path, &warnings);
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  ASSERT_EQ(warnings.size(), 3u) << testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0], R"(unknown key "lgo", did you mean "log"?)");
  EXPECT_TRUE(warnings[1].starts_with(R"(log.loglevel "verbose")")) << warnings[1];
  EXPECT_TRUE(warnings[2].starts_with("zk is empty")) << warnings[2];

  const std::string refused = dir.Write("bad.json", R"({"lgo": {}, "package": {}})");
  warnings = {"stale"};
  EXPECT_FALSE(ReadConfigFile(refused, &warnings).has_value());
  EXPECT_EQ(warnings, std::vector<std::string>{"stale"});
}

}  // namespace
}  // namespace core
