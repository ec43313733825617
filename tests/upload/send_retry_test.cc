#include "upload/send_retry.h"

#include <gtest/gtest.h>

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_sender.h"
#include "support/pipeline.h"

namespace upload {
namespace {

using support::FakeClock;
using support::FakeSender;

struct Retried {
  bool delivered = false;
  std::vector<int> attempts_sent;    // the attempt numbers the sender saw
  std::vector<int> attempts_failed;  // the attempts the failure hook was told
  std::vector<int64_t> draws;        // the bounds of the pause draws
  double paused_s = 0;
  TransferStats stats;
};

// Sends three samples over route with a sender that fails its first `failures` calls; every
// pause draw answers its largest value.
void SendThree(Route route, int failures, std::stop_token stop, Retried& out) {
  FakeClock clock(/*auto_advance=*/true);
  clock.SetRand([&out](int64_t n) {
    out.draws.push_back(n);
    return n - 1;
  });
  FakeSender sender;
  int calls = 0;
  auto answer = [&](int attempt) -> FakeSender::Status {
    out.attempts_sent.push_back(attempt);
    if (calls++ < failures) return std::unexpected("down");
    return {};
  };
  sender.update_answer = [&](SampleSpan, int attempt) { return answer(attempt); };
  sender.update_gray_answer = [&](SampleSpan) { return answer(-1); };
  const auto batch = support::MakeSamples(3);
  out.delivered = SendWithRetries(sender, route, batch, clock, out.stats, stop,
                                  [&](int attempt) { out.attempts_failed.push_back(attempt); });
  out.paused_s = clock.Elapsed();
  // The route decides the call: Update for the regular one, UpdateGray for the gray one.
  EXPECT_EQ(sender.Updates().size(), route == Route::kRegular ? out.attempts_sent.size() : 0u);
  EXPECT_EQ(sender.GrayUpdates().size(), route == Route::kGray ? out.attempts_sent.size() : 0u);
}

TEST(SendWithRetries, TriesThreeTimesWithCountedRetriesAndDrawnPauses) {
  struct Case {
    const char* name;
    Route route;
    int failures;
    bool delivered;
    std::vector<int> sent;  // attempt numbers seen by Update; -1 for each UpdateGray call
    std::vector<int> failed;
    std::vector<int64_t> draws;
    int64_t retries;
  };
  const Case cases[] = {
      {"first send delivers", Route::kRegular, 0, true, {0}, {}, {}, 0},
      {"second send delivers", Route::kRegular, 1, true, {0, 1}, {0}, {5}, 1},
      {"third send delivers", Route::kRegular, 2, true, {0, 1, 2}, {0, 1}, {5, 30}, 2},
      {"three failures", Route::kRegular, 3, false, {0, 1, 2}, {0, 1, 2}, {5, 30}, 2},
      {"gray first send delivers", Route::kGray, 0, true, {-1}, {}, {}, 0},
      {"gray three failures", Route::kGray, 3, false, {-1, -1, -1}, {0, 1, 2}, {5, 30}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Retried r;
    SendThree(c.route, c.failures, {}, r);
    EXPECT_EQ(r.delivered, c.delivered);
    EXPECT_EQ(r.attempts_sent, c.sent);
    EXPECT_EQ(r.attempts_failed, c.failed);
    EXPECT_EQ(r.draws, c.draws);
    // Each pause lasts the drawn number of seconds (the largest, here).
    int64_t want_s = 0;
    for (int64_t d : c.draws) want_s += d - 1;
    EXPECT_DOUBLE_EQ(r.paused_s, static_cast<double>(want_s));
    const bool gray = c.route == Route::kGray;
    EXPECT_EQ(r.stats.transfer_retry_num.load(), gray ? 0 : c.retries);
    EXPECT_EQ(r.stats.transfer_gray_retry_num.load(), gray ? c.retries : 0);
  }
}

TEST(SendWithRetries, StopEndsThePauseWithoutAnotherSend) {
  std::stop_source stop;
  stop.request_stop();
  Retried r;
  SendThree(Route::kRegular, 3, stop.get_token(), r);
  EXPECT_FALSE(r.delivered);
  // The send under way is made; the retry is counted, and its pause ends at once.
  EXPECT_EQ(r.attempts_sent, std::vector<int>{0});
  EXPECT_EQ(r.stats.transfer_retry_num.load(), 1);
  EXPECT_DOUBLE_EQ(r.paused_s, 0);
}

}  // namespace
}  // namespace upload
