// The process-wide configuration: one immutable snapshot, replaced whole.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct PluginConfig {
  std::string dir;
  std::string wget;

  bool operator==(const PluginConfig&) const = default;
};

struct HeartbeatConfig {
  std::string addr;
  std::string ns;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  int64_t alive_interval = 0;

  bool operator==(const HeartbeatConfig&) const = default;
};

struct TransferConfig {
  std::string addr;
  std::string ns;
  std::string gray;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  // Shared secret sent with every transfer call. Never logged; masked in views.
  std::string token;

  bool operator==(const TransferConfig&) const = default;
};

struct IntervalConfig {
  int64_t cpu = 0;
  int64_t net = 0;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t diskio = 0;
  int64_t agent = 0;
  // The CPU and disk readings taken one second before each CPU and disk-I/O tick and at the tick,
  // instead of every second; read at start.
  bool sampler_around_ticks = false;

  bool operator==(const IntervalConfig&) const = default;
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  std::string loglevel;
  int64_t logretention = 0;
  // The per-collection sample line on standard error; under systemd it fills the journal.
  bool stderr_samples = true;

  bool operator==(const LogConfig&) const = default;
};

struct LimitConfig {
  bool cpu_disable = false;
  bool memory_disable = false;
  double cpu = 0;
  int32_t memory = 0;

  bool operator==(const LimitConfig&) const = default;
};

struct CollectorConfig {
  std::vector<std::string> ifaceprefix;
  std::vector<std::string> disk_device_whitelist;    // diskstats.deviceName.whitelist
  std::vector<std::string> disk_device_blacklist;    // diskstats.deviceName.blacklist
  std::vector<std::string> fs_type_whitelist;        // filesys.fileSystem.whitelist
  std::vector<std::string> fs_type_blacklist;        // filesys.fileSystem.blacklist
  std::vector<std::string> fs_device_whitelist;      // filesys.mountDevice.whitelist
  std::vector<std::string> fs_device_blacklist;      // filesys.mountDevice.blacklist
  std::vector<std::string> fs_mountpoint_whitelist;  // filesys.mountPoint.whitelist
  std::vector<std::string> fs_mountpoint_blacklist;  // filesys.mountPoint.blacklist

  bool operator==(const CollectorConfig&) const = default;
};

struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;

  bool operator==(const HttpConfig&) const = default;
};

struct PackageConfig {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;

  bool operator==(const PackageConfig&) const = default;
};

struct ResenderConfig {
  bool enabled = false;
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;
  // MiB that the spool files of one directory may hold; 0 or less: no limit.
  int64_t maxsize = 0;
  // MiB of free space that the spool leaves on the file system of its directory; 0 or less: no
  // floor.
  int64_t minfree = 0;

  bool operator==(const ResenderConfig&) const = default;
};

// Which sections and lists the file gave (a JSON null counts as not given). Read only by the
// written form: a section or list that was not given and is still all-zero is written as null,
// so a fallback stored into a missing section later still shows.
struct ConfigPresence {
  bool plugin = false;
  bool heartbeat = false;
  bool transfer = false;
  bool interval = false;
  bool log = false;
  bool limit = false;
  bool collector = false;
  bool http = false;
  bool package = false;
  bool resend = false;
  bool ifaceprefix = false;
  bool disk_device_whitelist = false;
  bool disk_device_blacklist = false;
  bool fs_type_whitelist = false;
  bool fs_type_blacklist = false;
  bool fs_device_whitelist = false;
  bool fs_device_blacklist = false;
  bool fs_mountpoint_whitelist = false;
  bool fs_mountpoint_blacklist = false;
};

struct GlobalConfig {
  std::string ip;
  std::string zk;
  // Seconds; 0 means kDefaultZkSessionTimeout, otherwise kMinZkSessionTimeout to
  // kMaxZkSessionTimeout (ValidateConfig refuses the rest). Read at start.
  int64_t zk_session_timeout = 0;
  PluginConfig plugin;
  HeartbeatConfig heartbeat;
  TransferConfig transfer;
  IntervalConfig interval;
  LogConfig log;
  LimitConfig limit;
  CollectorConfig collector;
  HttpConfig http;
  PackageConfig package;
  ResenderConfig resend;
  ConfigPresence given;
};

inline constexpr int64_t kDefaultZkSessionTimeout = 3;
inline constexpr int64_t kMinZkSessionTimeout = 3;
inline constexpr int64_t kMaxZkSessionTimeout = 60;

// How deep arrays and objects may nest in a configuration file; no real file comes near it, and
// the bound keeps a hostile file from exhausting the stack.
inline constexpr int kMaxConfigDepth = 64;

// Decodes configuration text: keys match in any letter case at every level, unknown keys are
// ignored, a missing or null section reads as an empty one. The error names the offending key.
// The environment's transfer token is not applied here (ReadConfigFile does that). When
// unknown_keys is given, one warning text is appended for every key that names no field (the
// first 50; one more text counts the rest).
[[nodiscard]] std::expected<GlobalConfig, std::string> ParseConfig(
    std::string_view text, std::vector<std::string>* unknown_keys = nullptr);

// Values that decode but that the agent cannot run with (package.frequency <= 0,
// package.queuelen < 0, an http.listen_port outside 0-65535 while http.enabled, a
// zk_session_timeout other than 0 outside 3-60). The error is
// the text of the refusal.
[[nodiscard]] std::expected<void, std::string> ValidateConfig(const GlobalConfig& cfg);

// The whole load of a configuration file: it exists, is at most 16 MiB, parses and is valid;
// the environment's transfer token applied. The error is the console line of the failed step,
// the same for the start, a reload and -t. When warnings is given it receives the texts of
// ConfigWarnings (config_check.h) for a file that loads.
[[nodiscard]] std::expected<GlobalConfig, std::string> ReadConfigFile(
    const std::string& path, std::vector<std::string>* warnings = nullptr);

// The written form of the configuration view: one JSON object, keys in a fixed order, sections
// nested, absent sections and lists as null. transfer.token is masked.
std::string ConfigToJson(const GlobalConfig& cfg);

// Overrides transfer.token in every loaded configuration when set and not empty.
inline constexpr char kTransferTokenEnv[] = "TELVAR3_TRANSFER_TOKEN";

}  // namespace core
