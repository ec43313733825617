// The real binary in its one-shot modes: -t and -once print to standard output, end with the
// right status, and leave the log and spool directories of their configuration alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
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

// status stays empty when the process could not be started. An empty optional is unequal to every
// number, so the tests' comparisons with 0, 1 or 2 then fail instead of passing by accident.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

class OneShotModesTest : public testing::Test {
 protected:
  // Runs the agent with args (after an optional env prefix) and waits for its end.
  Outcome Agent(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // With variables the command line becomes "/usr/bin/env NAME=value ... agent args". env
    // replaces itself with the agent, so the status collected is still the agent's own. Without
    // variables the binary is started directly.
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
    // Read only after the wait, so the files hold the whole output. A file that cannot be read
    // counts as empty output.
    run.out = core::ToString(out).value_or("");
    run.err = core::ToString(err).value_or("");
    return run;
  }

  // A configuration whose log and spool directories lie in the temporary directory.
  std::string Config() {
    // The raw string is cut open twice to insert the directories. Only cfg.json is written here;
    // the log and spool directories are named but not made, which is what lets the tests assert
    // that the agent did not create them.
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
  // Pins the start of the output as text, so it fixes the order of the first keys and the compact
  // form without spaces as well as the values.
  EXPECT_TRUE(run.out.starts_with("{\"ip\":\"10.9.8.7\",\"zk\":\"127.0.0.1:1\"")) << run.out;
  EXPECT_NE(run.out.find("\"token\":\"******\""), std::string::npos) << run.out;
  // Checked apart from the mask above, since a masked field alone would not rule out the token
  // appearing elsewhere in the output.
  EXPECT_EQ(run.out.find("hidden-token"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("}\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(Log()));
}

// Each row changes the clean configuration by a JSON merge patch: a refusal of the start exits 1
// with the start's line and prints nothing, a probable mistake is one WARN line with status 0,
// and a clean file leaves standard error empty. No row makes a directory.
TEST_F(OneShotModesTest, CheckRefusesWhatTheStartRefusesAndWarnsAboutProbableMistakes) {
  // An ordinary file used as a parent directory. mkdir below it fails with "Not a directory" for
  // every user, root included, whereas a permission error would not appear when the tests run as
  // root.
  const std::string file = dir_.Write("afile", "x");
  struct Row {
    const char* name;
    // In a merge patch objects are merged key by key and other values replace the old ones, so
    // {"log": {"logdir": ...}} keeps logprefix and loglevel from the base configuration.
    std::string patch;
    int status;
    std::string err;  // the one line expected on standard error (after its console header)
  };
  const std::string warn = "[WARN][config][CheckConfig] ";
  // Some rows come in pairs that differ only in whether the setting is in use: port 70000 is
  // refused with http enabled and ignored with it disabled, and an empty zk brings a warning
  // unless transfer.addr is given. An unusable log directory is an error with status 1, while an
  // unusable spool or plugin directory is only a warning.
  const std::vector<Row> rows = {
      {"clean", "{}", 0, ""},
      {"port out of range", R"({"http": {"enabled": true, "listen_port": 70000}})", 1,
       "[ERROR][config][LoadConfig] config file: " + dir_.root() +
           "/cfg.json refused: http.listen_port out of range: 70000 (must be 0 to 65535)"},
      {"port unused", R"({"http": {"enabled": false, "listen_port": 70000}})", 0, ""},
      {"log dir through a file", R"({"log": {"logdir": ")" + file + R"(/log"}})", 1,
       "Init Logger fail: mkdir " + file + "/log: Not a directory"},
      {"misspelt section", R"({"Trasnfer": {"enabled": true}})", 0,
       warn + R"(unknown key "Trasnfer", did you mean "transfer"?)"},
      {"misspelt key", R"({"log": {"loglevl": "WARN"}})", 0,
       warn + R"(unknown key "log.loglevl", did you mean "log.loglevel"?)"},
      {"unknown key", R"({"colour": "blue"})", 0, warn + R"(unknown key "colour", ignored)"},
      {"pattern", R"({"collector": {"filesys": {"mountPoint": {"blacklist": ["(unclosed"]}}}})", 0,
       warn + R"(collector.filesys.mountPoint.blacklist: pattern "(unclosed" does not compile )"
              R"((missing ): (unclosed), it matches nothing)"},
      {"log level", R"({"log": {"loglevel": "verbose"}})", 0,
       warn + R"(log.loglevel "verbose" is not DEBUG, INFO, WARN or ERROR (all upper or all )"
              R"(lower case), the log runs at INFO)"},
      {"no zk", R"({"zk": ""})", 0,
       warn + "zk is empty and transfer.addr is not set: no transfer service can be found"},
      {"no zk, fixed transfer", R"({"zk": "", "transfer": {"addr": "127.0.0.1:8433"}})", 0, ""},
      {"spool dir", R"({"resend": {"datadir": ")" + file + R"(/spool"}})", 0,
       warn + "resend.datadir unusable: mkdir " + file + "/spool: Not a directory"},
      {"plugin dir", R"({"plugin": {"dir": ")" + file + R"(/plugin"}})", 0,
       warn + "plugin.dir unusable: mkdir " + file + "/plugin: Not a directory"},
  };
  // Parsed once and copied for each row, so patches do not add up. Every row then writes over the
  // same cfg.json, the name that the expected text of the port row contains.
  const nlohmann::json base = nlohmann::json::parse(*core::ToString(Config()));
  for (const Row& row : rows) {
    nlohmann::json cfg = base;
    cfg.merge_patch(nlohmann::json::parse(row.patch));
    const std::string path = dir_.Write("cfg.json", cfg.dump());
    const Outcome run = Agent({"-t", "-c", path});
    EXPECT_EQ(run.status, row.status) << row.name << ": " << run.err;
    if (row.err.empty()) {
      EXPECT_EQ(run.err, "") << row.name;
    } else {
      // One line: the console header, then the text.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << row.name << ": " << run.err;
      // Only the end of the line is compared, because the console header before it is not part of
      // the expected text. The newline count above makes sure that no second message hides in
      // front.
      EXPECT_TRUE(run.err.ends_with(": " + row.err + "\n")) << row.name << ": " << run.err;
    }
    if (row.status == 0) {
      EXPECT_TRUE(run.out.starts_with("{\"ip\":\"10.9.8.7\"")) << row.name << ": " << run.out;
    } else {
      EXPECT_EQ(run.out, "") << row.name;
    }
  }
  // Checked once after all the rows, which is enough: a directory made by any one of them would
  // still be there.
  EXPECT_FALSE(fs::exists(Log()));
  EXPECT_FALSE(fs::exists(Spool()));
}

TEST_F(OneShotModesTest, CheckOfABrokenFileExitsOne) {
  // A string where a number is expected. The parser's own explanation after "fail:" is left open;
  // only the fixed beginning and the path are compared.
  const std::string path = dir_.Write("bad.json", R"({"package": {"size": "many"}})");
  const Outcome run = Agent({"-t", "-c", path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("[ERROR][config][LoadConfig] parse config file: " + path + " fail:"),
            std::string::npos)
      << run.err;
}

TEST_F(OneShotModesTest, OncePrintsSamplesOfTheHostRootsAsJsonLines) {
  // The four HOST_ variables point the agent at the fixture's directories in place of the
  // machine's own, so at least one value can be known in advance.
  const std::string host = support::FixturePath("host");
  const Outcome run =
      Agent({"-once", "-c", Config()}, {"HOST_PROC=" + host + "/proc", "HOST_SYS=" + host + "/sys",
                                        "HOST_ETC=" + host + "/etc", "HOST_VAR=" + host + "/var"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  int count = 0;
  // Proves that the variables took effect. The other checks in the loop would also hold for
  // samples of the machine that runs the test.
  bool fixture_memory = false;
  // The count grows after each line that parsed, and a line that does not parse ends the test at
  // once, before the optional is dereferenced.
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
  // Help was asked for, so the status is 0, yet the text goes to standard error. A misspelt
  // option, as in the last check, ends with status 2.
  const Outcome help = Agent({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("  -once\n"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("  -t\ttest the configuration file"), std::string::npos) << help.err;
  EXPECT_EQ(Agent({"-oncee"}).status, 2);
}

}  // namespace
}  // namespace agent
