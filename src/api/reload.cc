#include "api/reload.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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

// The log is reopened only after the swap; a directory it could not open would end the
// process there, so it is checked before anything changes.
std::expected<void, std::string> CheckLogDir(const std::string& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::unexpected(std::string("not writable"));
  return {};
}

}  // namespace

void ReopenAgentLog(const core::GlobalConfig& cfg) {
  core::InitLogger(cfg.log.logdir, cfg.log.logprefix, cfg.log.logsuffix, cfg.log.logsize,
                   cfg.log.loglevel);
}

std::expected<void, std::string> ReloadConfig(core::ConfigStore& config,
                                              const LogReopener& reopen) {
  const std::string path = config.File();
  auto cfg = core::ReadConfigFile(path);
  if (!cfg) return Refuse(cfg.error());
  if (auto ok = CheckLogDir(cfg->log.logdir); !ok) {
    return Refuse(fmt::format("[ERROR][http][router] reload config: log dir {} unusable: {}",
                              cfg->log.logdir, ok.error()));
  }
  config.Replace(std::move(*cfg));
  auto now = config.Get();
  // Written before the log takes the new level, so that a reload to ERROR still says so.
  core::INFO("[http][router] reload config,set the loglevel to", now->log.loglevel);
  if (reopen) reopen(*now);
  return {};
}

}  // namespace api
