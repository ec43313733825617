/*
 * Deletes log files from one directory by age and then by number. A pass reads the settings, lists
 * the non-directory entries that carry the log prefix, removes the expired ones and ranks the
 * survivors by the number in their names. Those too far below the highest number go as well.
 * Nothing is remembered between passes, and a listing error ends the pass before any deletion.
 */
#include "core/log_sweeper.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"

namespace core {

namespace fs = std::filesystem;

namespace {

// lstat gives a link's own time, not its target's, in line with the listing, which treats links as
// files.
std::optional<WallTime> ModTime(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// True when more than retention seconds lie between mtime and now; exact to the nanosecond
// without overflowing for retentions of any size.
bool OlderThan(WallTime mtime, WallTime now, int64_t retention) {
  const auto age = now - mtime;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
  // Whole seconds decide unless they are equal; then any remainder does. With a retention of 3600,
  // an age of exactly 3600 s is kept and one tick more is too old. A time in the future gives a
  // negative age and is kept.
  if (whole.count() != retention) return whole.count() > retention;
  return age - whole > WallTime::duration::zero();
}

void Remove(const fs::path& path) {
  // The error_code form does not throw. A file that is already gone sets no error and is logged as
  // removed.
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    ERRORF("[cron][CleanLog] remove log %s failed: %s", path.string(), ec.message());
  } else {
    INFOF("[cron][CleanLog] remove log %s success", path.string());
  }
}

}  // namespace

std::optional<double> LogFileNumber(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  constexpr size_t kFrom = 13;
  if (stem.size() < kFrom) return std::nullopt;
  const std::string_view digits = stem.substr(kFrom);
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole rest must parse: "agent2024010512.log" gives 12, while a rest of "12a", "inf" or
  // nothing gives 0. NaN must not get through, as it would defeat the comparisons in CleanLogPass.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(v)) return 0.0;
  return v;
}

LogSweeper::LogSweeper(ConfigStore& config, Clock& clock) : config_(config), clock_(clock) {}

void LogSweeper::CleanLogPass() {
  auto cfg = config_.Get();
  const std::string prefix = cfg->log.logprefix;
  // Every name starts with an empty prefix, so going on would put the whole directory up for
  // deletion.
  if (prefix.empty()) return;
  if (cfg->log.logretention < kMinLogRetention) {
    config_.Update([](GlobalConfig& c) {
      // Tested again on the config being changed, so that a valid value set since cfg was read is
      // not overwritten.
      if (c.log.logretention < kMinLogRetention) c.log.logretention = kMinLogRetention;
    });
  }
  // cfg was read before the update, so this pass applies the minimum itself.
  const int64_t retention = std::max(cfg->log.logretention, kMinLogRetention);

  std::error_code ec;
  fs::path dir = cfg->log.logdir.empty() ? fs::current_path(ec) : fs::absolute(cfg->log.logdir, ec);
  if (ec) {
    ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  // Paths are collected first, so that no file is deleted while the directory is being iterated.
  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Directories stay; a link to one is only a link and is treated as a file.
    if (it->symlink_status().type() == fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) entries.push_back(it->path());
  }
  if (ec) {
    ERROR("[cron][CleanLog] read log dir failed:", ec.message());
    return;
  }
  std::sort(entries.begin(), entries.end());

  const WallTime now = clock_.WallNow();
  std::map<fs::path, double> numbered;
  for (const fs::path& path : entries) {
    const auto mtime = ModTime(path);
    if (!mtime) continue;  // gone since the listing
    if (OlderThan(*mtime, now, retention)) {
      Remove(path);
      continue;
    }
    if (auto n = LogFileNumber(path.filename().string())) numbered.emplace(path, *n);
  }

  const int64_t size = cfg->log.logsize;
  // A negative budget would condemn even the newest file; like a size of 0 it has no meaning.
  if (size <= 0 || cfg->log.logtotalsize < 0) return;
  // With a total of 1000 and a size of 50, keep is 20; if the highest number is 37, files 17 to 37
  // stay and lower ones go.
  const int64_t keep = cfg->log.logtotalsize / size;
  // With no more files than keep, none is deleted, however wide the gaps between their numbers.
  if (keep >= static_cast<int64_t>(numbered.size())) return;
  double highest = 0;
  for (const auto& [path, n] : numbered) highest = std::max(highest, n);
  for (const auto& [path, n] : numbered) {
    if (highest - n > static_cast<double>(keep)) Remove(path);
  }
}

}  // namespace core
