#include "api/reload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config_store.h"
#include "core/log.h"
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
  config.Load(file.string(), false);
  ASSERT_TRUE(ReloadConfig(config, ReopenAgentLog));
  EXPECT_NE(root.Log().find("[http][router] reload config,set the loglevel to ERROR"),
            std::string::npos);
  core::FlushLog(2000);
  for (const std::string& name : support::DirNames(new_log)) {
    EXPECT_EQ(support::ReadWhole(new_log / name).find("reload config"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace api
