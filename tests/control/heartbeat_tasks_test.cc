/*
 * Runs HeartbeatTasks on a fake clock and checks which heartbeat calls are made at which second
 * and what their answers change: the keyword rules, watch lists, plugin registry, plugin directory
 * and gauges. A shared fixture owns that state, and two derived ones supply the calls, from a
 * controllable fake or from the gRPC client and an in-process server. The usual order is to set
 * answers, call Make, start tasks, wait for Asleep, advance the clock, then wait for the calls and
 * for Asleep again before checking. Skipping a wait would race with the tasks' own thread. The
 * last tests call the item map and the directory sweep directly, without tasks.
 */
#include "control/heartbeat_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "control/heartbeat_client.h"
#include "core/config.h"
#include "core/config_store.h"
#include "metrics/exposition.h"
#include "support/fake_clock.h"
#include "support/fake_heartbeat.h"
#include "support/grpc_servers.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A registry that keeps only its keys and records each operation and every plugin it starts
// and stops, in order.
class RecordingPlugins final : public PluginControl {
 public:
  void AddNewPlugins(const MonitorItemMap& items) override {
    std::lock_guard lock(mu_);
    events_.push_back("AddNewPlugins");
    for (const auto& [key, item] : items) {
      // The second member of emplace's result is true just for a new key, so a plugin already
      // registered gives no start event. In the sync test m-b appears in both answers but is
      // started once.
      if (registered_.emplace(key, item).second) events_.push_back("start " + key);
    }
  }
  void DelNoUsePlugins(const MonitorItemMap& items) override {
    std::lock_guard lock(mu_);
    events_.push_back("DelNoUsePlugins");
    // The loop has no increment of its own: a kept entry advances the iterator, and erase returns
    // the next valid one after a removal.
    for (auto it = registered_.begin(); it != registered_.end();) {
      if (items.contains(it->first)) {
        ++it;
        continue;
      }
      events_.push_back("stop " + it->first);
      it = registered_.erase(it);
    }
  }
  void ClearAllPlugins() override {
    std::lock_guard lock(mu_);
    events_.push_back("ClearAllPlugins");
    // The stop events are recorded before the map is emptied, since the keys come from it.
    for (const auto& [key, item] : registered_) events_.push_back("stop " + key);
    registered_.clear();
  }
  // The events since the last call.
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mu_);
    // Leaves an empty vector behind under the same lock, so an event is returned by exactly one
    // call and a test can check each sync by itself.
    return std::exchange(events_, {});
  }

 private:
  // The tasks change the registry on their own thread while the test takes the events on another.
  std::mutex mu_;  // State below is protected by mu_
  MonitorItemMap registered_;
  std::vector<std::string> events_;
};

// script_name may list several files separated by commas. md5 becomes the key under which the
// plugin is registered, so a new sum means a different plugin to the registry.
telvar3::MonitorItem Item(std::string script_name, std::string md5) {
  telvar3::MonitorItem item;
  item.set_scriptname(std::move(script_name));
  item.set_scriptmd5(std::move(md5));
  return item;
}

