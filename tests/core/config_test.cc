#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/config_store.h"
#include "support/temp_dir.h"

namespace core {
namespace {

// A file that passes validation; tests add or replace keys around it.
constexpr char kPackage[] = R"("package": {"size": 100, "frequency": 5, "queuelen": 1000})";

// Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value.
// After a failure the caller goes on with a default configuration, so its own checks may fail as
// well.
GlobalConfig MustParse(const std::string& text) {
  auto cfg = ParseConfig(text);
  EXPECT_TRUE(cfg.has_value()) << text << " -> " << (cfg ? "" : cfg.error());
  return cfg.value_or(GlobalConfig{});
}

TEST(ParseConfig, KeysMatchInAnyLetterCase) {
  const GlobalConfig lower = MustParse(R"({
    "ip": "10.1.2.3", "zk": "a:1,b:2",
    "plugin": {"dir": "/p", "wget": "http://x/"},
    "transfer": {"addr": "t:1", "ns": "/t", "gray": "/g", "enabled": true, "interval": 30,
                 "timeout": 5, "token": "s"},
    "http": {"enabled": true, "listen_port": 1988},
    "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 12.5, "memory": 300},
    "collector": {"ifaceprefix": ["eth"],
                  "diskstats": {"deviceName": {"whitelist": ["^sd"], "blacklist": ["^loop"]}},
                  "filesys": {"fileSystem": {"whitelist": ["ext4"], "blacklist": ["tmpfs"]},
                              "mountDevice": {"whitelist": ["^/dev"], "blacklist": ["ram"]},
                              "mountPoint": {"whitelist": ["^/$"], "blacklist": ["^/proc"]}}},
    "package": {"size": 1, "frequency": 2, "queuelen": 3},
    "resend": {"maxsize": 1024, "minfree": 512}})");
  const GlobalConfig upper = MustParse(R"({
    "IP": "10.1.2.3", "Zk": "a:1,b:2",
    "PLUGIN": {"DIR": "/p", "Wget": "http://x/"},
    "Transfer": {"ADDR": "t:1", "NS": "/t", "Gray": "/g", "ENABLED": true, "Interval": 30,
                 "TIMEOUT": 5, "Token": "s"},
    "HTTP": {"Enabled": true, "Listen_Port": 1988},
    "LIMIT": {"CPU_DISABLE": true, "Memory_Disable": true, "CPU": 12.5, "MEMORY": 300},
    "Collector": {"IfacePrefix": ["eth"],
                  "DISKSTATS": {"devicename": {"WhiteList": ["^sd"], "BLACKLIST": ["^loop"]}},
                  "FileSys": {"FILESYSTEM": {"whitelist": ["ext4"], "blacklist": ["tmpfs"]},
                              "mountdevice": {"whitelist": ["^/dev"], "blacklist": ["ram"]},
                              "MountPoint": {"whitelist": ["^/$"], "blacklist": ["^/proc"]}}},
    "Package": {"Size": 1, "FREQUENCY": 2, "QueueLen": 3},
    "Resend": {"MaxSize": 1024, "MINFREE": 512}})");
  EXPECT_EQ(ConfigToJson(lower), ConfigToJson(upper));
  EXPECT_EQ(upper.ip, "10.1.2.3");
  EXPECT_EQ(upper.plugin.dir, "/p");
  EXPECT_EQ(upper.plugin.wget, "http://x/");
  EXPECT_EQ(upper.transfer.token, "s");
  EXPECT_EQ(upper.http.listen_port, 1988);
  EXPECT_DOUBLE_EQ(upper.limit.cpu, 12.5);
  EXPECT_EQ(upper.limit.memory, 300);
  EXPECT_EQ(upper.collector.disk_device_blacklist, std::vector<std::string>{"^loop"});
  EXPECT_EQ(upper.collector.fs_device_blacklist, std::vector<std::string>{"ram"});
  EXPECT_EQ(upper.collector.fs_mountpoint_whitelist, std::vector<std::string>{"^/$"});
  EXPECT_EQ(upper.package.queuelen, 3);
  EXPECT_EQ(upper.resend.maxsize, 1024);
  EXPECT_EQ(upper.resend.minfree, 512);
}

