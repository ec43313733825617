// The name directory: which instances the transfer, heartbeat and gray
// transfer services have, read from their namespace nodes in ZooKeeper and
// kept current by child watches and a periodic refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/config_store.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "discovery/zk_conn.h"
#include "name_node.pb.h"

namespace discovery {

using NameNodeContent = telvar3::ns::NameNodeContent;

inline constexpr std::string_view kTransferNs = "transferns";
inline constexpr std::string_view kHeartbeatNs = "heartbeatns";
inline constexpr std::string_view kTransferGray = "transfergray";

struct Instance {
  std::string ip;
  uint32_t port = 0;
};

struct NameServiceOptions {
  std::chrono::milliseconds refresh_period{std::chrono::seconds(300)};
  // Pause after a failed fetch at start, before the next attempt.
  std::chrono::milliseconds retry_pause{100};
  int attempts = 3;
};

// `NameContainer`. Readers take the shared lock, SetNameBatch the exclusive
// one; no other lock is taken while it is held. Owns the task that follows the
// watches and refreshes, and stops and joins it when destroyed; the pool, the
// configuration store and the clock (its waits and its instance draws) must outlive it.
class NameContainer {
 public:
  NameContainer(ZkConnPool& pool, core::ConfigStore& config, core::Clock& clock,
                NameServiceOptions options = {});
  ~NameContainer();
  NameContainer(const NameContainer&) = delete;
  NameContainer& operator=(const NameContainer&) = delete;

  // Builds the short-name table from the configuration, fills the
  // directory (each short name up to `attempts` times) and starts the refresh
  // task. Call once; never fails: a short name that cannot be read simply has
  // no instances until a later fetch succeeds.
  void InitNameService();

  // Sets short_name's list to paths; records[i] is stored under paths[i].
  void SetNameBatch(const std::string& short_name, const std::vector<std::string>& paths,
                    const std::vector<NameNodeContent>& records);

  // One instance picked uniformly at random, or the reason there is none.
  [[nodiscard]] std::expected<Instance, Error> GetName(std::string_view short_name) const;
  // As GetName, logging the reason at ERROR when there is no instance.
  std::optional<Instance> GetInstance(std::string_view short_name) const;
  // Every record of short_name in list order (empty when none is registered);
  // fails when the short name has never been read.
  [[nodiscard]] std::expected<std::vector<NameNodeContent>, Error> GetNameBatch(
      std::string_view short_name) const;
  // The distinct "ip:port" texts of short_name's instances.
  [[nodiscard]] std::expected<std::set<std::string>, Error> GetAllServiceAddr(
      std::string_view short_name) const;

  // Watched fetch: reads the children of path, replaces short_name's list and
  // has the container's task re-read it on every change of the children.
  [[nodiscard]] std::expected<void, Error> FetchZkName(const std::string& short_name,
                                                       const std::string& path,
                                                       const std::string& conn_str);
  // Plain fetch, without a watch.
  [[nodiscard]] std::expected<void, Error> FetchZkListName(const std::string& short_name,
                                                           const std::string& path,
                                                           const std::string& conn_str);

  // A job for the loop's task beside the watches and the refresh, from the composition root
  // (the pools' sweeps of addresses that left): first first_after from now, then every period
  // on that grid (a run that ends late skips the times it missed). Jobs run one at a time
  // between the loop's other work, so a slow one delays the watches as much. Starts the task.
  void AddPeriodic(std::chrono::nanoseconds first_after, std::chrono::nanoseconds period,
                   std::function<void()> job);
  // Drops every job, after the one that is running has returned; the watches and the refresh
  // go on. Not from within a job.
  void ClearPeriodic();

  // The short-name table built by InitNameService: short name -> path.
  std::map<std::string, std::string> ShortNames() const;
  // The directory as text, for the debug lines after each fill.
  std::string Describe() const;

 private:
  struct Fetched {
    std::vector<std::string> paths;
    std::vector<NameNodeContent> records;
  };

  // Steps of the watched fetch up to the list replacement; yields the armed
  // watch without starting a task for it.
  std::expected<std::shared_ptr<ChildWatch>, Error> FetchWatchedOnce(const std::string& short_name,
                                                                     const std::string& path,
                                                                     const std::string& conn_str);
  // A short name whose children are followed through its armed watch.
  struct Watched {
    std::string short_name;
    std::string path;
    std::string conn_str;
    std::shared_ptr<ChildWatch> watch;
  };
  // Cuts the loop's sleep short. Shared with the watches, which the client library may
  // deliver after the container has gone (a session closed later).
  struct Wakeup {
    void Wake();
    // A fresh source for the next sleep, the one Wake stops from now on.
    std::stop_source Arm();
    core::Mutex mu;  // guards source
    std::stop_source source ABSL_GUARDED_BY(mu);
  };

  // The one task ("zk-names") follows every watch and runs the periodic refresh once
  // InitNameService has asked for it. Started on first need; idempotent.
  void StartLoop();
  void Loop(std::stop_token stop);
  // Re-reads the short names whose watches fired, arming their next ones.
  void FollowFiredWatches(std::stop_token stop);
  void Follow(Watched w);
  void RefreshPass(std::stop_token stop);
  // Runs the earliest job due by now, if any; true when one ran.
  bool RunDueJob(core::SteadyTime now);
  // The earliest due time of the refresh and the jobs; far ahead when there is none.
  core::SteadyTime NextDue(core::SteadyTime now);

  struct Periodic {
    core::SteadyTime due;
    std::chrono::nanoseconds period;
    std::function<void()> job;
  };

  ZkConnPool& pool_;
  core::ConfigStore& config_;
  core::Clock& clock_;
  const NameServiceOptions options_;

  mutable core::SharedMutex mu_;  // State below is protected by mu_
  // Shown as "MapNNC" and "MapNameValues" by Describe().
  std::map<std::string, NameNodeContent> map_nnc_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>, std::less<>> map_name_values_
      ABSL_GUARDED_BY(mu_);

  mutable core::Mutex table_mu_;  // guards short_names_ (written once, at start)
  std::vector<std::pair<std::string, std::string>> short_names_ ABSL_GUARDED_BY(table_mu_);

  const std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
  mutable core::Mutex watch_mu_;  // State below is protected by watch_mu_
  std::vector<Watched> watched_ ABSL_GUARDED_BY(watch_mu_);
  std::optional<core::SteadyTime> next_refresh_
      ABSL_GUARDED_BY(watch_mu_);  // none until InitNameService
  bool loop_started_ ABSL_GUARDED_BY(watch_mu_) = false;
  std::vector<Periodic> jobs_ ABSL_GUARDED_BY(watch_mu_);
  bool job_running_ ABSL_GUARDED_BY(watch_mu_) = false;
  core::CondVar job_done_;  // job_running_ went false

  // The loop task. Declared last: stopped and joined first, while the state above is still
  // alive.
  core::TaskGroup tasks_;
};

// Decodes a node's data; fails when ip or port is missing.
[[nodiscard]] std::expected<NameNodeContent, Error> ParseNameNodeContent(std::string_view data);

}  // namespace discovery