// Builds a sync answer; a list left out is empty in the answer, which the sync treats as real
// content: it empties the matching watch list.
telvar3::MonitorItemsResponse Answer(std::vector<telvar3::MonitorItem> items,
                                     std::vector<std::pair<std::string, int>> processes = {},
                                     std::vector<uint32_t> ports = {}) {
  telvar3::MonitorItemsResponse resp;
  for (auto& item : items) *resp.add_monitoritems() = std::move(item);
  for (const auto& [name, type] : processes) {
    auto* p = resp.add_monitorprocesses();
    p->set_processname(name);
    p->set_processtype(type);
  }
  for (uint32_t port : ports) resp.add_monitorports(port);
  return resp;
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next step reads or sweeps the directory.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory iteration has no fixed order. Passing the names through a set sorts them, so they can
// be compared with ElementsAre.
std::vector<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

// The tasks over a fake clock and the heartbeat calls of a fixture below; every pause is the
// fake clock's, moved by the test.
class HeartbeatTasksFixture : public ::testing::Test {
 protected:
  // heartbeat may be a member of the fixture still to be made; it is only stored here.
  explicit HeartbeatTasksFixture(Heartbeat& heartbeat) : heartbeat_(heartbeat) {
    support::LogCapture::Get();  // the log goes to a file the tests can read
    Configure([this](core::GlobalConfig& c) {
      c.ip = "10.1.2.3";
      c.heartbeat.timeout = 5;
      // The tests do their arithmetic with these periods: a sync every 30 s and an alive signal
      // every 10 s. The keyword and version tasks keep their own times, which have no setting
      // here.
      c.heartbeat.interval = 30;
      c.heartbeat.alive_interval = 10;
      c.plugin.dir = plugin_dir_.string() + "/";
    });
  }
  // A derived fixture's members are gone by the time this runs, so the derived destructors reset
  // tasks_ themselves and this reset then finds nothing left to do.
  ~HeartbeatTasksFixture() override { tasks_.reset(); }

  void Configure(const std::function<void(core::GlobalConfig&)>& edit) {
    auto cfg = std::make_shared<core::GlobalConfig>(*config_.Get());
    edit(*cfg);
    config_.Set(cfg);
  }

  // Makes fresh tasks, none of them started. alive_count_start is the count before the first
  // signal: 0 makes the first signal carry 1, and the limit less one makes it carry the limit.
  void Make(int64_t alive_count_start = 0) {
    // Without this reset the new object would be built while the old one still ran, because
    // assignment destroys the old one last. Both would then share the clock and the caches.
    tasks_.reset();
    tasks_ = std::make_unique<HeartbeatTasks>(
        config_, clock_, heartbeat_, klog_, watch_, plugins_, plugin_stats_, registry_,
        HeartbeatTaskOptions{.print =
                                 [this](const std::string& line) {
                                   // Lines are printed from the tasks' thread while the test may
                                   // be reading them.
                                   std::lock_guard lock(printed_mu_);
                                   printed_.push_back(line);
                                 },
                             .alive_count_start = alive_count_start});
  }

  // True once every task that was due has had its turn, calls_under_way calls have not ended,
  // and the tasks' one thread waits for the next tick, still ahead.
  bool Asleep(int calls_under_way = 0) {
    // The point at which it is correct to move the clock or read results. Advancing earlier could
    // move time before a task had set its next tick, and its schedule would then shift. The limit
    // of 10 s is real time, not the fake clock's.
    return support::PollUntil(
        [&] {
          // Exactly one waiter is expected however many tasks were started, because one thread
          // serves them all and sleeps until the nearest tick.
          return tasks_->Idle() && tasks_->CallsUnderWay() == calls_under_way &&
                 clock_.Waiting() == 1;
        },
        10s);
  }
  // True once every task has ended: the thread waits on no tick.
  bool Ended() {
    return support::PollUntil(
        [&] { return tasks_->Idle() && tasks_->CallsUnderWay() == 0 && clock_.Waiting() == 0; },
        10s);
  }

  std::vector<std::string> Printed() {
    std::lock_guard lock(printed_mu_);
    return printed_;
  }

  double GaugeOf(metrics::GaugeVec& vec, const std::string& script) {
    // The label value is the whole script list behind a fixed prefix, for example
    // "plugin=check_a.sh,lib.sh".
    return vec.WithLabelValues({"plugin=" + script}).Value();
  }

  const support::TempDir plugin_tmp_{"hbs_plugins"};
  fs::path plugin_dir_ = plugin_tmp_.path();
  Heartbeat& heartbeat_;
  support::FakeClock clock_;
  core::ConfigStore config_;
  metrics::Registry registry_;
  KlogConfCache klog_;
  WatchLists watch_;
  RecordingPlugins plugins_;
  PluginStats plugin_stats_;
  std::mutex printed_mu_;  // guards printed_
  std::vector<std::string> printed_;
  std::unique_ptr<HeartbeatTasks> tasks_;  // last: stopped before everything it uses
};

// Calls answered by a fake, at once or when the test releases them.
class HeartbeatTasksTest : public HeartbeatTasksFixture {
 protected:
  HeartbeatTasksTest() : HeartbeatTasksFixture(hb_) {}
  // Stopped before the fake goes, with no call held: Stop waits for every call's end.
  ~HeartbeatTasksTest() override {
    hb_.ReleaseAll();
    tasks_.reset();
  }

  support::FakeHeartbeat hb_;
};

// Real and quick calls to an in-process heartbeat server, through the gRPC client and its
// deadlines.
class HeartbeatTasksGrpcTest : public HeartbeatTasksFixture {
 protected:
  HeartbeatTasksGrpcTest() : HeartbeatTasksFixture(client_) {}
  // The reset must happen here, while the client, pool and server still exist; the base destructor
  // runs after they have been destroyed.
  ~HeartbeatTasksGrpcTest() override { tasks_.reset(); }

  // Declared in order of use, so that the client is destroyed first and the server last.
  support::FakeGrpcServer server_;
  support::FakeHeartBeater& hb_ = server_.heartbeat();
  rpc::PoolStats stats_;
  rpc::GrpcCache pool_{
      clock_, config_, [this](std::string_view) {
        return std::expected<std::set<std::string>, std::string>(std::set{server_.address()});
      }};
  HeartbeatClient client_{config_, clock_, pool_, stats_, registry_};
};

TEST_F(HeartbeatTasksTest, AliveCountReachesTheLimitThenStartsAgainAtOne) {
  auto& log = support::LogCapture::Get();
  const size_t mark = log.Mark();
  // Starting one below the limit, the first signal carries the limit itself. The count then goes
  // back to 0, and the next signal adds one and carries 1.
  Make(kAliveCountLimit - 1);
  tasks_->StartUpdateHeartbeatAlive();
  ASSERT_TRUE(Asleep());
  EXPECT_EQ(hb_.heartbeat_alive.CallCount(), 0u);  // the first signal waits one period

  clock_.Advance(10s);
  ASSERT_TRUE(hb_.heartbeat_alive.WaitForCalls(1));
  ASSERT_TRUE(Asleep());
  EXPECT_EQ(hb_.heartbeat_alive.Requests()[0].count(), kAliveCountLimit);
  // Waits for the line instead of reading the log once, as it is written on the tasks' thread.
  EXPECT_TRUE(log.WaitFor(mark,
                          "[cron][UpdateHeartbeatAlive] Alive count add up for one "
                          "year,reset aliveCount = 0!"));

  clock_.Advance(10s);
  ASSERT_TRUE(hb_.heartbeat_alive.WaitForCalls(2));
  EXPECT_EQ(hb_.heartbeat_alive.Requests()[1].count(), 1);
}

TEST_F(HeartbeatTasksTest, PeriodsOfZeroOrLessCountAsSixtySeconds) {
  for (int64_t setting : {0, -5}) {
    SCOPED_TRACE(setting);
    // The old tasks must be stopped before the record is cleared, or a late call of theirs could
    // land in the new round's record.
    tasks_.reset();
    hb_.ClearRecord();
    Configure([&](core::GlobalConfig& c) {
      c.heartbeat.alive_interval = setting;
      c.heartbeat.interval = setting;
    });
    Make();
    tasks_->StartUpdateHeartbeatAlive();
    tasks_->StartSyncMinePlugins();
    ASSERT_TRUE(Asleep());
    // Nothing may happen at 59 s, and the next second brings both calls. A period of 0 taken
    // literally would have called again and again by now.
    clock_.Advance(59s);
    ASSERT_TRUE(Asleep());
    EXPECT_EQ(hb_.heartbeat_alive.CallCount(), 0u);
    EXPECT_EQ(hb_.monitor_items.CallCount(), 0u);
    clock_.Advance(1s);
    ASSERT_TRUE(hb_.heartbeat_alive.WaitForCalls(1));
    ASSERT_TRUE(hb_.monitor_items.WaitForCalls(1));
    ASSERT_TRUE(Asleep());
    // Each round makes new tasks, so the count starts from 1 again.
    EXPECT_EQ(hb_.heartbeat_alive.Requests()[0].count(), 1);
  }
}

// The clock stands at 0 s for the first keyword attempt and at 10 s and 20 s for the first two
// alive signals, which all fail. At 30 s the third signal gets through, and 270 s more bring the
// clock to 300 s. The timeout is changed without making new tasks, so it is read for each call.
TEST_F(HeartbeatTasksGrpcTest, TimeoutZeroFailsEveryCallAtOnceAndTheTasksGoOn) {
  auto& log = support::LogCapture::Get();
  const size_t mark = log.Mark();
  Configure([](core::GlobalConfig& c) { c.heartbeat.timeout = 0; });
  Make();
  tasks_->StartUpdateKlogConf();
  tasks_->StartUpdateHeartbeatAlive();
  ASSERT_TRUE(Asleep());
  clock_.Advance(10s);
  ASSERT_TRUE(Asleep());
  clock_.Advance(10s);
  ASSERT_TRUE(Asleep());
  const std::string deadline = "rpc error: code = DEADLINE_EXCEEDED desc = Deadline Exceeded";
  const std::string text = log.Since(mark);
  EXPECT_TRUE(support::HasLogLine(
      text, "ERROR", "[cron][UpdataKlogConf] klog config update failed in count 1: " + deadline))
      << text;
  EXPECT_TRUE(support::HasLogLine(
      text, "ERROR",
      "[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 2: " + deadline));
  // None of the failed attempts reached the server; the numbers in the log lines count attempts,
  // not deliveries.
  EXPECT_EQ(hb_.heartbeat_alive.CallCount() + hb_.kernel_log_conf.CallCount(), 0u);

  // Failed attempts used up their numbers; the next signal, now with a deadline, is the third.
  Configure([](core::GlobalConfig& c) { c.heartbeat.timeout = 5; });
  clock_.Advance(10s);
  ASSERT_TRUE(hb_.heartbeat_alive.WaitForCalls(1));
  EXPECT_EQ(hb_.heartbeat_alive.Requests()[0].count(), 3);
  clock_.Advance(270s);  // the keyword task's second cycle, 300 s after its first
  ASSERT_TRUE(hb_.kernel_log_conf.WaitForCalls(1));
}

TEST_F(HeartbeatTasksTest, KeywordRulesAreStoredInOrderAndKeptWhenALaterAnswerHasNone) {
  telvar3::KernelLogConfResponse rules;
  // The ids 5, 2, 9 are out of order, so the comparison with the expected list shows that the
  // answer's order is kept rather than sorted.
  for (const auto& [id, name, short_name] : std::vector<std::tuple<int, std::string, std::string>>{
           {5, "Out of memory", "oom"}, {2, "I/O error", "io"}, {9, "EXT4-fs error", "ext4"}}) {
    auto* r = rules.add_klogconfs();
    r->set_id(id);
    r->set_name(name);
    r->set_shortname(short_name);
  }
  hb_.kernel_log_conf.Answer(rules);
  const KlogConfList three = {{5, "Out of memory", "", "oom"},
                              {2, "I/O error", "", "io"},
                              {9, "EXT4-fs error", "", "ext4"}};

  klog_.SetKlogConfInited(true);  // the task starts by clearing it
  Make();
  tasks_->StartUpdateKlogConf();
  ASSERT_TRUE(hb_.kernel_log_conf.WaitForCalls(1));  // at once
  ASSERT_TRUE(Asleep());
  // True again means that the first answer was stored, because the start of the task had cleared
  // the flag.
  EXPECT_TRUE(klog_.KlogConfInited());
  EXPECT_EQ(*klog_.Rules(), three);

  // An answer without rules is a success but changes nothing: the flag stays set and the earlier
  // three rules remain.
  hb_.kernel_log_conf.Answer({});
  // The cycle is 300 s: no second call at 299 s, one at the next second.
  clock_.Advance(299s);
  ASSERT_TRUE(Asleep());
  EXPECT_EQ(hb_.kernel_log_conf.CallCount(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(hb_.kernel_log_conf.WaitForCalls(2));
  ASSERT_TRUE(Asleep());
  EXPECT_TRUE(klog_.KlogConfInited());
  EXPECT_EQ(*klog_.Rules(), three);
}

TEST_F(HeartbeatTasksTest, KeywordFlagIsClearedWhenTheTaskStarts) {
  // With the call failing no answer can set the flag again, so its final value shows what the
  // start did to it.
  hb_.kernel_log_conf.FailWith("fake server unavailable");
  klog_.SetKlogConfInited(true);
  Make();
  tasks_->StartUpdateKlogConf();
  ASSERT_TRUE(hb_.kernel_log_conf.WaitForCalls(1));
  ASSERT_TRUE(Asleep());
  EXPECT_FALSE(klog_.KlogConfInited());
}

// On the fake clock the calls come at 1 s and 2 s, which fail, and at 3 s, 603 s and 1203 s, which
// succeed. The closing log line comes after the last pause, at 1803 s, and no tick follows.
TEST_F(HeartbeatTasksTest, VersionIsReportedThreeTimesTenMinutesApartThenTheTaskEnds) {
  auto& log = support::LogCapture::Get();
  const size_t mark = log.Mark();
  // The handler may run on a thread other than the test's, so both sides take this lock around
  // successes.
  std::mutex mu;
  std::vector<double> successes;  // fake-clock seconds of each answered report
  // The two failures are used up before the handler below is reached, so successes holds no entry
  // for them.
  hb_.report_version.FailNext(2, "fake server unavailable");
  hb_.report_version.Handle(
      [&](const auto& req) -> std::expected<telvar3::ReportVersionResponse, std::string> {
        EXPECT_EQ(req.version(), "2.4.8");
        std::lock_guard lock(mu);
        successes.push_back(clock_.Elapsed());
        return telvar3::ReportVersionResponse();
      });
  Make();
  tasks_->StartReportVersion();
  // Two failures a second apart, then the first success at 3 s.
  for (int call = 1; call <= 3; ++call) {
    // Settling before each step keeps the one-second retry waits apart; each second then brings
    // exactly one attempt, the first included.
    ASSERT_TRUE(Asleep());
    clock_.Advance(1s);
    ASSERT_TRUE(hb_.report_version.WaitForCalls(call));
  }
  ASSERT_TRUE(Asleep());
  // The clock is now at 602 s, one second short of the pause's end, so the count must still be 3.
  clock_.Advance(599s);
  ASSERT_TRUE(Asleep());
  EXPECT_EQ(hb_.report_version.CallCount(), 3u);
  clock_.Advance(1s);  // the pause ends and the next report follows at once
  ASSERT_TRUE(hb_.report_version.WaitForCalls(4));
  ASSERT_TRUE(Asleep());
  clock_.Advance(600s);
  ASSERT_TRUE(hb_.report_version.WaitForCalls(5));
  ASSERT_TRUE(Asleep());
  // The third success alone does not end the task: it still waits out one more pause before it
  // reports.
  EXPECT_THAT(log.Since(mark), Not(HasSubstr("[cron][ReportVersion] Report version success")));
  clock_.Advance(600s);
  EXPECT_TRUE(log.WaitFor(mark, "[INFO][cron][ReportVersion] Report version success"));
  ASSERT_TRUE(Ended());
  // An hour more without a sixth call confirms that the task is really over and not just in a
  // longer pause.
  clock_.Advance(3600s);
  EXPECT_EQ(hb_.report_version.CallCount(), 5u);
  std::lock_guard lock(mu);
  EXPECT_THAT(successes, ElementsAre(3.0, 603.0, 1203.0));
}

// Plugins are registered by sum, so a changed script shows up as one key gone and another one new,
// which gives a stop and a start.
TEST_F(HeartbeatTasksTest, SyncPublishesWatchListsAndRestartsAPluginWhoseSumChanged) {
  hb_.monitor_items.Answer(Answer({Item("check_a.sh", "m-a"), Item("check_b.sh,lib.sh", "m-b")},
                                  {{"sshd", 1}, {"cron", 2}}, {22, 8080}));
  Make();
  tasks_->StartSyncMinePlugins();
  ASSERT_TRUE(Asleep());
  EXPECT_EQ(hb_.monitor_items.CallCount(), 0u);  // the first sync waits one period
  clock_.Advance(30s);
  ASSERT_TRUE(hb_.monitor_items.WaitForCalls(1));
  ASSERT_TRUE(Asleep());
  EXPECT_EQ(hb_.monitor_items.Requests()[0].ip(), "10.1.2.3");
  // Removal comes before addition, so the old version of a script is stopped before the new one
  // starts.
  EXPECT_THAT(plugins_.TakeEvents(),
              ElementsAre("DelNoUsePlugins", "AddNewPlugins", "start m-a", "start m-b"));
  EXPECT_EQ(*watch_.MonitorProcesses(), (MonitorProcessList{{"sshd", 1}, {"cron", 2}}));
  EXPECT_EQ(*watch_.Ports(), (PortList{22, 8080}));

  hb_.monitor_items.Answer(
      Answer({Item("check_a.sh", "m-a2"), Item("check_b.sh,lib.sh", "m-b")}, {}, {443}));
  clock_.Advance(30s);
  ASSERT_TRUE(hb_.monitor_items.WaitForCalls(2));
  ASSERT_TRUE(Asleep());
  // m-b is in both answers and gives no event at all; m-a is missing from the second and is
  // stopped, and m-a2 is new and is started.
  EXPECT_THAT(plugins_.TakeEvents(),
              ElementsAre("DelNoUsePlugins", "stop m-a", "AddNewPlugins", "start m-a2"));
  // The lists are replaced as a whole, not merged: an answer without processes leaves none of the
  // earlier ones.
  EXPECT_THAT(*watch_.MonitorProcesses(), IsEmpty());
  EXPECT_EQ(*watch_.Ports(), (PortList{443}));
}

// Lists past the bound keep their first entries; one WARN line per sync says how many went.
TEST_F(HeartbeatTasksTest, WatchListsAreCutAtTheBoundWithOneWarningPerSync) {
  auto& log = support::LogCapture::Get();
  const size_t mark = log.Mark();
  std::vector<std::pair<std::string, int>> processes;
  // Five more than the bound: with 1000 kept, p0 to p999 stay and p1000 to p1004 are dropped.
  for (size_t i = 0; i < core::kMaxMonitorProcesses + 5; ++i) {
    processes.emplace_back("p" + std::to_string(i), 1);
  }
  std::vector<uint32_t> ports;
  // Port i + 1 stands at index i, so the last port kept equals the bound itself, 1000, which the
  // check on back() uses.
  for (uint32_t i = 0; i < core::kMaxPorts + 3; ++i) ports.push_back(i + 1);
  hb_.monitor_items.Answer(Answer({Item("check_a.sh", "m-a")}, processes, ports));
  Make();
  tasks_->StartSyncMinePlugins();
  ASSERT_TRUE(Asleep());
  clock_.Advance(30s);
  ASSERT_TRUE(hb_.monitor_items.WaitForCalls(1));
  ASSERT_TRUE(Asleep());
  ASSERT_EQ(watch_.MonitorProcesses()->size(), core::kMaxMonitorProcesses);
  EXPECT_EQ(watch_.MonitorProcesses()->back().process_name,
            "p" + std::to_string(core::kMaxMonitorProcesses - 1));
  ASSERT_EQ(watch_.Ports()->size(), core::kMaxPorts);
  EXPECT_EQ(watch_.Ports()->back(), core::kMaxPorts);
  // The 1000s are written out here while the loops use the constants, so changing a bound in the
  // config means changing this text too.
  const std::string want =
      "[cron][syncMinePlugins] watch lists cut to 1000 processes and 1000 ports, dropped 5 "
      "processes and 3 ports";
  EXPECT_TRUE(support::HasLogLine(log.Since(mark), "WARN", want)) << log.Since(mark);

  // Lists within the bound: no warning.
  hb_.monitor_items.Answer(Answer({Item("check_a.sh", "m-a")}, {{"sshd", 1}}, {22}));
  // A new mark hides the first sync's warning, which would otherwise match the search below.
  const size_t mark2 = log.Mark();
  clock_.Advance(30s);
  ASSERT_TRUE(hb_.monitor_items.WaitForCalls(2));
  ASSERT_TRUE(Asleep());
  EXPECT_EQ(watch_.MonitorProcesses()->size(), 1u);
  EXPECT_EQ(log.Since(mark2).find("watch lists cut"), std::string::npos);
}

TEST_F(HeartbeatTasksTest, AnswerWithoutItemsClearsPluginsEmptiesTheDirectoryAndKeepsLists) {
  auto& log = support::LogCapture::Get();
  const size_t mark = log.Mark();
  WriteFile(plugin_dir_ / "a.sh", "echo a");
  WriteFile(plugin_dir_ / "b.sh", "echo b");
  // An empty directory can be removed like a file, and it is reported with the same words.
  fs::create_directory(plugin_dir_ / "old");
  hb_.monitor_items.Answer(Answer({}, {{"nginx", 1}}, {80}));
  Make();
  tasks_->StartSyncMinePlugins();
  ASSERT_TRUE(Asleep());
  clock_.Advance(30s);
  ASSERT_TRUE(hb_.monitor_items.WaitForCalls(1));
  ASSERT_TRUE(Asleep());
  // A single event: without items the sync clears the registry in one step and neither compares
  // nor adds plugins.
  EXPECT_THAT(plugins_.TakeEvents(), ElementsAre("ClearAllPlugins"));
  EXPECT_THAT(Entries(plugin_dir_), IsEmpty());
  EXPECT_THAT(Printed(), ElementsAre("[cron][syncMinePlugins] Succeed to delete file: a.sh\n",
                                     "[cron][syncMinePlugins] Succeed to delete file: b.sh\n",
                                     "[cron][syncMinePlugins] Succeed to delete file: old\n"));
  // The watch lists are published even though the answer names no plugins; the two parts of an
  // answer are handled independently.
  EXPECT_EQ(*watch_.MonitorProcesses(), (MonitorProcessList{{"nginx", 1}}));
  EXPECT_EQ(*watch_.Ports(), (PortList{80}));
  EXPECT_TRUE(support::HasLogLine(
      log.Since(mark), "INFO", "[cron][syncMinePlugins] mine plugins is null,clear all plugins"));
}

// The configured directory is a regular file, so listing it fails. The sync publishes the watch
// lists, then fails at the listing and ends before it touches the registry.
TEST_F(HeartbeatTasksTest, UnlistableDirectoryEndsTheSyncTaskButNotTheGaugeTask) {
  const fs::path not_a_dir = plugin_dir_ / "file";
  WriteFile(not_a_dir, "x");
  Configure([&](core::GlobalConfig& c) { c.plugin.dir = not_a_dir.string(); });
  hb_.monitor_items.Answer(Answer({Item("check_a.sh", "m-a")}, {{"sshd", 1}}, {22}));
  Make();
  tasks_->StartSyncMinePlugins();
  ASSERT_TRUE(Asleep());
  clock_.Advance(30s);
  ASSERT_TRUE(hb_.monitor_items.WaitForCalls(1));
  ASSERT_TRUE(support::PollUntil([&] { return !Printed().empty(); }, 10s));
  ASSERT_TRUE(Asleep());  // the gauge task still ticks
  EXPECT_THAT(Printed(),
              ElementsAre("[cron][syncMinePlugins] Read dir error: " + not_a_dir.string() + "\n"));
  // No registry event, not even DelNoUsePlugins: the listing comes before the plugins are
  // compared, so running plugins are left as they are.
  EXPECT_THAT(plugins_.TakeEvents(), IsEmpty());
  EXPECT_EQ(*watch_.Ports(), (PortList{22}));  // published before the listing
  // Two more sync periods pass; a task that was still alive would have raised the count to 3.
  clock_.Advance(60s);
  ASSERT_TRUE(Asleep());
  EXPECT_EQ(hb_.monitor_items.CallCount(), 1u);
}

TEST_F(HeartbeatTasksTest, GaugesFollowThePluginStatisticsFromTheFirstCycle) {
  plugin_stats_.UpdateLatency("check_a.sh,lib.sh", 120);
  plugin_stats_.CountFailure("check_a.sh,lib.sh");
  plugin_stats_.CountFailure("check_a.sh,lib.sh");
  Make();
  tasks_->StartSyncMinePlugins();
  // The clock has not moved yet, so the values below come from a cycle that runs as soon as the
  // task starts, before the first sync call.
  ASSERT_TRUE(Asleep());
  EXPECT_EQ(GaugeOf(tasks_->gauges().plugin_current_latency, "check_a.sh,lib.sh"), 120);
  EXPECT_EQ(GaugeOf(tasks_->gauges().plugin_max_latency, "check_a.sh,lib.sh"), 120);
  EXPECT_EQ(GaugeOf(tasks_->gauges().plugin_fail_num, "check_a.sh,lib.sh"), 2);

  // A lower latency tells the two gauges apart: the current one falls to 80 while the maximum
  // stays at 120.
  plugin_stats_.UpdateLatency("check_a.sh,lib.sh", 80);
  clock_.Advance(30s);
  ASSERT_TRUE(support::PollUntil(
      [&] { return GaugeOf(tasks_->gauges().plugin_current_latency, "check_a.sh,lib.sh") == 80; },
      10s));
  EXPECT_EQ(GaugeOf(tasks_->gauges().plugin_max_latency, "check_a.sh,lib.sh"), 120);
}

// One thread runs every task, yet a call that hangs until its deadline holds up no other task:
// their calls are made on time and their answers handled while it hangs; then it ends with its
// deadline error and its task goes on. The fake holds the call; the release stands for the
// deadline.
TEST_F(HeartbeatTasksTest, CallHungUntilItsDeadlineDelaysNoOtherTask) {
  auto& log = support::LogCapture::Get();
  const std::string deadline = "rpc error: code = DEADLINE_EXCEEDED desc = Deadline Exceeded";
  struct Case {
    std::string hung;
    std::function<void()> hold;                       // holds the hung method's calls
    std::function<void(const std::string&)> release;  // ends the held call with this error
    std::string failure;                              // its task's line at the deadline
    size_t klog, alive, sync, version;                // calls each method has had 30 s in
  };
  auto release = [](auto& call) {
    // The error is queued before the hold is lifted; in the other order the held call could end
    // with the normal answer. The reference stays valid because the fake is a member of the
    // fixture and outlives the cases.
    return [&call](const std::string& error) {
      call.FailNext(1, error);
      call.Release();
    };
  };
  // The numbers follow from 30 s of fake time. The keyword call comes at 0 s, alive signals at 10,
  // 20 and 30 s, one sync at 30 s and one version report at 1 s, whose next is due ten minutes
  // later. A hung alive call keeps its own task at 1, since the next signal waits for its end.
  const std::vector<Case> cases = {
      {"keywords", [&] { hb_.kernel_log_conf.Hold(); }, release(hb_.kernel_log_conf),
       "[cron][UpdataKlogConf] klog config update failed in count 1: " + deadline, 1, 3, 1, 1},
      {"alive", [&] { hb_.heartbeat_alive.Hold(); }, release(hb_.heartbeat_alive),
       "[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 1: " + deadline, 1, 1,
       1, 1},
  };
  telvar3::KernelLogConfResponse rules;
  rules.add_klogconfs()->set_name("Out of memory");
  hb_.kernel_log_conf.Answer(rules);
  hb_.monitor_items.Answer(Answer({}, {}, {22}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hung);
    tasks_.reset();
    hb_.ClearRecord();
    // Emptied for each case, so that finding port 22 later shows that this case's sync was handled
    // and not the previous one's.
    watch_.Replace({}, {});
    const size_t mark = log.Mark();
    // The hold must be in place before the tasks start, because the keyword task calls at once.
    c.hold();
    Make();
    tasks_->StartUpdateKlogConf();
    tasks_->StartSyncMinePlugins();
    tasks_->StartReportVersion();
    tasks_->StartUpdateHeartbeatAlive();
    ASSERT_TRUE(Asleep(c.hung == "keywords" ? 1 : 0));
    for (int s = 1; s <= 30; ++s) {
      clock_.Advance(1s);
      // Stepping second by second and settling each time gives each tick its own turn. The keyword
      // call is open from the start and the alive call from 10 s on, so one call is expected under
      // way from then.
      ASSERT_TRUE(Asleep(c.hung == "keywords" || s >= 10 ? 1 : 0)) << s << " s";
    }
    EXPECT_EQ(hb_.kernel_log_conf.CallCount(), c.klog);
    EXPECT_EQ(hb_.heartbeat_alive.CallCount(), c.alive);
    EXPECT_EQ(hb_.monitor_items.CallCount(), c.sync);
    EXPECT_EQ(hb_.report_version.CallCount(), c.version);
    EXPECT_EQ(*watch_.Ports(), (PortList{22}));  // the sync's answer was handled
    // When the keyword call hangs, its answer has not arrived and the flag cleared at the start
    // stays false; in the other case the rules are already stored.
    EXPECT_EQ(klog_.KlogConfInited(), c.hung != "keywords");
    // Until the release the hung call must not have been reported as failed, which shows that the
    // counts above were reached while it was still open.
    EXPECT_THAT(log.Since(mark), Not(HasSubstr(deadline)));

    c.release(deadline);
    ASSERT_TRUE(log.WaitFor(mark, c.failure, 10s)) << log.Since(mark);
    ASSERT_TRUE(Asleep());
    clock_.Advance(300s);  // the alive signal's period, the keyword task's next tick
    ASSERT_TRUE(Asleep());
    // The clock is at 330 s, past the second keyword cycle but well before a third, so exactly one
    // more call is expected in both cases.
    EXPECT_EQ(hb_.kernel_log_conf.CallCount(), c.klog + 1);
    EXPECT_GT(hb_.heartbeat_alive.CallCount(), c.alive);
  }
}

// The outcome of a call under way is queued into the tasks' own state, so Stop (and the
// destructor) returns only once every call has ended.
TEST_F(HeartbeatTasksTest, StopWaitsForTheCallsUnderWay) {
  hb_.kernel_log_conf.Hold();
  Make();
  tasks_->StartUpdateKlogConf();
  tasks_->StartUpdateHeartbeatAlive();  // a tick ahead: the thread waits on the clock
  ASSERT_TRUE(hb_.kernel_log_conf.WaitForCalls(1));
  ASSERT_TRUE(Asleep(1));
  std::atomic<bool> stopped{false};
  // Stop blocks until the held call ends, so it runs on a thread of its own and this one stays
  // free to release the call.
  std::thread stopper([&] {
    tasks_->Stop();
    stopped = true;
  });
  // Seeing no waiter on the clock shows that Stop has begun and the tasks' thread has left its
  // wait. Without this step the next check could pass merely because Stop had not started yet.
  ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == 0; }, 10s));  // "hbs" ended
  // Gives Stop 200 ms of real time to return too early; the poll is expected to run out.
  EXPECT_FALSE(support::PollUntil([&] { return stopped.load(); }, 200ms));
  hb_.kernel_log_conf.Release();
  stopper.join();
  EXPECT_EQ(tasks_->CallsUnderWay(), 0);
}