// Keys that differ only in case count as the same key, so "LOGDIR" replaces "logdir" within one
// object. The second "Log" section adds logsize and keeps the logdir set by the first.
TEST(ParseConfig, UnknownKeysAreIgnoredAndLaterKeysWin) {
  const GlobalConfig cfg = MustParse(R"({
    "nonsense": {"deep": [1, 2, {"x": null}]},
    "log": {"logdir": "/a", "unknown": true, "LOGDIR": "/b"},
    "Log": {"logsize": 7},
    "interval": {"cpu": 1, "cpu": 2}})");
  EXPECT_EQ(cfg.log.logdir, "/b");
  EXPECT_EQ(cfg.log.logsize, 7);  // a section given twice merges
  EXPECT_EQ(cfg.interval.cpu, 2);
}

// Errors give the full dotted path of the key, spelled as in the table of known keys. Integer
// fields refuse 1e3 although its value is whole. One above the 64-bit maximum is reported as out
// of range, while one below the minimum is reported as not an integer. Memory is held to 32 bits,
// so 2147483648 is already too large.
TEST(ParseConfig, WrongKindsFailNamingTheKey) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"package": {"size": "100"}})", "package.size: expected an integer, got a string"},
      {R"({"package": {"size": 1.5}})", "package.size: expected an integer, got the number 1.5"},
      {R"({"package": {"size": 1e3}})", "package.size: expected an integer"},
      {R"({"package": {"size": 9223372036854775808}})", "package.size: 9223372036854775808 is out"},
      {R"({"package": {"size": -9223372036854775809}})", "package.size: expected an integer"},
      {R"({"limit": {"memory": 2147483648}})", "limit.memory: 2147483648 is out of range for a 32"},
      {R"({"limit": {"memory": -2147483649}})", "limit.memory: -2147483649 is out of range"},
      {R"({"limit": {"cpu": "50"}})", "limit.cpu: expected a number, got a string"},
      {R"({"transfer": {"enabled": "true"}})", "transfer.enabled: expected true or false"},
      {R"({"ip": 10})", "ip: expected text, got a number"},
      {R"({"log": []})", "log: expected an object, got an array"},
      {R"({"collector": {"ifaceprefix": "eth"}})", "collector.ifaceprefix: expected a list"},
      {R"({"collector": {"ifaceprefix": [1]}})", "collector.ifaceprefix: expected text"},
      {R"({"collector": {"filesys": {"mountPoint": {"whitelist": {}}}}})",
       "collector.filesys.mountPoint.whitelist: expected a list"},
      {R"([])", "configuration: expected one JSON object"},
      {R"({"ip": "x",})", "parse error"},
      {"", "parse error"},
      {R"({"ip": "x"} trailing)", "parse error"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(c.text);
    ASSERT_FALSE(cfg.has_value()) << c.text;
    // Only a part of the message is compared, so the wording around it may change freely.
    EXPECT_NE(cfg.error().find(c.error_part), std::string::npos) << c.text << " -> " << cfg.error();
  }
}

// These are the last values inside the limits, each one step from a number refused above. The
// negative queuelen passes here because ParseConfig checks only kind and range; ValidateConfig is
// what refuses it. A floating-point field takes the exponent form, so 1e2 reads as 100.
TEST(ParseConfig, RangeEdgesAreAccepted) {
  const GlobalConfig cfg = MustParse(
      R"({"package": {"size": 9223372036854775807, "queuelen": -9223372036854775808},
          "limit": {"memory": 2147483647, "cpu": 1e2}})");
  EXPECT_EQ(cfg.package.size, INT64_MAX);
  EXPECT_EQ(cfg.package.queuelen, INT64_MIN);
  EXPECT_EQ(cfg.limit.memory, INT32_MAX);
  EXPECT_DOUBLE_EQ(cfg.limit.cpu, 100);
}

// A null section resets what came before it: in the third text logdir is set to "/x" and the later
// null clears it, and given.log ends as false.
TEST(ParseConfig, MissingOrNullSectionReadsAsEmpty) {
  for (const char* text : {R"({})", R"({"log": null, "collector": null})",
                           R"({"log": {"logdir": "/x"}, "log": null})"}) {
    const GlobalConfig cfg = MustParse(text);
    EXPECT_EQ(cfg.log, LogConfig{}) << text;
    EXPECT_FALSE(cfg.given.log) << text;
    EXPECT_EQ(cfg.collector, CollectorConfig{}) << text;
  }
  // A null scalar leaves the field as it was.
  const GlobalConfig cfg = MustParse(R"({"ip": "a", "IP": null, "http": {"listen_port": null}})");
  EXPECT_EQ(cfg.ip, "a");
  // The section counts as given because it is an object, even though its only key is null.
  EXPECT_TRUE(cfg.given.http);
}

