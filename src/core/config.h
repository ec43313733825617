// The process-wide configuration: one immutable snapshot, replaced whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace core {

struct PluginConfig {
  std::string dir;
  std::string wget;
};

struct HeartbeatConfig {
  std::string addr;
  std::string ns;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  int64_t alive_interval = 0;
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
};

struct IntervalConfig {
  int64_t cpu = 0;
  int64_t net = 0;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t diskio = 0;
  int64_t agent = 0;
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  std::string loglevel;
  int64_t logretention = 0;
};

struct LimitConfig {
  bool cpu_disable = false;
  bool memory_disable = false;
  double cpu = 0;
  int32_t memory = 0;
};

struct CollectorConfig {
  std::vector<std::string> ifaceprefix;
  std::vector<std::string> disk_device_whitelist;   // diskstats.deviceName.whitelist
  std::vector<std::string> disk_device_blacklist;   // diskstats.deviceName.blacklist
  std::vector<std::string> fs_type_whitelist;       // filesys.fileSystem.whitelist
  std::vector<std::string> fs_type_blacklist;       // filesys.fileSystem.blacklist
  std::vector<std::string> fs_device_whitelist;     // filesys.mountDevice.whitelist
  std::vector<std::string> fs_device_blacklist;     // filesys.mountDevice.blacklist
  std::vector<std::string> fs_mountpoint_whitelist; // filesys.mountPoint.whitelist
  std::vector<std::string> fs_mountpoint_blacklist; // filesys.mountPoint.blacklist
};

struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;
};

struct PackageConfig {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;
};

struct ResenderConfig {
  bool enabled = false;
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;
};

struct GlobalConfig {
  std::string ip;
  std::string zk;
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
};

// The current snapshot. Never null once LoadConfig has run; before that an
// all-empty configuration. Readers keep the pointer for as long as they need a
// consistent view and never lock.
std::shared_ptr<const GlobalConfig> Config();

// Makes cfg the current snapshot (one atomic pointer swap).
void SetConfig(std::shared_ptr<const GlobalConfig> cfg);

// Copy-modify-swap under one writer lock, for the few fields the agent writes
// while it runs (ip, zk, transfer.ns, stored fallbacks).
void UpdateConfig(const std::function<void(GlobalConfig&)>& edit);

}  // namespace core
