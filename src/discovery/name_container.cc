/*
 * Keeps a directory in memory from short names to node paths and their decoded records, and
 * answers lookups from it without asking ZooKeeper. A fetch lists the children of a path, decodes
 * each node and then replaces the short name's list in one step under mu_. One task re-reads lists
 * whose watches fired, refreshes them all periodically and runs added jobs between. It sleeps
 * until the next due time, so whoever adds a due time must wake it. Its watches, times and jobs
 * are under watch_mu_, which is released before ZooKeeper is read or a job runs.
 */
#include "discovery/name_container.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/mutex.h"

namespace discovery {
namespace {

// "/ns" and "a" give "/ns/a"; "/" and "a" give "/a".
std::string ChildPath(const std::string& path, const std::string& child) {
  // The root as namespace would otherwise give "//child", which no server takes.
  if (!path.empty() && path.back() == '/') return path + child;
  return path + "/" + child;
}

// A list the way the log lines print one: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

// Parses in two steps so that broken bytes and a missing required field give different errors; a
// plain parse would fail alike for both. Empty data passes the first step as an empty message and
// fails at the second.
std::expected<NameNodeContent, Error> ParseNameNodeContent(std::string_view data) {
  NameNodeContent record;
  if (!record.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return std::unexpected(
        Error{Error::Code::kInvalid, "proto: cannot parse invalid wire-format data"});
  }
  if (!record.IsInitialized()) {
    return std::unexpected(Error{
        Error::Code::kInvalid,
        fmt::format("proto: required field not set: {}", record.InitializationErrorString())});
  }
  return record;
}

NameContainer::NameContainer(ZkConnPool& pool, core::ConfigStore& config, core::Clock& clock,
                             NameServiceOptions options)
    : pool_(pool), config_(config), clock_(clock), options_(options) {}

// Joins the task while every member it uses is still alive.
NameContainer::~NameContainer() { tasks_.Stop(); }

void NameContainer::InitNameService() {
  std::shared_ptr<const core::GlobalConfig> cfg = config_.Get();
  {
    core::MutexLock lock(table_mu_);
    // A filled table means an earlier call got this far, so a second call leaves the directory and
    // the refresh time alone.
    if (!short_names_.empty()) return;  // the table is built once
    short_names_.emplace_back(kHeartbeatNs, cfg->heartbeat.ns);
    short_names_.emplace_back(kTransferNs, cfg->transfer.ns);
    if (!cfg->transfer.gray.empty()) short_names_.emplace_back(kTransferGray, cfg->transfer.gray);
  }
  const std::string zk = cfg->zk;
  // ShortNames returns a copy, so table_mu_ is not held during the fetches and their pauses.
  for (const auto& [short_name, path] : ShortNames()) {
    Error last;
    bool ok = false;
    for (int attempt = 1; attempt <= options_.attempts && !ok; ++attempt) {
      auto fetched = FetchZkName(short_name, path, zk);
      if (fetched) {
        ok = true;
        break;
      }
      last = fetched.error();
      (void)clock_.SleepFor(tasks_.StopToken(), options_.retry_pause);
      core::ERRORF("[update_names]fetch zkName err,  begin to retry, retry_times:%d, err :%s",
                   attempt, last);
    }
    // The error is only logged and the next short name is tried; the refresh will ask for this one
    // again.
    if (!ok) {
      core::ERRORF(
          "[update_names]fetch zkName err,  zk_servers:%s, short_name:%s, full_name:%s, err:%s", zk,
          short_name, path, last);
    }
  }
  core::DEBUG("[update_names]name container info:", Describe());
  {
    core::MutexLock lock(watch_mu_);
    // Counted from the end of the first fill, so the first refresh comes a full period later, 300
    // s by default.
    next_refresh_ = clock_.SteadyNow() + options_.refresh_period;
  }
  // FetchZkName starts the loop only after a successful read, so this call matters when every
  // fetch failed.
  StartLoop();
  wake_->Wake();  // the loop takes up the refresh time
}

// Runs on whichever thread delivers the watch event or adds work. Stopping a source that is
// already stopped changes nothing, so several wakes before the next round count as one.
void NameContainer::Wakeup::Wake() {
  core::MutexLock lock(mu);
  source.request_stop();
}

std::stop_source NameContainer::Wakeup::Arm() {
  core::MutexLock lock(mu);
  // A stopped source cannot be reset, so each round needs a new one. The copy returned shares its
  // state with the member, which is how a later Wake reaches the loop.
  source = std::stop_source();
  return source;
}

void NameContainer::StartLoop() {
  core::MutexLock lock(watch_mu_);
  // Tested and set under watch_mu_, so two callers at once still start one task.
  if (loop_started_) return;
  loop_started_ = true;
  tasks_.Start("zk-names", [this](std::stop_token stop) { Loop(stop); });
}

void NameContainer::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Armed before the watches are looked at, so that one firing meanwhile cuts the sleep short.
    const std::stop_source woken = wake_->Arm();
    FollowFiredWatches(stop);
    std::optional<core::SteadyTime> refresh;
    {
      core::MutexLock lock(watch_mu_);
      refresh = next_refresh_;
    }
    const core::SteadyTime now = clock_.SteadyNow();
    if (refresh && now >= *refresh) {
      RefreshPass(stop);
      core::MutexLock lock(watch_mu_);
      // Counted from the end of the pass, so a slow pass moves the later ones back, unlike the
      // jobs, which keep to their grid.
      next_refresh_ = clock_.SteadyNow() + options_.refresh_period;
      continue;
    }
    // One job a round, so that a watch that fired meanwhile waits for one job at most.
    if (RunDueJob(now)) continue;
    // The sleep takes a single token, so stop and wake are joined into one source. A callback
    // registered on an already stopped token runs at once, so a wake since Arm still ends the
    // sleep. The source is declared before the callbacks because they refer to it and must be
    // destroyed first.
    std::stop_source either;
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_fire(woken.get_token(), [&either] { either.request_stop(); });
    (void)clock_.SleepUntil(either.get_token(), NextDue(now));
  }
}