// The lower limits differ: frequency must be at least 1, while a queuelen of 0 is allowed. The
// package size is left at its default in each case, so these results do not depend on it.
TEST(ValidateConfig, RefusesUnusablePackageValues) {
  struct Case {
    int64_t frequency, queuelen;
    const char* error_part;  // nullptr: accepted
  };
  const Case cases[] = {
      {5, 1000, nullptr},
      {1, 0, nullptr},
      {0, 1000, "package.frequency must be greater than 0 (got 0)"},
      {-1, 1000, "package.frequency must be greater than 0 (got -1)"},
      {5, -1, "package.queuelen must not be negative (got -1)"},
  };
  for (const Case& c : cases) {
    GlobalConfig cfg;
    cfg.package.frequency = c.frequency;
    cfg.package.queuelen = c.queuelen;
    auto ok = ValidateConfig(cfg);
    if (c.error_part == nullptr) {
      EXPECT_TRUE(ok.has_value()) << c.frequency << " " << c.queuelen;
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_NE(ok.error().find(c.error_part), std::string::npos) << ok.error();
    }
  }
}

TEST(ValidateConfig, RefusesAListenPortOutOfRangeOnlyWhenHttpRuns) {
  struct Case {
    bool enabled;
    int64_t port;
    bool accepted;
  };
  const Case cases[] = {
      {true, 0, true},      {true, 1988, true}, {true, 65535, true},  {true, 65536, false},
      {true, 70000, false}, {true, -1, false},  {false, 70000, true}, {false, -1, true},
  };
  for (const Case& c : cases) {
    GlobalConfig cfg;
    cfg.package.frequency = 5;
    cfg.http.enabled = c.enabled;
    cfg.http.listen_port = c.port;
    auto ok = ValidateConfig(cfg);
    EXPECT_EQ(ok.has_value(), c.accepted) << c.enabled << " " << c.port;
    if (!ok) {
      EXPECT_EQ(ok.error(), "http.listen_port out of range: " + std::to_string(c.port) +
                                " (must be 0 to 65535)");
    }
  }
}

