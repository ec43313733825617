#include "api/reload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config_store.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/pipeline.h"

namespace api {
namespace {

namespace fs = std::filesystem;

// The reload line is written under the old log settings, before the log takes the new ones: a
// reload to a level that drops info lines still leaves its line.
TEST(ReloadTest, LineIsWrittenBeforeTheLogTakesTheNewLevel) {
  support::TempRoot root;  // the agent log at DEBUG in root/log
  const fs::path file = root.path() / "cfg.json";
  const fs::path new_log = root.path() / "log2";
  support::WriteWhole(
      file, R"({"ip":"127.0.0.1","package":{"frequency":1},"log":{"loglevel":"ERROR","logdir":")" +
                new_log.string() + R"("}})");
  core::ConfigStore config;
  ASSERT_TRUE(config.Load(file.string(), false));
  ASSERT_TRUE(ReloadConfig(config, ReopenAgentLog));
  EXPECT_NE(root.Log().find("[http][router] reload config,set the loglevel to ERROR"),
            std::string::npos);
  core::FlushLog(2000);
  for (const std::string& name : support::DirNames(new_log)) {
    EXPECT_EQ(support::ReadWhole(new_log / name).find("reload config"), std::string::npos) << name;
  }
}

// The reload logs what -t warns about, at WARN, with the new file's settings taking effect; a
// log directory that cannot be made is refused without making anything on the way.
TEST(ReloadTest, WarningsOfTheNewFileGoToTheAgentLog) {
  support::TempRoot root;  // the agent log at DEBUG in root/log
  const fs::path file = root.path() / "cfg.json";
  const std::string log_dir = (root.path() / "log").string();
  support::WriteWhole(file, R"({"ip":"127.0.0.1","zk":"127.0.0.1:2181","package":{"frequency":1},
      "Trasnfer":{},"log":{"loglevel":"verbose","logdir":")" +
                                log_dir + R"(","logprefix":"agent_","logsuffix":".log"}})");
  core::ConfigStore config;
  ASSERT_TRUE(config.Load(file.string(), false));
  ASSERT_TRUE(ReloadConfig(config, ReopenAgentLog));
  const std::string log = root.Log();
  EXPECT_TRUE(support::HasLogLine(
      log, "WARN", R"([config][CheckConfig] unknown key "Trasnfer", did you mean "transfer"?)"))
      << log;
  EXPECT_TRUE(support::HasLogLine(log, "WARN",
                                  R"([config][CheckConfig] log.loglevel "verbose" is not DEBUG, )"
                                  R"(INFO, WARN or ERROR (all upper or all lower case), the log )"
                                  R"(runs at INFO)"))
      << log;

  const fs::path blocker = root.path() / "afile";
  support::WriteWhole(blocker, "x");
  support::WriteWhole(file, R"({"ip":"127.0.0.1","package":{"frequency":1},"log":{"logdir":")" +
                                (blocker / "log").string() + R"("}})");
  auto refused = ReloadConfig(config, ReopenAgentLog);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(
      refused.error().find("unusable: mkdir " + (blocker / "log").string() + ": Not a directory"),
      std::string::npos)
      << refused.error();
  EXPECT_EQ(config.Get()->log.logdir, log_dir);
}

}  // namespace
}  // namespace api