void NameContainer::AddPeriodic(std::chrono::nanoseconds first_after,
                                std::chrono::nanoseconds period, std::function<void()> job) {
  {
    core::MutexLock lock(watch_mu_);
    // The first due time fixes the grid: first_after 10 s and period 60 s give runs due 10, 70 and
    // 130 s from now.
    jobs_.push_back(Periodic{
        clock_.SteadyNow() + std::chrono::duration_cast<core::SteadyTime::duration>(first_after),
        period, std::move(job)});
  }
  StartLoop();
  wake_->Wake();  // the loop takes up the job's time
}

// Once this returns no job is running or listed, so the caller may destroy what the jobs used. A
// job calling it would wait for its own end, since job_running_ falls only after the job returns.
void NameContainer::ClearPeriodic() {
  core::MutexLock lock(watch_mu_);
  while (job_running_) job_done_.wait(lock);
  jobs_.clear();
}

bool NameContainer::RunDueJob(core::SteadyTime now) {
  std::function<void()> job;
  size_t at = 0;
  {
    core::MutexLock lock(watch_mu_);
    for (size_t i = 0; i < jobs_.size(); ++i) {
      // Picks the earliest due time, and the first in the list on a tie: with now at 100 and due
      // times 90, 80 and 80, the second job runs.
      if (jobs_[i].due <= now && (!job || jobs_[i].due < jobs_[at].due)) {
        // Copied so that it can run without the lock, even if AddPeriodic makes the vector move
        // its elements meanwhile.
        job = jobs_[i].job;
        at = i;
      }
    }
    if (!job) return false;
    job_running_ = true;
  }
  // Runs without watch_mu_, so a job may itself call AddPeriodic, and other threads can add
  // watches during a long run.
  job();
  core::MutexLock lock(watch_mu_);
  // ClearPeriodic waits for job_running_, so the list still holds the job at the same place.
  Periodic& p = jobs_[at];
  // Starts from the old due time, not from the end of the run, so the grid does not drift: due at
  // 10 s with a period of 60 s and finished at 100 s, the job is next due at 130 s.
  p.due = core::NextOnGrid(p.due, p.period, clock_.SteadyNow());
  job_running_ = false;
  job_done_.notify_all();
  return true;
}

core::SteadyTime NameContainer::NextDue(core::SteadyTime now) {
  core::MutexLock lock(watch_mu_);
  // With no refresh set and no jobs, the loop sleeps for kMaxWait at most and then just goes round
  // again.
  core::SteadyTime next = next_refresh_.value_or(now + core::kMaxWait);
  for (const Periodic& p : jobs_) next = std::min(next, p.due);
  return next;
}

