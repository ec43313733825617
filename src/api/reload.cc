#include "api/reload.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/config_check.h"
#include "core/console.h"
#include "core/file.h"
#include "core/local_ip.h"
#include "core/log.h"

namespace api {

namespace {

std::unexpected<std::string> Refuse(std::string text) {
  core::Console{text};
  return std::unexpected(std::move(text));
}

}  // namespace

std::expected<void, std::string> ReopenAgentLog(const core::GlobalConfig& cfg) {
  return core::InitLogger(cfg.log.logdir, cfg.log.logprefix, cfg.log.logsuffix, cfg.log.logsize,
                          cfg.log.loglevel);
}

std::expected<void, std::string> ReloadConfig(core::ConfigStore& config,
                                              const LogReopener& reopen) {
  const std::string path = config.File();
  std::vector<std::string> warnings;
  auto cfg = core::ReadConfigFile(path, &warnings);
  if (!cfg) return Refuse(cfg.error());
  // The log is reopened only after the swap; a directory it could not open would end the
  // process there, so it is checked before anything changes.
  if (auto ok = core::CheckLogDir(*cfg); !ok) {
    return Refuse(fmt::format("[ERROR][http][router] reload config: log dir {} unusable: {}",
                              cfg->log.logdir, ok.error()));
  }
  config.Replace(std::move(*cfg));
  auto now = config.Get();
  // Written before the log takes the new level, so that a reload to ERROR still says so.
  core::INFO("[http][router] reload config,set the loglevel to", now->log.loglevel);
  for (const std::string& w : warnings) core::WARN("[config][CheckConfig]", w);
  if (reopen) reopen(*now);
  return {};
}

}  // namespace api
