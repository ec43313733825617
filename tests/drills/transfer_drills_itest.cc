// Transfer-side fault drills with the real agent binary: an outage and its recovery, kill -9
// during an outage, a full spool disk, and a transfer service that never answers. Each counts
// the samples the support server accepted against the CPU ticks the agent logged.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/http_client.h"
#include "drills/harness.h"
#include "support/poll.h"
#include "support/zk_server.h"

namespace drills {
namespace {

using support::PollUntil;

// One drill's world: the support server registered as both services in the shared ZooKeeper,
// and the agent's configuration pointing there.
class TransferDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto zk = support::SharedZkAddress();
    ASSERT_TRUE(zk) << zk.error();
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_GT(server_.port(), 0);
    registry_ = std::make_unique<Registry>(*zk);
    cfg_.zk = *zk;
    cfg_.transfer_ns = UniqueNamespace("transfer");
    cfg_.heartbeat_ns = UniqueNamespace("heartbeat");
    cfg_.dir = dir_.path();
    ASSERT_TRUE(registry_->Add(cfg_.transfer_ns, server_.port()));
    ASSERT_TRUE(registry_->Add(cfg_.heartbeat_ns, server_.port()));
  }

  std::set<int64_t> IdleStamps() const { return server_.Stamps(kIdleMetric, kIdleTags); }

  // Waits until the server holds every one of keys; those it still lacks at the end.
  std::vector<SampleKey> NeverDelivered(const std::set<SampleKey>& keys, milliseconds wait) {
    std::vector<SampleKey> missing;
    PollUntil(
        [&] {
          const auto got = server_.Delivered();
          missing.clear();
          for (const auto& k : keys) {
            if (!got.contains(k)) missing.push_back(k);
          }
          return missing.empty();
        },
        wait, milliseconds(200));
    return missing;
  }
  bool DeliveredAtOrAfter(int64_t t) const {
    auto s = IdleStamps();
    return !s.empty() && *s.rbegin() >= t;
  }

  // Every CPU tick logged so far must reach the server within the wait. Returns the number of
  // ticks checked; a failure lists the ticks that never arrived.
  size_t ExpectEveryLoggedTickDelivered(const AgentProcess& agent, milliseconds wait) {
    const std::vector<double> ticks = LoggedCpuTicks(cfg_.dir);
    EXPECT_FALSE(ticks.empty()) << agent.Output();
    std::vector<double> missing;
    PollUntil(
        [&] {
          missing = UndeliveredTicks(ticks, IdleStamps());
          return missing.empty();
        },
        wait, milliseconds(200));
    std::string listed;
    for (double t : missing) listed += fmt::format(" {:.3f}", t);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << ticks.size()
                                 << " logged CPU ticks never delivered:" << listed << "\n"
                                 << agent.Output();
    return ticks.size();
  }

  // Ticks logged between two wall times: proof that the fault covered some collections.
  size_t TicksBetween(int64_t from, int64_t to) const {
    size_t n = 0;
    for (double t : LoggedCpuTicks(cfg_.dir)) n += t >= from && t < to;
    return n;
  }

  TempDir dir_;
  SupportServer server_;
  std::unique_ptr<Registry> registry_;
  AgentConfig cfg_;
};

TEST_F(TransferDrill, OutageThenRecoveryLosesNothing) {
  // Batches that fail three times in the outage go to one spool file, which is due for resending
  // only after the server is back: the drill then never waits out the spool's long retry pauses.
  cfg_.splittime = 15;
  AgentProcess agent(cfg_);
  ASSERT_TRUE(PollUntil([&] { return IdleStamps().size() >= 2; }, seconds(30), milliseconds(100)))
      << agent.Output();

  server_.grpc().Stop();
  const int64_t down = UnixNow();
  // The outage: ten seconds in which the agent must stay up.
  EXPECT_FALSE(PollUntil([&] { return !agent.Running(); }, seconds(10), milliseconds(200)))
      << agent.Output();
  ASSERT_TRUE(server_.grpc().Restart());
  const int64_t up = UnixNow();

  ASSERT_TRUE(PollUntil([&] { return DeliveredAtOrAfter(up + 2); }, seconds(60), milliseconds(200)))
      << agent.Output();
  EXPECT_GE(TicksBetween(down + 1, up), 5u) << "the outage covered too few collections";
  const size_t ticks = ExpectEveryLoggedTickDelivered(agent, seconds(60));
  RecordProperty("cpu_ticks", static_cast<int>(ticks));
  RecordProperty("samples_delivered", static_cast<int>(server_.Delivered().size()));
  EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
}