// Absent means on, as before the switch existed; the written form shows it.
TEST(ParseConfig, StderrSamplesDefaultsToOn) {
  struct Case {
    const char* log;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {R"(, "log": null)", true},
      {R"(, "log": {"logdir": "/a"})", true},
      {R"(, "log": {"stderr_samples": null})", true},
      {R"(, "log": {"stderr_samples": false})", false},
      {R"(, "LOG": {"Stderr_Samples": false})", false},
      {R"(, "log": {"stderr_samples": true})", true},
  };
  for (const Case& c : cases) {
    const GlobalConfig cfg = MustParse(std::string("{") + kPackage + c.log + "}");
    EXPECT_EQ(cfg.log.stderr_samples, c.want) << c.log;
  }
  EXPECT_NE(ConfigToJson(MustParse(R"({"log": {"stderr_samples": false}})"))
                .find(R"("logretention":0,"stderr_samples":false})"),
            std::string::npos);
  EXPECT_NE(ConfigToJson(MustParse(R"({"log": {}})")).find(R"("stderr_samples":true})"),
            std::string::npos);
  auto refused = ParseConfig(R"({"log": {"stderr_samples": "no"}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("log.stderr_samples: expected true or false"), std::string::npos)
      << refused.error();
}

// Both wake-up settings are off when absent: the 3 s session and the one-second sampler.
TEST(ParseConfig, WakeUpSettingsDefaultOffAndValidateTheirRange) {
  struct Case {
    std::string text;
    int64_t zk_session_timeout;
    bool around_ticks;
    bool valid;
  };
  const Case cases[] = {
      {"{}", 0, false, true},
      {R"({"zk_session_timeout": null, "interval": {"cpu": 10}})", 0, false, true},
      {R"({"ZK_Session_Timeout": 3, "interval": {"Sampler_Around_Ticks": true}})", 3, true, true},
      {R"({"zk_session_timeout": 60, "interval": {"sampler_around_ticks": false}})", 60, false,
       true},
      {R"({"zk_session_timeout": 2})", 2, false, false},
      {R"({"zk_session_timeout": 61})", 61, false, false},
  };
  for (const Case& c : cases) {
    GlobalConfig cfg = MustParse(c.text);
    EXPECT_EQ(cfg.zk_session_timeout, c.zk_session_timeout) << c.text;
    EXPECT_EQ(cfg.interval.sampler_around_ticks, c.around_ticks) << c.text;
    cfg.package.frequency = 1;
    EXPECT_EQ(ValidateConfig(cfg).has_value(), c.valid) << c.text;
  }
  EXPECT_NE(ConfigToJson(MustParse(R"({"interval": {"sampler_around_ticks": true}})"))
                .find(R"("agent":0,"sampler_around_ticks":true})"),
            std::string::npos);
  auto refused = ParseConfig(R"({"zk_session_timeout": "5"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("zk_session_timeout"), std::string::npos) << refused.error();
}

TEST(ConfigToJson, KeysInTableOrderAndAbsentSectionsNull) {
  const GlobalConfig cfg = MustParse(R"({
    "resend": {"datadir": "/r"}, "ZK": "z:1", "ip": "1.2.3.4",
    "transfer": {"token": "secret", "interval": 60},
    "limit": {"cpu": 20},
    "collector": {"ifaceprefix": [], "filesys": {"mountPoint": {"blacklist": ["^/proc"]}}},
    "package": {"size": 100, "frequency": 5, "queuelen": 1000}})");
  EXPECT_EQ(
      ConfigToJson(cfg),
      R"({"ip":"1.2.3.4","zk":"z:1","zk_session_timeout":0,"plugin":null,"heartbeat":null,)"
      R"("transfer":{"addr":"","ns":"","gray":"","enabled":false,"interval":60,"timeout":0,)"
      R"("token":"******"},"interval":null,"log":null,)"
      R"("limit":{"cpu_disable":false,"memory_disable":false,"cpu":20,"memory":0},)"
      R"("collector":{"ifaceprefix":[],"diskstats":{"deviceName":{"whitelist":null,"blacklist":null}},)"
      R"("filesys":{"fileSystem":{"whitelist":null,"blacklist":null},)"
      R"("mountDevice":{"whitelist":null,"blacklist":null},)"
      R"("mountPoint":{"whitelist":null,"blacklist":["^/proc"]}}},"http":null,)"
      R"("package":{"size":100,"frequency":5,"queuelen":1000},)"
      R"("resend":{"enabled":false,"splittime":0,"retentiontime":0,"datadir":"/r","datadirgray":"",)"
      R"("maxsize":0,"minfree":0}})");
}

TEST(ConfigToJson, IsValidJsonWithEscapedTextsAndNoSecret) {
  GlobalConfig cfg = MustParse(R"({"ip": "<a&b>", "transfer": {"token": "hunter2"},
                                   "limit": {"cpu": 0.25}})");
  const std::string out = ConfigToJson(cfg);
  EXPECT_NE(out.find(R"("ip":"\u003ca\u0026b\u003e")"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_NE(out.find(R"("cpu":0.25)"), std::string::npos) << out;
  auto back = nlohmann::json::parse(out);
  EXPECT_EQ(back["ip"], "<a&b>");
  // An empty token is printed as empty rather than as stars, so the output still shows whether one
  // is set.
  cfg.transfer.token.clear();
  EXPECT_NE(ConfigToJson(cfg).find(R"("token":"")"), std::string::npos);
}

// Writing the field directly does not mark the section as given, so the output has to go by the
// section's values as well as by that mark.
TEST(ConfigToJson, FallbackStoredIntoMissingSectionShows) {
  GlobalConfig cfg = MustParse("{}");
  EXPECT_NE(ConfigToJson(cfg).find(R"("log":null)"), std::string::npos);
  cfg.log.logretention = 3600;
  EXPECT_NE(ConfigToJson(cfg).find(R"("logretention":3600)"), std::string::npos);
}

// ---- ConfigStore::Load: the whole path from file to current snapshot ----

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::DeathTestDir("config_test_");
    std::filesystem::create_directories(dir_);
    unsetenv(kTransferTokenEnv);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unsetenv("TELVAR3_TEST_DIR");
    unsetenv(kTransferTokenEnv);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
  ConfigStore store_;
};

TEST_F(LoadConfigTest, LoadsAndReplacesTheSnapshot) {
  const std::string path = Write(
      "cfg.json", std::string(R"({"zk": "z:1", "transfer": {"token": "t"}, )") + kPackage + "}");
  auto before = store_.Get();
  ASSERT_TRUE(store_.Load(path, false));
  auto after = store_.Get();
  EXPECT_NE(before, after);
  EXPECT_EQ(after->zk, "z:1");
  EXPECT_EQ(after->package.frequency, 5);
  EXPECT_EQ(after->transfer.token, "t");
  EXPECT_EQ(store_.File(), path);
  EXPECT_EQ(before->zk, "");  // a reader's old snapshot is left as it was
}

TEST_F(LoadConfigTest, EnvironmentTokenOverridesTheFile) {
  const std::string path =
      Write("cfg.json", std::string(R"({"transfer": {"token": "file"}, )") + kPackage + "}");
  setenv(kTransferTokenEnv, "from-env", 1);
  ASSERT_TRUE(store_.Load(path, false));
  EXPECT_EQ(store_.Get()->transfer.token, "from-env");
  setenv(kTransferTokenEnv, "", 1);  // set but empty: the file's value stands
  ASSERT_TRUE(store_.Load(path, false));
  EXPECT_EQ(store_.Get()->transfer.token, "file");
}

TEST_F(LoadConfigTest, ReloadKeepsAResolvedAddressWhenTheFileHasNone) {
  const std::string none = Write("none.json", std::string("{") + kPackage + "}");
  const std::string own = Write("own.json", std::string(R"({"ip": "10.9.9.9", )") + kPackage + "}");
  ASSERT_TRUE(store_.Load(none, false));
  store_.Update([](GlobalConfig& c) { c.ip = "10.0.0.5"; });  // as InitLocalIp stores it
  ASSERT_TRUE(store_.Load(none, false));
  EXPECT_EQ(store_.Get()->ip, "10.0.0.5");
  ASSERT_TRUE(store_.Load(own, false));
  EXPECT_EQ(store_.Get()->ip, "10.9.9.9");
}

TEST_F(LoadConfigTest, EveryFailureIsOneConsoleLine) {
  struct Case {
    std::string path;
    std::string line;
  };
  const std::string dir_path = dir_.string();
  const Case cases[] = {
      {"", R"(\[ERROR\]\[config\]\[LoadConfig\] use -c to specify configuration file)"},
      {dir_path + "/missing.json",
       R"(\[ERROR\]\[config\]\[LoadConfig\] config file: .*/missing.json is not existent\. )"
       R"(maybe you need `mv cfg.example.json cfg.json`)"},
      {dir_path, R"(\[ERROR\]\[config\]\[LoadConfig\] read config file: .* fail: )"},
      {Write("str.json", R"({"package": {"size": "100"}})"),
       R"(\[ERROR\]\[config\]\[LoadConfig\] parse config file: .*/str.json fail: package.size)"},
      {Write("freq.json", R"({"package": {"size": 1, "frequency": 0, "queuelen": 1}})"),
       R"(config file: .*/freq.json refused: package.frequency must be greater than 0)"},
      {Write("queue.json", R"({"package": {"size": 1, "frequency": 1, "queuelen": -5}})"),
       R"(config file: .*/queue.json refused: package.queuelen must not be negative \(got -5\))"},
      {Write("nopkg.json", R"({"ip": "10.0.0.1"})"), R"(package.frequency must be greater)"},
      {Write("zk2.json", R"({"package": {"frequency": 1}, "zk_session_timeout": 2})"),
       R"(zk2.json refused: zk_session_timeout out of range: 2 \(must be 0 or 3 to 60\))"},
      {Write("zk61.json", R"({"package": {"frequency": 1}, "zk_session_timeout": 61})"),
       R"(refused: zk_session_timeout out of range: 61)"},
      {Write("zkneg.json", R"({"package": {"frequency": 1}, "zk_session_timeout": -3})"),
       R"(refused: zk_session_timeout out of range: -3)"},
      // Hostile files end in the same console line, never in a signal.
      {Write("big.json", R"({"package": {"size": 1e400}})"), R"(parse config file: .* fail: )"},
      {Write("bigint.json", R"({"ip": )" + std::string(400, '9') + "}"),
       R"(parse config file: .* fail: )"},
      {Write("deep.json", R"({"x": )" + std::string(50000, '[') + std::string(50000, ']') + "}"),
       R"(fail: invalid JSON: nesting deeper than 64)"},
      {Write("nul.json", std::string(R"({"package": {"size": 1, "frequency": 1}})") +
                             std::string(1, '\0') + "garbage"),
       R"(fail: invalid JSON: NUL byte at offset 40)"},
      {Write("bom.json", "\xEF\xBB\xBF{\"package\": {\"size\": 1, \"frequency\": 1}}"),
       R"(fail: invalid JSON: byte order mark at offset 0)"},
      // A device that never ends is not read until memory runs out.
      {"/dev/zero",
       R"(read config file: /dev/zero fail: read /dev/zero: longer than 16777216 bytes)"},
  };
  for (const Case& c : cases) {
    // The agent writes the returned line and exits 1 (tests/agent/agent_itest.cc).
    auto loaded = store_.Load(c.path, true);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_TRUE(std::regex_search(loaded.error(), std::regex(c.line))) << loaded.error();
  }
}

}  // namespace
}  // namespace core
