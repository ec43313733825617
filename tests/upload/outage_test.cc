// A transfer outage end to end: samples go through the queue and the batcher,
// batches that the refusing server does not take go to the spool, and after
// the server comes back the refill delivers them. Nothing that was put into
// the queue may be missing at the end, and the spool must end empty.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/pipeline.h"
#include "support/poll.h"
#include "upload/batcher.h"
#include "upload/spool.h"

namespace upload {
namespace {

using namespace support;
using std::chrono::milliseconds;

// Waits up to 30 s for pred; true when it held.
template <typename Pred>
bool Eventually(Pred pred) {
  return PollUntil(pred, milliseconds(30000), milliseconds(2));
}

TEST(Outage, EverySamplePutIntoTheQueueArrivesAndTheSpoolEndsEmpty) {
  TempRoot root;
  core::ConfigStore config;
  TransferStats stats;
  Loopback net(config, stats);
  auto cfg = PipelineConfig(root.path(), net.server.address());
  cfg->package.size = 50;
  cfg->package.queuelen = 10000;
  config.Set(cfg);
  const std::string dir = cfg->resend.datadir;

  // Tags of the samples in calls the server accepted.
  std::mutex mu;
  std::set<std::string> delivered;
  net.server.transfer().update.Handle(
      [&](const telvar3::TransferRequest& req, telvar3::TransferResponse*) {
        std::lock_guard lock(mu);
        for (const auto& mv : req.metricvalues()) delivered.insert(mv.tags());
        return grpc::Status::OK;
      });
  auto delivered_count = [&] {
    std::lock_guard lock(mu);
    return delivered.size();
  };

  // Time is the test's; every pause is cut to a millisecond.
  std::atomic<int64_t> now{kT0};
  ScriptedClock clock(now);
  clock.SetRealCap(milliseconds(1));

  Spool spool(config, clock, stats, net.client, SpoolOptions{.refill_period = milliseconds(2)});
  ReceiveData rd(
      config, clock, stats, net.client, cfg->package.queuelen,
      BatcherOptions{.store = [&spool](SampleSpan batch,
                                       const std::string& d) { spool.StartToStore(batch, d); },
                     .print = [](std::string_view) {}});
  rd.StartStoreMetricValue(cfg->package.queuelen, milliseconds(5));
  spool.StartFillPointTimer(dir);

  // The outage: four rounds of 500 samples, a spool file per round.
  net.server.transfer().update.FailWith(support::Unavailable());
  size_t put = 0;
  for (int round = 0; round < 4; ++round) {
    for (auto& s : MakeSamples(500, "outage", put)) ASSERT_TRUE(rd.Put(std::move(s)));
    put += 500;
    ASSERT_TRUE(Eventually([&] { return rd.Queue().Size() == 0 && rd.BatchLen() == 0; }));
    now += 61;
  }
  EXPECT_EQ(delivered_count(), 0u);
  EXPECT_GE(DirNames(dir).size(), 4u);
  EXPECT_GT(rd.Backoff().sleep_time, 0) << "a back-off window opened";

  // The server is back; later samples go straight through once the window
  // has run out.
  net.server.transfer().update.FailWith(grpc::Status::OK);
  now += 400;
  for (auto& s : MakeSamples(500, "after", put)) ASSERT_TRUE(rd.Put(std::move(s)));
  put += 500;

  ASSERT_TRUE(Eventually([&] { return delivered_count() == put; }))
      << delivered_count() << " of " << put;
  EXPECT_TRUE(Eventually([&] { return DirNames(dir).empty(); }));
  rd.Stop();
  spool.Stop();
  std::lock_guard lock(mu);
  for (size_t i = 0; i < put; ++i) {
    ASSERT_TRUE(delivered.count("i=" + std::to_string(i))) << i;
  }
}

}  // namespace
}  // namespace upload
