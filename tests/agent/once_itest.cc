// The real binary in its one-shot modes: -t and -once print to standard output, end with the
// right status, and leave the log and spool directories of their configuration alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/file.h"
#include "sample/metric_value.h"
#include "support/host_fixture.h"
#include "support/process.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

class OneShotModesTest : public testing::Test {
 protected:
  // Runs the agent with args (after an optional env prefix) and waits for its end.
  Outcome Agent(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv;
    if (!env.empty()) {
      argv.push_back("/usr/bin/env");
      argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.push_back(TELVAR3_AGENT_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.root() + "/stdout", err = dir_.root() + "/stderr";
    support::ChildProcess child;
    Outcome run;
    if (!child.Spawn(argv, out, err)) return run;
    run.status = child.Stop(0, std::chrono::seconds(60));
    run.out = core::ToString(out).value_or("");
    run.err = core::ToString(err).value_or("");
    return run;
  }

  // A configuration whose log and spool directories lie in the temporary directory.
  std::string Config() {
    const std::string text = R"({
      "ip": "10.9.8.7", "zk": "127.0.0.1:1",
      "transfer": {"enabled": true, "interval": 60, "token": "hidden-token"},
      "interval": {"cpu": 10, "net": 10, "mem": 10, "load": 10, "diskio": 10, "agent": 60},
      "log": {"logdir": ")" + Log() +
                             R"(", "logprefix": "agent_", "loglevel": "INFO"},
      "package": {"size": 100, "frequency": 5, "queuelen": 1000},
      "resend": {"enabled": true, "datadir": ")" +
                             Spool() + R"("}})";
    return dir_.Write("cfg.json", text);
  }
  std::string Log() { return dir_.root() + "/log"; }
  std::string Spool() { return dir_.root() + "/spool"; }

  support::TempHost dir_;  // a temporary directory: configuration, output, log, spool
};

TEST_F(OneShotModesTest, CheckPrintsTheMaskedConfigurationAndOpensNoLog) {
  const Outcome run = Agent({"-t", "-c", Config()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("{\"ip\":\"10.9.8.7\",\"zk\":\"127.0.0.1:1\"")) << run.out;
  EXPECT_NE(run.out.find("\"token\":\"******\""), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("hidden-token"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("}\n"));
  EXPECT_FALSE(fs::exists(Log()));
}

TEST_F(OneShotModesTest, CheckOfABrokenFileExitsOne) {
  const std::string path = dir_.Write("bad.json", R"({"package": {"size": "many"}})");
  const Outcome run = Agent({"-t", "-c", path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("[ERROR][config][LoadConfig] parse config file: " + path + " fail:"),
            std::string::npos)
      << run.err;
}

TEST_F(OneShotModesTest, OncePrintsSamplesOfTheHostRootsAsJsonLines) {
  const std::string host = support::FixturePath("host");
  const Outcome run =
      Agent({"-once", "-c", Config()}, {"HOST_PROC=" + host + "/proc", "HOST_SYS=" + host + "/sys",
                                        "HOST_ETC=" + host + "/etc", "HOST_VAR=" + host + "/var"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  int count = 0;
  bool fixture_memory = false;
  for (std::string line; std::getline(lines, line); ++count) {
    auto mv = sample::ParseMetricValueJson(line);
    ASSERT_TRUE(mv.has_value()) << line;
    EXPECT_EQ(mv->endpoint, "10.9.8.7");
    EXPECT_GT(mv->timestamp, 0);
    EXPECT_GT(mv->frequency, 0);
    // The fixture's meminfo, not this machine's.
    if (mv->metric == "sys.host.memory.used" && mv->value == 3390668) fixture_memory = true;
  }
  EXPECT_GT(count, 20);
  EXPECT_TRUE(fixture_memory) << run.out;
  EXPECT_FALSE(fs::exists(Log()));
  EXPECT_FALSE(fs::exists(Spool()));
}

TEST_F(OneShotModesTest, UsageListsBothModes) {
  const Outcome help = Agent({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("  -once\n"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("  -t\ttest the configuration file"), std::string::npos) << help.err;
  EXPECT_EQ(Agent({"-oncee"}).status, 2);
}

}  // namespace
}  // namespace agent