TEST(MonitorItemMapTest, KeysBySumSkippingEmptySumsAndTheLaterItemWins) {
  telvar3::MonitorItem first = Item("check_a.sh", "same");
  first.set_id(1);
  telvar3::MonitorItem later = Item("check_b.sh", "same");
  later.set_id(2);
  // Four items give two entries: the empty sum is skipped, and the second "same" replaces the
  // first, so id 2 and check_b.sh remain.
  const MonitorItemMap map =
      MonitorItemMapOf(Answer({first, Item("check_c.sh", ""), later, Item("check_d.sh", "d")}));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("same").id(), 2);
  EXPECT_EQ(map.at("same").scriptname(), "check_b.sh");
  EXPECT_TRUE(map.contains("d"));
}

class SweepPluginDirTest : public ::testing::Test {
 protected:
  // Calls the sweep with a trailing slash on the path and collects its messages; no tasks or clock
  // are involved, so the results can be checked as soon as it returns.
  std::expected<void, std::string> Sweep(const telvar3::MonitorItemsResponse& resp) {
    return SweepPluginDir(dir_.string() + "/", resp,
                          [this](const std::string& line) { printed_.push_back(line); });
  }

  const support::TempDir dir_tmp_{"hbs_sweep"}, outside_tmp_{"hbs_outside"};
  fs::path dir_ = dir_tmp_.path();
  fs::path outside_ = outside_tmp_.path();
  std::vector<std::string> printed_;
};