TEST_F(TransferDrill, KillNineDuringOutageThenRestartDeliversTheSpool) {
  // Short enough that the spool is due at the restart, long enough that one file takes the
  // first agent's batches: each further file costs a random pause of up to half a minute.
  cfg_.splittime = 5;
  server_.grpc().Stop();
  const fs::path spool = cfg_.SpoolDir();
  SpoolContent kept;
  {
    AgentProcess agent(cfg_);
    // A batch is spooled after its third failed try.
    ASSERT_TRUE(
        PollUntil([&] { return !ReadSpool(spool).lines.empty(); }, seconds(60), milliseconds(50)))
        << agent.Output();
    agent.Kill9();
    kept = ReadSpool(spool);
  }
  EXPECT_TRUE(kept.whole) << "a spool file ends in a partial line";
  std::set<SampleKey> spooled;
  for (const SpoolLine& l : kept.lines) {
    EXPECT_TRUE(l.ok) << "a spool line that does not parse";
    if (l.ok) spooled.insert(l.key);
  }
  ASSERT_FALSE(spooled.empty());

  ASSERT_TRUE(server_.grpc().Restart());
  AgentProcess again(cfg_);
  const std::vector<SampleKey> missing = NeverDelivered(spooled, seconds(60));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << spooled.size()
                               << " spooled samples never delivered, e.g. "
                               << (missing.empty() ? "" : missing.front().metric) << "\n"
                               << again.Output();
  // Delivered files are deleted: nothing, whole or partial, is left behind.
  EXPECT_TRUE(
      PollUntil([&] { return ReadSpool(spool).lines.empty(); }, seconds(10), milliseconds(100)))
      << again.Output();
  RecordProperty("spooled_lines", static_cast<int>(kept.lines.size()));
  EXPECT_EQ(again.Terminate(), 0) << again.Output();
}

// A tmpfs mounted for the drill and detached again whatever happens.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("drill-tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(TransferDrill, FullSpoolDiskKeepsWholeLinesAndTheAgentLives) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path disk = dir_.path() / "disk";
  SmallDisk small(disk, "64k");
  ASSERT_TRUE(small.mounted()) << "mount -t tmpfs: " << std::strerror(errno);
  // Two free pages: the first buffers of a batch fit, a later one fails part-way through a line.
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    filler << std::string(56 * 1024, 'x');
  }
  cfg_.spool = disk / "spool";
  server_.grpc().Stop();
  AgentProcess agent(cfg_);

  ASSERT_TRUE(PollUntil(
      [&] {
        return AgentLog(cfg_.LogDir()).find("[cache][storeThroughBuff] Write data:") !=
               std::string::npos;
      },
      seconds(90), milliseconds(200)))
      << "no store met the full disk\n"
      << agent.Output();
  EXPECT_TRUE(agent.Running()) << agent.Output();
  // The rest of that batch may still be failing its writes; each failed write is cut back.
  SpoolContent kept;
  EXPECT_TRUE(PollUntil(
      [&] {
        kept = ReadSpool(cfg_.spool);
        return kept.whole;
      },
      seconds(5), milliseconds(20)))
      << "a spool file ends in a partial line";
  for (const SpoolLine& l : kept.lines) EXPECT_TRUE(l.ok) << "a spool line that does not parse";
  RecordProperty("spooled_lines", static_cast<int>(kept.lines.size()));

  ASSERT_TRUE(server_.grpc().Restart());
  const int64_t up = UnixNow();
  EXPECT_TRUE(PollUntil([&] { return DeliveredAtOrAfter(up + 1); }, seconds(60), milliseconds(200)))
      << "delivery did not resume\n"
      << agent.Output();
  EXPECT_TRUE(agent.Running());
  EXPECT_TRUE(PollUntil([&] { return ReadSpool(cfg_.spool).whole; }, seconds(5), milliseconds(20)));
  EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
}

