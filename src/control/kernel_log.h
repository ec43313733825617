// The kernel-log keyword watcher: follows the system log, counts the kernel lines that match the
// keyword rules handed out by the heartbeat server, and turns the counts into samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "control/klog_conf.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "host/file_follower.h"
#include "host/host_fs.h"
#include "sample/metric_value.h"

namespace control {

// The keyword rules (control/klog_conf.h): `name` is a pattern searched for in kernel messages,
// `short_name` the label of its samples.
using KlogRule = KlogConf;
using KlogRuleList = KlogConfList;
using KlogRuleSource = std::function<std::shared_ptr<const KlogRuleList>()>;

// ---- parsing ----

struct KernelRecord {
  std::string facility;  // always "kernel"
  std::string message;
};

// The facility and message of a syslog line "Mon dd hh:mm:ss host kernel: [uptime] message",
// with the day padded by one space or by a second one; nothing when the line is not a kernel
// line or its date or time is invalid. An uptime stamp "[123.456]" before the message is cut.
[[nodiscard]] std::optional<KernelRecord> ParseKernelLine(std::string_view line);

// ---- position ----

// Lines longer than this end a scan of the log for the position.
inline constexpr size_t kMaxScanLine = 64 * 1024;

// What one pass over the log found: the number of the first line equal to the recorded text
// (0 when none or when no text was sought) and the number of lines before the scan ended.
struct LogScan {
  int64_t found = 0;
  int64_t lines = 0;
  std::string error;  // why the scan ended early; empty when it reached the end
};
// Scans `path` for `recorded` (line feeds cut off both ends of it and of each line); with
// nothing, only counts. A file that cannot be opened or is not a regular file scans as empty.
[[nodiscard]] LogScan ScanLog(const std::string& path, std::optional<std::string_view> recorded);

// The number of the last line of the log at `messages_path` that counts as handled when the log
// was just (re)opened, from the record file at `record_path`; logs how it was found.
[[nodiscard]] int64_t KernelLogPosition(const std::string& messages_path,
                                        const std::string& record_path);

// Writes `line` whole into the record file (mode 0644, no line end).
[[nodiscard]] std::expected<void, std::string> WriteKernelRecord(const std::string& record_path,
                                                                 std::string_view line);

// ---- matching ----

// Finds the first rule whose pattern occurs in a message. Patterns are compiled once per rule
// list (a new pointer from the source), with match, depth and heap limits so that a
// pathological pattern gives up instead of stalling the watcher; a pattern that gives up or does
// not compile does not match and is logged once per pattern text. Not thread-safe.
class KlogMatcher {
 public:
  KlogMatcher();
  ~KlogMatcher();
  KlogMatcher(const KlogMatcher&) = delete;
  KlogMatcher& operator=(const KlogMatcher&) = delete;

  // The `name` of the first rule of `rules` that matches; nothing when none does or there are no
  // rules (logged).
  [[nodiscard]] std::optional<std::string> Match(const std::shared_ptr<const KlogRuleList>& rules,
                                                 std::string_view message);
  // Times the current rule list was compiled; lets tests see that equal pointers reuse it.
  [[nodiscard]] int64_t Compilations() const { return compilations_; }

 private:
  struct Compiled;
  void Compile(const std::shared_ptr<const KlogRuleList>& rules);

  std::shared_ptr<const KlogRuleList> compiled_for_;
  std::vector<Compiled> compiled_;
  std::set<std::string> reported_;  // pattern texts already logged as broken or giving up
  struct MatchState;
  std::unique_ptr<MatchState> state_;
  int64_t compilations_ = 0;
};

// ---- watcher and collector ----

// Follows HOST_VAR's log/messages from its own thread ("klog-watch") once the first rules have
// arrived, tests every new kernel message against the rules and records the hits; KernelLog
// turns the hits since its last call into samples. The last kernel line handled is kept in
// `log_dir`/kernel.record so that a restart resumes after it. Where the file does not exist the
// kernel's message buffer is read instead until it appears (one WARN line says so).
class CollectKernelLog {
 public:
  struct Options {
    host::FileFollower::Options follow;
    std::chrono::milliseconds init_poll{3000};  // how often to look for the first rules
    // The kernel's message buffer, read while the system log file does not exist (the agent
    // gives the one under HOST_ROOT).
    std::string kmsg_path = "/dev/kmsg";
    // Reads of the buffer per poll period: a bounded cost while catching up.
    size_t kmsg_max_reads = 10000;
  };

  // With wait_inited (it blocks until inited is true, false when stopped first), the watcher
  // sleeps in it instead of looking every init_poll, and starts at the look that would have
  // seen the rules.
  CollectKernelLog(const host::HostFs& host, std::string log_dir, core::Clock& clock,
                   KlogRuleSource rules, std::function<bool()> inited, Options options,
                   std::function<bool(std::stop_token)> wait_inited = {});
  ~CollectKernelLog();
  CollectKernelLog(const CollectKernelLog&) = delete;
  CollectKernelLog& operator=(const CollectKernelLog&) = delete;

  void Start();
  // Stops and joins the watcher thread. Idempotent.
  void Stop();

  // The collector: per rule, one sample "sys.host.kernel.log" (tag "type=<short name>") of
  // value 1 per hit since the last call, or one of value 0 without hits; then forgets the hits.
  // Thread-safe.
  [[nodiscard]] std::vector<sample::MetricValue> KernelLog();

  // One delivered line of the log: the watcher's step, apart from the follower for tests. Not
  // to be called while the watcher thread runs.
  void HandleLine(const host::FollowedLine& line);

 private:
  void Run(std::stop_token stop);
  // While the system log file is missing (hosts that keep the kernel log in the journal only):
  // the kernel messages of the buffer, with the same rules and hits, from after the record in
  // `log_dir`/kernel.kmsg.record ("<boot id> <sequence number>"). True once the file exists.
  bool FollowKmsg(std::stop_token stop);
  // The rules' test of one kernel message; `line` is what the debug line shows.
  void MatchMessage(std::string_view message, std::string_view line);
  bool MessagesFileExists() const;

  const std::string messages_path_;
  const std::string record_path_;
  const std::string kmsg_record_path_;
  const host::HostFs host_;
  core::Clock& clock_;
  const KlogRuleSource rules_;
  const std::function<bool()> inited_;
  const Options options_;
  const std::function<bool(std::stop_token)> wait_inited_;

  // Used by the watcher thread only (or by HandleLine's caller in tests).
  KlogMatcher matcher_;
  int64_t position_ = 0;

  core::Mutex hits_mu_;  // guards hits_
  std::vector<std::string> hits_
      ABSL_GUARDED_BY(hits_mu_);  // the `name` of the matching rule, one per hit

  core::TaskGroup tasks_;
};

}  // namespace control
