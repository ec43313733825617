/*
 * Turns a loaded configuration into texts about settings that load but are doubtful, and tests
 * whether a directory could be used. ConfigWarnings runs its checks in a fixed order, and each
 * appends to one vector. The directory checks go through CheckDirUsable, which climbs to an
 * existing ancestor and creates nothing. KeyDistance and NearestKey stand apart: they compare key
 * names and read no configuration.
 */
#include "core/config_check.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/error.h"

namespace core {
namespace {

// Changes the 26 ASCII capitals alone, whatever the locale: 'A' (65) becomes 'a' (97), and the
// bytes of UTF-8 letters pass through.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

struct NamedList {
  const char* key;
  const std::vector<std::string>* patterns;
};

void CheckPatterns(const GlobalConfig& cfg, std::vector<std::string>& out) {
  const CollectorConfig& c = cfg.collector;
  const std::array<NamedList, 8> lists{{
      {"collector.diskstats.deviceName.whitelist", &c.disk_device_whitelist},
      {"collector.diskstats.deviceName.blacklist", &c.disk_device_blacklist},
      {"collector.filesys.fileSystem.whitelist", &c.fs_type_whitelist},
      {"collector.filesys.fileSystem.blacklist", &c.fs_type_blacklist},
      {"collector.filesys.mountDevice.whitelist", &c.fs_device_whitelist},
      {"collector.filesys.mountDevice.blacklist", &c.fs_device_blacklist},
      {"collector.filesys.mountPoint.whitelist", &c.fs_mountpoint_whitelist},
      {"collector.filesys.mountPoint.blacklist", &c.fs_mountpoint_blacklist},
  }};
  // The options of the filters' own pattern cache, so that both agree on what compiles.
  RE2::Options options;
  // RE2 would otherwise log each failed pattern itself, beside the text returned here.
  options.set_log_errors(false);
  for (const NamedList& list : lists) {
    for (const std::string& pattern : *list.patterns) {
      const RE2 re(pattern, options);
      if (re.ok()) continue;
      out.push_back(fmt::format("{}: pattern \"{}\" does not compile ({}), it matches nothing",
                                list.key, pattern, re.error()));
    }
  }
}

void CheckLevel(const GlobalConfig& cfg, std::vector<std::string>& out) {
  static constexpr std::array<std::string_view, 9> kLevels{"",     "DEBUG", "debug", "INFO", "info",
                                                           "WARN", "warn",  "ERROR", "error"};
  // The match is exact, so "Info" in mixed case draws the text.
  if (std::ranges::find(kLevels, cfg.log.loglevel) != kLevels.end()) return;
  out.push_back(fmt::format(
      "log.loglevel \"{}\" is not DEBUG, INFO, WARN or ERROR (all upper or all lower case), the "
      "log runs at INFO",
      cfg.log.loglevel));
}

// Adds at most one text. An empty dir ends the check early, because CheckDirUsable would take an
// empty path for the working directory.
void CheckDir(std::string_view key, const std::string& dir, std::string_view empty_means,
              std::vector<std::string>& out) {
  if (dir.empty()) {
    out.push_back(fmt::format("{} is empty: {}", key, empty_means));
    return;
  }
  if (auto ok = CheckDirUsable(dir); !ok) {
    out.push_back(fmt::format("{} unusable: {}", key, ok.error()));
  }
}

}  // namespace

size_t KeyDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment over three rows: the row before last is needed for transpositions.
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  // Turning an empty prefix of a into j characters of b takes j insertions, so an empty a gives
  // b.size().
  for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
      // A swapped pair costs one edit on top of the prefixes before it. For "ab" and "ba" the
      // three plain edits give 2 in the last cell, but before[0] + 1 gives 1.
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) &&
          Lower(a[i - 2]) == Lower(b[j - 1])) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // After both swaps before holds the old last, last the row just filled, and row the oldest
    // one, whose stale cells the next round overwrites.
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::optional<std::string_view> NearestKey(std::string_view key,
                                           std::span<const std::string_view> known) {
  // Short keys get less slack: one character allows 0 edits, two or three allow 1, four or more
  // allow 2.
  const size_t limit = std::min<size_t>(2, key.size() / 2);
  std::optional<std::string_view> best;
  size_t best_distance = limit + 1;
  for (std::string_view candidate : known) {
    // The lengths alone rule a candidate out; this also keeps a hostile key of megabytes from
    // costing its length times every known key's.
    const size_t longer = std::max(key.size(), candidate.size());
    if (longer - std::min(key.size(), candidate.size()) > limit) continue;
    const size_t d = KeyDistance(key, candidate);
    if (d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

std::expected<void, std::string> CheckDirUsable(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path at = fs::path(dir).lexically_normal();
  if (at.has_filename() == false && at.has_parent_path()) at = at.parent_path();  // "a/b/"
  // Settled before the climb changes at: it decides whether a failure reads as mkdir, for a
  // missing directory, or as open, for one that is there.
  const bool missing_self = [&] {
    struct stat st {};
    return ::stat(at.c_str(), &st) != 0 && errno == ENOENT;
  }();
  // Up to the nearest component that exists; a relative path ends at the working directory.
  for (;;) {
    struct stat st {};
    const std::string where = at.empty() ? std::string(".") : at.string();
    if (::stat(where.c_str(), &st) == 0) {
      const char* step = missing_self ? "mkdir" : "open";
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(ErrnoText(step, dir, ENOTDIR));
      }
      if (::access(where.c_str(), W_OK | X_OK) != 0) {
        return std::unexpected(ErrnoText(step, dir, errno));
      }
      return {};
    }
    // ENOENT alone lets the climb go on; a plain file in mid-path (ENOTDIR) or a denied search
    // (EACCES) would stop mkdir as well.
    if (errno != ENOENT) {
      return std::unexpected(ErrnoText("mkdir", dir, errno));
    }
    // The parent of the root is the root and that of an empty path is empty, so without this stop
    // the loop would not end.
    if (at.empty() || at == at.root_path()) {
      return std::unexpected(ErrnoText("mkdir", dir, ENOENT));
    }
    at = at.parent_path();
  }
}

std::expected<void, std::string> CheckLogDir(const GlobalConfig& cfg) {
  return CheckDirUsable(cfg.log.logdir.empty() ? std::string("log") : cfg.log.logdir);
}

std::vector<std::string> ConfigWarnings(const GlobalConfig& cfg) {
  std::vector<std::string> out;
  CheckPatterns(cfg, out);
  CheckLevel(cfg, out);
  if (cfg.zk.empty() && cfg.transfer.addr.empty()) {
    out.push_back("zk is empty and transfer.addr is not set: no transfer service can be found");
  }
  if (cfg.resend.enabled) {
    CheckDir("resend.datadir", cfg.resend.datadir, "failed batches cannot be spooled", out);
    if (!cfg.transfer.gray.empty()) {
      CheckDir("resend.datadirgray", cfg.resend.datadirgray,
               "failed batches of transfer.gray cannot be spooled", out);
    }
  }
  // An empty plugin.dir is left alone: a host without plugins needs none.
  if (!cfg.plugin.dir.empty()) CheckDir("plugin.dir", cfg.plugin.dir, "", out);
  return out;
}

}  // namespace core