// Spool files of one prefilled kind: few long lines, so that a file is one chunk of the refill
// and costs a single send after the outage.
std::string PrefillFile(int file, int64_t stamp, int lines, size_t pad) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += fmt::format(
        R"({{"Metric":"drill.prefill","Endpoint":"127.0.0.2","Tags":"file={},i={},pad={}",)"
        R"("Value":1,"Timestamp":{},"MetricType":"gauge","Frequency":1}})"
        "\n",
        file, i, std::string(pad, 'x'), stamp);
  }
  return out;
}

int64_t SpoolBytes(const fs::path& dir) {
  int64_t sum = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code size_ec;
    const auto size = e.file_size(size_ec);
    if (!size_ec && e.is_regular_file(size_ec)) sum += static_cast<int64_t>(size);
  }
  return sum;
}

TEST_F(TransferDrill, SpoolCappedDuringAnOutageDeletesTheOldestAndResendsTheNewest) {
  constexpr int64_t kCap = 1 << 20;
  cfg_.maxsize = 1;
  // The outage's batches all go to one file, due for resending only after the server is back.
  cfg_.splittime = 30;
  const fs::path spool = cfg_.SpoolDir();
  fs::create_directories(spool);
  // Three files left by an earlier outage, 1500 KiB together: the oldest two must go, first the
  // oldest, once the agent's own batches fill what the cap leaves.
  const int64_t now = UnixNow();
  const int64_t stamps[] = {now - 300, now - 200, now - 100};
  for (int k = 0; k < 3; ++k) {
    std::ofstream(spool / std::to_string(stamps[k])) << PrefillFile(k, stamps[k], 5, 100 * 1024);
  }
  auto removed = [&](int k) {
    return AgentLog(cfg_.LogDir())
               .find("remove file for space: " + (spool / std::to_string(stamps[k])).string()) !=
           std::string::npos;
  };
  server_.grpc().Stop();
  AgentProcess agent(cfg_);

  ASSERT_TRUE(PollUntil([&] { return removed(0); }, seconds(60), milliseconds(50)))
      << agent.Output();
  int64_t most = 0;
  ASSERT_TRUE(PollUntil(
      [&] {
        most = std::max(most, SpoolBytes(spool));
        return removed(1);
      },
      seconds(90), milliseconds(20)))
      << agent.Output();
  const int64_t up = UnixNow();
  ASSERT_TRUE(server_.grpc().Restart());
  // A store makes room before it writes, so the spool passes the cap by at most one batch (200
  // samples here).
  EXPECT_LT(most, kCap + 64 * 1024);
  RecordProperty("most_spool_bytes", static_cast<int>(most));
  const std::string log = AgentLog(cfg_.LogDir());
  EXPECT_LT(log.find(std::to_string(stamps[0]) + ", size"),
            log.find(std::to_string(stamps[1]) + ", size"));
  // Only files of the earlier outage went: each removal line names one of them.
  size_t lines = 0, of_prefill = 0;
  for (size_t at = log.find("remove file for space: "); at != std::string::npos;
       at = log.find("remove file for space: ", at + 1)) {
    ++lines;
    const std::string name = log.substr(at, log.find(',', at) - at);
    for (int64_t s : stamps) of_prefill += name.ends_with("/" + std::to_string(s));
  }
  EXPECT_EQ(of_prefill, lines) << log;

  // The newest data is what is resent: every CPU tick of the agent and the newest old file; the
  // deleted files never arrive.
  EXPECT_TRUE(PollUntil([&] { return DeliveredAtOrAfter(up + 1); }, seconds(60), milliseconds(200)))
      << agent.Output();
  ExpectEveryLoggedTickDelivered(agent, seconds(120));
  std::set<int> files;
  for (const auto& k : server_.Delivered()) {
    if (k.metric == "drill.prefill") files.insert(k.tags[5] - '0');
  }
  EXPECT_FALSE(files.contains(0));
  EXPECT_FALSE(files.contains(1));
  EXPECT_TRUE(PollUntil(
      [&] {
        for (const auto& k : server_.Delivered()) {
          if (k.metric == "drill.prefill" && k.tags.starts_with("file=2,")) return true;
        }
        return false;
      },
      seconds(60), milliseconds(200)))
      << agent.Output();
  EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
}