void NameContainer::FollowFiredWatches(std::stop_token stop) {
  // Each short name follows its chain of one-shot watches: each event re-reads the children,
  // which arms the next watch. A failed re-read ends the chain; the periodic refresh keeps the
  // list current from then on.
  std::vector<Watched> fired;
  {
    // Fired entries are moved out under the lock and re-read after it is released, so a slow
    // server does not block AddPeriodic or Follow.
    core::MutexLock lock(watch_mu_);
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (it->watch->Fired()) {
        fired.push_back(std::move(*it));
        // erase yields the following entry, so the iterator is advanced only in the other branch.
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Watched& w : fired) {
    if (stop.stop_requested()) return;
    // The event is already there, so Wait returns at once; it is fetched for the log line.
    if (std::optional<ZkEvent> event = w.watch->Wait(stop)) {
      core::INFO("cat watcher", event->ToString());
    }
    // Uses the connect string the chain began with, whereas RefreshPass takes the current one from
    // the configuration.
    auto next = FetchWatchedOnce(w.short_name, w.path, w.conn_str);
    if (!next) continue;
    w.watch = std::move(*next);
    Follow(std::move(w));
  }
}

void NameContainer::Follow(Watched w) {
  // Captures the shared Wakeup and not this, since the event may arrive after the container is
  // gone. If the watch has already fired, OnFire calls it right here.
  w.watch->OnFire([wake = wake_] { wake->Wake(); });
  core::MutexLock lock(watch_mu_);
  watched_.push_back(std::move(w));
}

void NameContainer::RefreshPass(std::stop_token stop) {
  // The connect string is read anew each pass so that a changed zk takes
  // effect here; the namespace paths stay those of the start.
  const std::string zk = config_.Get()->zk;
  for (const auto& [short_name, path] : ShortNames()) {
    if (stop.stop_requested()) return;
    // The plain fetch adds no watch, so a refresh does not start a second chain beside the
    // existing one. On failure the short name keeps its previous list.
    auto fetched = FetchZkListName(short_name, path, zk);
    if (!fetched) {
      core::ERRORF(
          "[nameservice][updateNames]fetch node name error: %s, zk server: %s, short "
          "name: %s",
          fetched.error(), zk, short_name);
    }
  }
  core::DEBUG("[nameservice][updateNames] name container info:", Describe());
}

std::map<std::string, std::string> NameContainer::ShortNames() const {
  core::MutexLock lock(table_mu_);
  return {short_names_.begin(), short_names_.end()};
}

void NameContainer::SetNameBatch(const std::string& short_name,
                                 const std::vector<std::string>& paths,
                                 const std::vector<NameNodeContent>& records) {
  core::WriterMutexLock lock(mu_);
  // Creates the entry even when nothing is registered, which lets lookups tell an empty short name
  // from one that was never read.
  std::vector<std::string>& list = map_name_values_[short_name];
  list.clear();
  if (paths.empty() || records.empty()) return;
  // Only complete pairs are stored: three paths with two records keep the first two.
  const size_t n = std::min(paths.size(), records.size());
  for (size_t i = 0; i < n; ++i) {
    // Records of paths that have left the list stay in this map. Lookups reach a record only
    // through a list, so they no longer return them, though Describe still prints them.
    map_nnc_[paths[i]] = records[i];
    list.push_back(paths[i]);
  }
}

std::expected<Instance, Error> NameContainer::GetName(std::string_view short_name) const {
  std::string picked;
  {
    core::ReaderMutexLock lock(mu_);
    auto it = map_name_values_.find(short_name);
    if (it == map_name_values_.end())
      return std::unexpected(Error{Error::Code::kNotFound, "shortname to zk node empty"});
    const std::vector<std::string>& list = it->second;
    if (list.empty())
      return std::unexpected(Error{Error::Code::kNotFound, "shortname length to zk node empty"});
    // The draw is used as an index, so it must lie between 0 and size - 1; the check above ensures
    // there is at least one entry.
    picked = list[static_cast<size_t>(clock_.RandInt(static_cast<int64_t>(list.size())))];
    if (!picked.empty()) {
      auto rec = map_nnc_.find(picked);
      if (rec != map_nnc_.end()) return Instance{rec->second.ip(), rec->second.port()};
    }
  }
  // The name was copied out of the list, so these errors are logged after the lock is released.
  if (picked.empty()) {
    core::ERRORF("[name_container]no full name for short name %s", short_name);
    return std::unexpected(Error{Error::Code::kNotFound, "no full name"});
  }
  core::ERRORF("[name_container]no name node content for full name %s", picked);
  return std::unexpected(Error{Error::Code::kNotFound, "no name node"});
}

std::optional<Instance> NameContainer::GetInstance(std::string_view short_name) const {
  auto name = GetName(short_name);
  if (!name) {
    core::ERROR(name.error());
    return std::nullopt;
  }
  return std::move(*name);
}

std::expected<std::vector<NameNodeContent>, Error> NameContainer::GetNameBatch(
    std::string_view short_name) const {
  core::ReaderMutexLock lock(mu_);
  auto it = map_name_values_.find(short_name);
  if (it == map_name_values_.end())
    return std::unexpected(Error{Error::Code::kNotFound, "shortname to zk node empty"});
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const std::string& path : it->second) {
    auto rec = map_nnc_.find(path);
    // A path without a record yields a default one, so the result keeps the length and order of
    // the list.
    out.push_back(rec != map_nnc_.end() ? rec->second : NameNodeContent());
  }
  return out;
}

