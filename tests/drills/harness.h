// What the fault drills share: the real agent binary as a child process with a configuration
// written by the drill, the support server (in-process Transfer and HeartBeater, registered in a
// real ZooKeeper) that records every sample it accepted, and readers of the agent's log, spool
// and process table. Every wait polls with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "discovery/zk_conn.h"
#include "support/grpc_servers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace drills {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The series every drill counts: present on every host, one sample per CPU tick.
inline constexpr char kIdleMetric[] = "sys.host.cpu.idle";
inline constexpr char kIdleTags[] = "cpu=cpu";

// A temp directory removed with everything in it (kept for a look with TELVAR3_DRILL_KEEP=1).
struct TempDir : support::TempDir {
  TempDir() : support::TempDir("telvar3-drill", "TELVAR3_DRILL_KEEP") {}
};

// A sample as the support server identifies it.
struct SampleKey {
  std::string metric;
  std::string tags;
  int64_t timestamp = 0;
  auto operator<=>(const SampleKey&) const = default;
};

// The in-process Transfer and HeartBeater on one loopback port. Samples count as delivered only
// when their Update call was answered OK (a call held past the client's deadline or failed does
// not count). Thread-safe.
class SupportServer {
 public:
  SupportServer();
  SupportServer(const SupportServer&) = delete;
  SupportServer& operator=(const SupportServer&) = delete;

  support::FakeGrpcServer& grpc() { return server_; }
  support::FakeTransfer& transfer() { return server_.transfer(); }
  support::FakeHeartBeater& heartbeat() { return server_.heartbeat(); }
  int port() const { return server_.port(); }
  std::string address() const { return server_.address(); }

  std::set<SampleKey> Delivered() const;
  // Stamps of one series among the delivered samples.
  std::set<int64_t> Stamps(const std::string& metric, const std::string& tags) const;
  int64_t answered_calls() const;

 private:
  support::FakeGrpcServer server_;
  mutable std::mutex mu_;  // State below is protected by mu_
  std::set<SampleKey> delivered_;
  int64_t answered_calls_ = 0;
};

// Service instances registered under namespace paths of a ZooKeeper server; the nodes are
// deleted again when this goes (best effort: the server may be gone).
class Registry {
 public:
  explicit Registry(std::string zk);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  ::testing::AssertionResult Add(const std::string& ns, int port);
  ::testing::AssertionResult Remove(const std::string& ns, int port);
  // Leaves the nodes added so far in place.
  void Keep() { nodes_.clear(); }

 private:
  const std::string zk_;
  discovery::ZkConnPool pool_;
  std::set<std::string> nodes_;
};

// A namespace path of this test alone, so that instances of earlier runs draw nothing.
std::string UniqueNamespace(const std::string& what);

// The agent's configuration: every collector group ticks each second, one batch a second (by
// default),
// no interface, disk or file-system samples (the CPU series is what drills count), the HTTP
// API off, the log, plugin and spool directories under dir.
struct AgentConfig {
  std::string zk;
  std::string transfer_ns;
  std::string heartbeat_ns;
  fs::path dir;
  fs::path spool;  // default dir/resend
  int64_t splittime = 600;
  int64_t transfer_timeout = 2;
  int64_t heartbeat_interval = 60;
  int64_t package_size = 200;
  int64_t package_frequency = 1;
  int64_t queuelen = 100000;
  // The local API on this port of 127.0.0.1 (and of 127.0.0.2, the agent's address); off at 0.
  int http_port = 0;
  int64_t maxsize = 0;  // resend.maxsize, MiB

  std::string Json() const;
  fs::path SpoolDir() const { return spool.empty() ? dir / "resend" : spool; }
  fs::path LogDir() const { return dir / "log"; }
  fs::path PluginDir() const { return dir / "plugin"; }
};

// The agent binary as a child, standard output and error in files under dir; ended by its
// pid (SIGKILL) if a drill ends without stopping it.
class AgentProcess {
 public:
  // Writes cfg to dir/cfg.json and starts the agent on it.
  explicit AgentProcess(const AgentConfig& cfg);
  pid_t pid() const { return child_.pid(); }
  bool Running();
  // True once the agent printed "[main] start agent success": a stop signal from then on is an
  // orderly stop.
  bool Ready() const;
  // SIGTERM and the exit status; nothing when it did not end in time.
  std::optional<int> Terminate();
  void Kill9() { child_.Kill(); }
  // Standard output and the tail of standard error and of the agent log, for failure messages.
  std::string Output() const;

 private:
  fs::path dir_;
  fs::path stdout_;
  support::ChildProcess child_;
};

// The agent log files of a directory, concatenated.
std::string AgentLog(const fs::path& log_dir);

// Wall times (Unix seconds with fractions) of the CPU ticks logged by every agent started in
// dir: the console line (standard error) of every tick that produced CPU samples.
std::vector<double> LoggedCpuTicks(const fs::path& dir);

// Ticks none of whose possible stamps was delivered. A tick's stamp is the second of its wall
// time, taken a moment before the log line; so a line early in its second may belong to the
// second before.
std::vector<double> UndeliveredTicks(const std::vector<double>& ticks,
                                     const std::set<int64_t>& stamps);

// One line of a spool file, parsed.
struct SpoolLine {
  SampleKey key;
  bool ok = false;
};
// Every line of every file in a spool directory. whole is false when a file does not end with
// a line feed (a partial last line).
struct SpoolContent {
  std::vector<SpoolLine> lines;
  bool whole = true;
  int files = 0;
};
SpoolContent ReadSpool(const fs::path& dir);

using support::RssKiB;

// The processes below `ancestor` in the parent tree, and those whose command line or
// environment holds `marker` wherever they are (a zombie has neither).
struct ProcEntry {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  std::string comm;
  std::string cmdline;
};
std::vector<ProcEntry> Descendants(pid_t ancestor);
std::vector<ProcEntry> WithMarker(const std::string& marker);
std::string Describe(const std::vector<ProcEntry>& procs);

// Unix seconds now.
int64_t UnixNow();

}  // namespace drills