TEST_F(TransferDrill, UnansweredCallsKeepTheirDeadlinesAndMemoryBounded) {
  cfg_.splittime = 25;  // the stall's spool file is due after the server answers again
  AgentProcess agent(cfg_);
  ASSERT_TRUE(PollUntil([&] { return IdleStamps().size() >= 2; }, seconds(30), milliseconds(100)))
      << agent.Output();
  const int64_t rss_before = RssKiB(agent.pid());
  ASSERT_GT(rss_before, 0);

  const size_t calls_before = server_.transfer().update.CallCount();
  server_.transfer().update.Stall(support::kStallForever);
  int64_t rss_max = rss_before;
  EXPECT_FALSE(PollUntil(
      [&] {
        rss_max = std::max(rss_max, RssKiB(agent.pid()));
        return !agent.Running();
      },
      seconds(15), milliseconds(250)))
      << agent.Output();
  server_.transfer().update.Stall(milliseconds(0));
  const int64_t answered = UnixNow();

  // Every call of the stall carried the configured deadline, and the agent kept trying: each
  // try ended at its deadline instead of holding the batch forever.
  const auto calls = server_.transfer().update.RecordedCalls();
  ASSERT_GT(calls.size(), calls_before);
  size_t stalled = 0;
  for (size_t i = calls_before; i < calls.size(); ++i) {
    if (calls[i].received > std::chrono::system_clock::from_time_t(answered)) break;
    ++stalled;
    ASSERT_TRUE(calls[i].deadline_left.has_value()) << "a call without a deadline";
    EXPECT_LE(*calls[i].deadline_left, milliseconds(cfg_.transfer_timeout * 1000 + 100));
  }
  EXPECT_GE(stalled, 2u) << "the agent stopped trying while its calls went unanswered";
  EXPECT_LT(rss_max - rss_before, 32 * 1024)
      << "RSS grew from " << rss_before << " to " << rss_max << " KiB";
  RecordProperty("rss_before_kib", static_cast<int>(rss_before));
  RecordProperty("rss_max_kib", static_cast<int>(rss_max));

  ASSERT_TRUE(
      PollUntil([&] { return DeliveredAtOrAfter(answered + 1); }, seconds(60), milliseconds(200)))
      << "delivery did not resume\n"
      << agent.Output();
  ExpectEveryLoggedTickDelivered(agent, seconds(60));
  EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
}

// Stamps of the CPU series among spooled lines.
std::set<int64_t> SpooledIdleStamps(const SpoolContent& spool) {
  std::set<int64_t> out;
  for (const SpoolLine& l : spool.lines) {
    if (l.ok && l.key.metric == kIdleMetric && l.key.tags == kIdleTags) out.insert(l.key.timestamp);
  }
  return out;
}

// The count of the stop's log line "kept N samples in the spool at stop (M of a send in
// flight)": N and M, nothing when the line is missing.
std::optional<std::pair<int64_t, int64_t>> KeptAtStop(const std::string& log) {
  const std::string needle = "[cache][SpoolAtStop] kept ";
  const size_t at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  long long kept = 0;
  long long in_flight = 0;
  if (std::sscanf(log.c_str() + at + needle.size(),
                  "%lld samples in the spool at stop (%lld of a send in flight)", &kept,
                  &in_flight) != 2) {
    return std::nullopt;
  }
  return std::pair<int64_t, int64_t>(kept, in_flight);
}