std::expected<std::set<std::string>, Error> NameContainer::GetAllServiceAddr(
    std::string_view short_name) const {
  auto batch = GetNameBatch(short_name);
  if (!batch) return std::unexpected(batch.error());
  std::set<std::string> out;
  // The set merges nodes that carry the same ip and port, so it can be smaller than the list.
  for (const NameNodeContent& rec : *batch) out.insert(fmt::format("{}:{}", rec.ip(), rec.port()));
  return out;
}

std::expected<std::shared_ptr<ChildWatch>, Error> NameContainer::FetchWatchedOnce(
    const std::string& short_name, const std::string& path, const std::string& conn_str) {
  core::INFOF(
      "[NameContainer][FetchZkName] fetch name info from zk, shortname: %s, fullname: %s, "
      "connstr: %s",
      short_name, path, conn_str);
  auto conn = pool_.GetZkInstance(conn_str);
  if (!conn) {
    core::ERROR("get zk instance error", conn.error());
    return std::unexpected(conn.error());
  }
  // The watch is armed with the listing, before the nodes are read, so a child added or removed
  // during the reads still fires it. A failure up to here returns before SetNameBatch and leaves
  // the old list in place.
  auto listed = (*conn)->ListChildrenWatched(path);
  if (!listed) {
    core::ERRORF("get children %s instance error, err :%s", path, listed.error());
    return std::unexpected(listed.error());
  }
  core::INFOF("[NameContainer][FetchZkName] get children %s instance success, children :%s", path,
              ListText(listed->children));
  Fetched kept;
  for (const std::string& child : listed->children) {
    const std::string node = ChildPath(path, child);
    auto data = (*conn)->GetNode(node);
    if (!data) {
      core::ERROR("get child data err", data.error(), node);
      // An unreadable or undecodable child is left out and the others are kept; if all fail, the
      // list becomes empty.
      continue;
    }
    auto record = ParseNameNodeContent(*data);
    if (!record) {
      core::ERROR("parse name node content error", node, record.error());
      continue;
    }
    kept.paths.push_back(node);
    kept.records.push_back(std::move(*record));
  }
  SetNameBatch(short_name, kept.paths, kept.records);
  // The watch must go to Follow, or its event leads to no re-read.
  return listed->watch;
}

std::expected<void, Error> NameContainer::FetchZkName(const std::string& short_name,
                                                      const std::string& path,
                                                      const std::string& conn_str) {
  auto watch = FetchWatchedOnce(short_name, path, conn_str);
  if (!watch) return std::unexpected(watch.error());
  // Follow appends without looking for the same short name, so a second call for it adds a second
  // chain.
  Follow(Watched{short_name, path, conn_str, std::move(*watch)});
  StartLoop();
  return {};
}

std::expected<void, Error> NameContainer::FetchZkListName(const std::string& short_name,
                                                          const std::string& path,
                                                          const std::string& conn_str) {
  auto conn = pool_.GetZkInstance(conn_str);
  if (!conn) {
    core::ERROR("[name_container][FetchZkName] get zk instance error, connStr=", conn_str);
    return std::unexpected(conn.error());
  }
  auto children = (*conn)->ListChildren(path);
  if (!children) {
    core::ERRORF("[name_container][FetchZkName] get children %s instance error=%s", path,
                 children.error());
    return std::unexpected(children.error());
  }
  Fetched kept;
  for (const std::string& child : *children) {
    const std::string node = ChildPath(path, child);
    auto data = (*conn)->GetNode(node);
    if (!data) {
      core::ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%s", node,
                   data.error());
      continue;
    }
    auto record = ParseNameNodeContent(*data);
    if (!record) {
      core::ERRORF(
          "[name_container][FetchZkName] parse name node content error, fullNode=%s, err=%s", node,
          record.error());
      continue;
    }
    kept.paths.push_back(node);
    kept.records.push_back(std::move(*record));
  }
  // Replaces the list even if no child could be read; only a failed connection or listing keeps
  // the old one.
  SetNameBatch(short_name, kept.paths, kept.records);
  return {};
}

std::string NameContainer::Describe() const {
  // Takes mu_ itself, so it must not be called with mu_ held.
  core::ReaderMutexLock lock(mu_);
  std::string out = "{MapNameValues:map[";
  bool first = true;
  for (const auto& [short_name, paths] : map_name_values_) {
    out += fmt::format("{}{}:{}", first ? "" : " ", short_name, ListText(paths));
    first = false;
  }
  out += "] MapNNC:map[";
  first = true;
  for (const auto& [path, rec] : map_nnc_) {
    // Doubled braces print as single ones, so an entry reads "path:{ip:... port:...}".
    out += fmt::format("{}{}:{{ip:{} port:{}}}", first ? "" : " ", path, rec.ip(), rec.port());
    first = false;
  }
  out += "]}";
  return out;
}

}  // namespace discovery