TEST_F(SweepPluginDirTest, KeepsEveryEntryWhoseNameOccursInSomeScriptName) {
  for (const char* name : {"a.sh", "lib.sh", "stale.sh"}) WriteFile(dir_ / name, name);
  // An item without a sum still protects its files.
  ASSERT_TRUE(Sweep(Answer({Item("check_a.sh,lib.sh", "")})));
  EXPECT_THAT(Entries(dir_), ElementsAre("a.sh", "lib.sh"));
  EXPECT_THAT(printed_, ElementsAre("[cron][syncMinePlugins] Succeed to delete file: stale.sh\n"));
}

TEST_F(SweepPluginDirTest, RemovesLinksNotTheirTargetsAndNeverRecursesIntoDirectories) {
  WriteFile(outside_ / "target.sh", "keep me");
  fs::create_directory(outside_ / "tdir");
  WriteFile(outside_ / "tdir" / "x", "keep me too");
  fs::create_symlink(outside_ / "target.sh", dir_ / "link_file");
  fs::create_directory_symlink(outside_ / "tdir", dir_ / "link_dir");
  // A directory with something in it cannot be removed without recursion, so this entry must
  // survive together with its content.
  fs::create_directory(dir_ / "full");
  WriteFile(dir_ / "full" / "inner.sh", "inner");
  WriteFile(dir_ / "z.sh", "z");

  ASSERT_TRUE(Sweep(Answer({})));
  // Both links are gone, while the checks below show that what they pointed to is untouched.
  EXPECT_THAT(Entries(dir_), ElementsAre("full"));
  EXPECT_EQ(ReadFile(dir_ / "full" / "inner.sh"), "inner");
  EXPECT_EQ(ReadFile(outside_ / "target.sh"), "keep me");
  EXPECT_EQ(ReadFile(outside_ / "tdir" / "x"), "keep me too");
  // A failed removal is reported and the sweep goes on, in name order.
  EXPECT_THAT(printed_, ElementsAre("[cron][syncMinePlugins] Fail to delete file: full\n",
                                    "[cron][syncMinePlugins] Succeed to delete file: link_dir\n",
                                    "[cron][syncMinePlugins] Succeed to delete file: link_file\n",
                                    "[cron][syncMinePlugins] Succeed to delete file: z.sh\n"));
}

TEST_F(SweepPluginDirTest, MissingDirectoryHasNothingToRemoveAndAFileIsAnError) {
  // Works because the directory is still empty. A path that does not exist counts as success,
  // since there are no plugins to remove.
  fs::remove(dir_);
  EXPECT_TRUE(Sweep(Answer({})));
  WriteFile(dir_, "not a directory");
  auto swept = Sweep(Answer({}));
  ASSERT_FALSE(swept);
  // Just the system's error text, without the path; the sync task's own message names the path
  // instead.
  EXPECT_EQ(swept.error(), "Not a directory");
  EXPECT_THAT(printed_, IsEmpty());
  fs::remove(dir_);
}

}  // namespace
}  // namespace control