TEST_F(TransferDrill, StopSpoolsTheQueueAndTheBatchAndTheNextRunSendsThem) {
  // No batch leaves on its own in this run: every sample waits in the queue or the batch.
  cfg_.package_frequency = 600;
  cfg_.package_size = 1000000;
  cfg_.splittime = 2;
  const fs::path spool = cfg_.SpoolDir();
  std::vector<double> ticks;
  SpoolContent kept;
  {
    AgentProcess agent(cfg_);
    ASSERT_TRUE(PollUntil([&] { return agent.Ready() && LoggedCpuTicks(cfg_.dir).size() >= 3; },
                          seconds(30), milliseconds(100)))
        << agent.Output();
    ticks = LoggedCpuTicks(cfg_.dir);
    EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
    kept = ReadSpool(spool);
    EXPECT_TRUE(server_.Delivered().empty());
    const auto line = KeptAtStop(AgentLog(cfg_.LogDir()));
    ASSERT_TRUE(line) << agent.Output();
    EXPECT_EQ(line->first, static_cast<int64_t>(kept.lines.size()));
  }
  EXPECT_TRUE(kept.whole);
  std::set<SampleKey> spooled;
  for (const SpoolLine& l : kept.lines) {
    EXPECT_TRUE(l.ok) << "a spool line that does not parse";
    if (l.ok) spooled.insert(l.key);
  }
  EXPECT_TRUE(UndeliveredTicks(ticks, SpooledIdleStamps(kept)).empty())
      << "a CPU tick logged before the stop is not in the spool";

  AgentProcess again(cfg_);
  const std::vector<SampleKey> missing = NeverDelivered(spooled, seconds(90));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << spooled.size()
                               << " samples spooled at the stop never delivered\n"
                               << again.Output();
  EXPECT_TRUE(PollUntil([&] { return again.Ready(); }, seconds(30), milliseconds(100)));
  EXPECT_EQ(again.Terminate(), 0) << again.Output();
}

TEST_F(TransferDrill, StopWhileACallHangsIsBoundedAndSpoolsTheCallsBatch) {
  // A deadline far past the stop's bound: the call in flight is abandoned, not waited for.
  cfg_.transfer_timeout = 60;
  cfg_.package_size = 50;
  server_.transfer().update.Stall(support::kStallForever);
  AgentProcess agent(cfg_);
  ASSERT_TRUE(PollUntil(
      [&] {
        return agent.Ready() && server_.transfer().update.CallCount() >= 1 &&
               LoggedCpuTicks(cfg_.dir).size() >= 3;
      },
      seconds(30), milliseconds(100)))
      << agent.Output();
  const std::vector<double> ticks = LoggedCpuTicks(cfg_.dir);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, seconds(10)) << "systemd stops waiting at 15 s";
  RecordProperty("stop_ms",
                 static_cast<int>(std::chrono::duration_cast<milliseconds>(took).count()));

  const SpoolContent kept = ReadSpool(cfg_.SpoolDir());
  EXPECT_TRUE(kept.whole);
  EXPECT_TRUE(UndeliveredTicks(ticks, SpooledIdleStamps(kept)).empty())
      << "a CPU tick logged before the stop is not in the spool\n"
      << agent.Output();
  const auto line = KeptAtStop(AgentLog(cfg_.LogDir()));
  ASSERT_TRUE(line) << agent.Output();
  EXPECT_EQ(line->first, static_cast<int64_t>(kept.lines.size()));
  EXPECT_GT(line->second, 0) << "no send was in flight";
}

// Entries named like ready spool files that no reader can finish: 8 GiB of zeros without a line
// feed (sparse) and a FIFO. The agent starts, passes them over, and resends the good file.
TEST_F(TransferDrill, ZeroFileAndFifoInTheSpoolDoNotStopTheResend) {
  cfg_.splittime = 5;
  const fs::path spool = cfg_.SpoolDir();
  fs::create_directories(spool);
  const int64_t now = UnixNow();
  {
    std::ofstream good(spool / std::to_string(now - 100));
    for (int i = 0; i < 5; ++i) {
      good << fmt::format(
          R"({{"Metric":"drill.good","Endpoint":"127.0.0.2","Tags":"i={}","Value":1,)"
          R"("Timestamp":{},"MetricType":"gauge","Frequency":1}})"
          "\n",
          i, now - 100);
    }
  }
  const fs::path fifo = spool / std::to_string(now - 60);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const fs::path zeros = spool / std::to_string(now - 50);
  { std::ofstream(zeros, std::ios::binary).put('\0'); }
  fs::resize_file(zeros, uint64_t{8} << 30);

  AgentProcess agent(cfg_);
  EXPECT_TRUE(PollUntil([&] { return server_.Stamps("drill.good", "i=4").contains(now - 100); },
                        seconds(90), milliseconds(200)))
      << "the good file was never resent\n"
      << agent.Output();
  EXPECT_TRUE(agent.Running()) << agent.Output();
  EXPECT_TRUE(agent.Ready());
  EXPECT_FALSE(fs::exists(zeros)) << "a file of bad lines is deleted with them";
  EXPECT_TRUE(fs::exists(fifo));
  const std::string log = AgentLog(cfg_.LogDir());
  size_t skipped = 0;
  for (size_t at = log.find("skip fifo in data dir"); at != std::string::npos;
       at = log.find("skip fifo in data dir", at + 1)) {
    ++skipped;
  }
  EXPECT_EQ(skipped, 1u) << "logged once, not on every pass";
  EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
}

// The probes and the exposition of the real agent: /readyz follows delivery (503 with the
// reason once no batch got through for three flush periods, 200 again after the recovery),
// /healthz answers throughout, and /api/metrics, counters included, passes the real promtool.
TEST_F(TransferDrill, ReadinessFollowsDeliveryAndTheExpositionPassesPromtool) {
  cfg_.http_port = support::FreeLoopbackPort();
  AgentProcess agent(cfg_);
  const std::string base = "http://127.0.0.1:" + std::to_string(cfg_.http_port);
  auto get = [&](const std::string& path) {
    return core::HttpGet(base + path, {.timeout = seconds(5)});
  };
  auto status = [&](const std::string& path) {
    auto r = get(path);
    return r ? r->status : 0L;
  };
  ASSERT_TRUE(PollUntil([&] { return agent.Ready() && status("/readyz") == 200; }, seconds(60),
                        milliseconds(200)))
      << agent.Output();
  ASSERT_TRUE(PollUntil([&] { return server_.answered_calls() > 0; }, seconds(30)));

  auto metrics = get("/api/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_NE(metrics->body.find("\ntelvar3_agent_samples_sent_total "), std::string::npos);
  EXPECT_NE(metrics->body.find("telvar3_agent_group_duration_seconds{group=\"cpu\"}"),
            std::string::npos)
      << metrics->body.substr(0, 4000);
  const fs::path file = dir_.path() / "metrics.prom";
  std::ofstream(file) << metrics->body;
  FILE* pipe = ::popen(("promtool check metrics < " + file.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string lint;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) lint.append(buf, n);
  const int rc = ::pclose(pipe);
  // The drill's agent has no disks, so the one name the dashboards fix against the rules
  // (sys_host_disk_io_Write_bytes) is not in it: the check is clean.
  EXPECT_EQ(rc, 0) << lint;
  EXPECT_EQ(lint, "");

  server_.transfer().update.FailWith(support::Unavailable("drill outage"));
  const auto outage = std::chrono::steady_clock::now();
  std::string why;
  ASSERT_TRUE(PollUntil(
      [&] {
        auto r = get("/readyz");
        if (!r || r->status != 503) return false;
        why = r->body;
        return true;
      },
      seconds(30), milliseconds(200)))
      << agent.Output();
  // Three flush periods of one second each, at the least.
  EXPECT_GE(std::chrono::steady_clock::now() - outage, seconds(3));
  EXPECT_NE(why.find("not ready: no batch delivered to the transfer service for "),
            std::string::npos)
      << why;
  EXPECT_EQ(status("/healthz"), 200);

  server_.transfer().update.FailWith(grpc::Status::OK);
  EXPECT_TRUE(PollUntil([&] { return status("/readyz") == 200; }, seconds(30), milliseconds(200)))
      << agent.Output();
  EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
}

}  // namespace
}  // namespace drills
