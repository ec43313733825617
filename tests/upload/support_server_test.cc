// The shared fake servers, driven through raw stubs: what later tests of the
// transfer client, the pool and the heartbeat calls rely on.
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/grpc_servers.h"

namespace upload {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Sample i differs from its neighbours in its tag and value alone, so a test can tell which one it
// is looking at: Batch(3) ends with "cpu=cpu2" and value 2. The session is a parameter because the
// default answer echoes it, which lets a test match a response to its request.
telvar3::TransferRequest Batch(int n, const std::string& session = "s-1") {
  telvar3::TransferRequest req;
  req.set_sessionid(session);
  req.set_ip("10.0.0.1");
  req.set_token("0123456789");
  for (int i = 0; i < n; ++i) {
    auto* mv = req.add_metricvalues();
    mv->set_metric("cpu.idle");
    mv->set_endpoint("10.0.0.1");
    mv->set_tags("cpu=cpu" + std::to_string(i));
    mv->set_value(i);
    mv->set_timestamp(1700000000);
  }
  return req;
}

// One channel carries both stubs. It is declared first because members are initialized in
// declaration order and the stubs are built from it.
struct Client {
  explicit Client(const support::FakeGrpcServer& server)
      : channel(support::LoopbackChannel(server.address())),
        transfer(telvar3::Transfer::NewStub(channel)),
        heartbeat(telvar3::HeartBeater::NewStub(channel)) {}

  // A ClientContext serves one call, so a new one is made here each time. The deadline is a point
  // in time, worked out just before the call; the default of five seconds keeps a hung server from
  // hanging the test.
  grpc::Status Update(const telvar3::TransferRequest& req, telvar3::TransferResponse* resp,
                      milliseconds deadline = seconds(5)) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    return transfer->Update(&ctx, req, resp);
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<telvar3::Transfer::Stub> transfer;
  std::unique_ptr<telvar3::HeartBeater::Stub> heartbeat;
};

TEST(FakeGrpcServer, ListensOnLoopbackAndAnswersByDefault) {
  support::FakeGrpcServer server;
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(server.port()));
  Client client(server);

  telvar3::TransferResponse resp;
  ASSERT_TRUE(client.Update(Batch(3, "abc"), &resp).ok());
  EXPECT_EQ(resp.total(), 3);
  EXPECT_EQ(resp.invalid(), 0);
  EXPECT_EQ(resp.sessionid(), "abc");

  telvar3::TransferStringRequest sreq;
  sreq.add_metricvalues()->set_value("up");
  telvar3::TransferStringResponse sresp;
  // StringUpdate is called on the stub directly, without a deadline, and needs a context of its
  // own like any other call.
  grpc::ClientContext sctx;
  ASSERT_TRUE(client.transfer->StringUpdate(&sctx, sreq, &sresp).ok());
  EXPECT_EQ(sresp.total(), 1);

  telvar3::HeartbeatAliveRequest alive;
  alive.set_ip("10.0.0.1");
  alive.set_count(7);
  alive.set_timestamp(1700000001);
  telvar3::HeartbeatAliveResponse alive_resp;
  grpc::ClientContext actx;
  ASSERT_TRUE(client.heartbeat->HeartbeatAlive(&actx, alive, &alive_resp).ok());
  EXPECT_EQ(alive_resp.ip(), "10.0.0.1");
  EXPECT_EQ(alive_resp.count(), 7);
  EXPECT_EQ(alive_resp.timestamp(), 1700000001);

  // The record: requests as sent, with the peer and the deadline left.
  auto calls = server.transfer().update.RecordedCalls();
  // Asserted, not expected, because the lines below index the first record.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.token(), "0123456789");
  EXPECT_NE(calls[0].peer.find("127.0.0.1"), std::string::npos);
  ASSERT_TRUE(calls[0].deadline_left.has_value());
  EXPECT_GT(*calls[0].deadline_left, milliseconds(0));
  // The wire carries the time left rounded up to a unit of 10 ms (for 1 to 10 s), and each side
  // converts between its wall and monotonic clocks (well under a millisecond each).
  EXPECT_LE(*calls[0].deadline_left, seconds(5) + milliseconds(10) + milliseconds(2));
  // The text sample sent above is not among these three: StringUpdate has its own list, read
  // through StringSamples.
  ASSERT_EQ(server.transfer().Samples().size(), 3u);
  EXPECT_EQ(server.transfer().Samples()[2].tags(), "cpu=cpu2");
  EXPECT_EQ(server.transfer().StringSamples()[0].value(), "up");
  EXPECT_EQ(server.heartbeat().heartbeat_alive.LastRequest()->count(), 7);
}

TEST(FakeGrpcServer, ScriptedAnswersCallbacksAndFailures) {
  support::FakeGrpcServer server;
  Client client(server);
  // All steps below script this same object, so what one step sets stays in force until a later
  // one replaces or resets it.
  auto& update = server.transfer().update;
  telvar3::TransferResponse resp;

  telvar3::TransferResponse chosen;
  chosen.set_total(10);
  chosen.set_invalid(3);
  chosen.set_latency(42);
  // The chosen response replaces the default answer as a whole. The request carries session "s-1",
  // yet the reply's session is empty because nothing fills it in.
  update.Answer(chosen);
  ASSERT_TRUE(client.Update(Batch(10), &resp).ok());
  EXPECT_EQ(resp.invalid(), 3);
  EXPECT_EQ(resp.latency(), 42);
  EXPECT_EQ(resp.sessionid(), "");  // exactly the chosen response

  // A callback sees the default answer and changes what it wants.
  update.Handle([](const telvar3::TransferRequest& req, telvar3::TransferResponse* r) {
    r->set_invalid(req.metricvalues_size());
    return grpc::Status::OK;
  });
  ASSERT_TRUE(client.Update(Batch(4, "cb"), &resp).ok());
  EXPECT_EQ(resp.total(), 4);
  EXPECT_EQ(resp.invalid(), 4);
  EXPECT_EQ(resp.sessionid(), "cb");

  // These failures are used up by count: two calls fail with the given status and the third
  // succeeds without a reset.
  update.FailNext(2, support::Unavailable("down for a bit"));
  for (int i = 0; i < 2; ++i) {
    grpc::Status st = client.Update(Batch(1), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "down for a bit");
  }
  EXPECT_TRUE(client.Update(Batch(1), &resp).ok());

  // Unlike FailNext, this failure has no count, so two calls in a row see it and it would go on
  // until the Reset below.
  update.FailWith(support::Internal());
  EXPECT_EQ(client.Update(Batch(1), &resp).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(client.Update(Batch(1), &resp).error_code(), grpc::StatusCode::INTERNAL);

  // Reset drops the callback as well as the failure: with the callback still in place, invalid
  // would be 2 here. It leaves the record alone, so the total below is 1 chosen, 1 callback, 2
  // failed, 1 good, 2 internal and 1 after the reset, which makes 8.
  update.Reset();
  ASSERT_TRUE(client.Update(Batch(2, "back"), &resp).ok());
  EXPECT_EQ(resp.total(), 2);
  EXPECT_EQ(resp.invalid(), 0);

  // Failed calls are recorded too.
  EXPECT_EQ(update.CallCount(), 8u);
  update.ClearRecord();
  EXPECT_EQ(update.CallCount(), 0u);
}

TEST(FakeGrpcServer, HeartbeatAnswersCarryListsAndPorts) {
  support::FakeGrpcServer server;
  Client client(server);

  telvar3::MonitorItemsResponse items;
  auto* item = items.add_monitoritems();
  item->set_scriptname("check_a.sh");
  item->set_scriptmd5("0cc175b9c0f1b6a831c399e269772661");
  item->set_frequency(30);
  items.add_monitorprocesses()->set_processname("sshd");
  items.add_monitorports(22);
  items.add_monitorports(8080);
  server.heartbeat().monitor_items.Answer(items);

  telvar3::MonitorItemsRequest req;
  req.set_ip("10.0.0.1");
  telvar3::MonitorItemsResponse resp;
  grpc::ClientContext ctx;
  ASSERT_TRUE(client.heartbeat->MonitorItems(&ctx, req, &resp).ok());
  ASSERT_EQ(resp.monitoritems_size(), 1);
  EXPECT_EQ(resp.monitoritems(0).scriptname(), "check_a.sh");
  EXPECT_EQ(resp.monitorprocesses(0).processname(), "sshd");
  // Comparing whole vectors checks the number and the order of the ports as well as their values.
  EXPECT_EQ(std::vector<uint32_t>(resp.monitorports().begin(), resp.monitorports().end()),
            (std::vector<uint32_t>{22, 8080}));

  server.heartbeat().kernel_log_conf.FailWith(support::Unavailable());
  telvar3::KernelLogConfResponse klog;
  grpc::ClientContext kctx;
  EXPECT_FALSE(client.heartbeat->KernelLogConf(&kctx, {}, &klog).ok());
  // The record belongs to one method: it holds 1 although a MonitorItems call came before on the
  // same service.
  EXPECT_EQ(server.heartbeat().kernel_log_conf.CallCount(), 1u);
}

TEST(FakeGrpcServer, StallOutlastsTheDeadlineAndEndsWithTheClient) {
  support::FakeGrpcServer server;
  Client client(server);
  server.transfer().update.Stall(support::kStallForever);

  telvar3::TransferResponse resp;
  // The client gives up after 100 ms while the handler is still held. The call is counted all the
  // same, so recording does not wait for an answer.
  grpc::Status st = client.Update(Batch(1), &resp, milliseconds(100));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(server.transfer().update.CallCount(), 1u);

  // Released stalls go on to their answer.
  auto pending = std::async(std::launch::async, [&] {
    telvar3::TransferResponse r;
    return client.Update(Batch(2), &r, seconds(30));
  });
  // The count runs from the start of the test, so the call that timed out is the first and the
  // pending one the second. Waiting for it makes sure there is a stalled call to release.
  ASSERT_TRUE(server.transfer().update.WaitForCalls(2));
  server.transfer().update.ReleaseStalls();
  EXPECT_TRUE(pending.get().ok());
}

TEST(FakeGrpcServer, StopEndsStalledCallsAndRestartKeepsThePort) {
  support::FakeGrpcServer server;
  Client client(server);
  const int port = server.port();
  server.transfer().update.Stall(support::kStallForever);

  auto stalled = std::async(std::launch::async, [&] {
    telvar3::TransferResponse r;
    // Sixty seconds is far above the ten-second bound checked below, so an early return must come
    // from Stop and not from this deadline.
    return client.Update(Batch(1), &r, seconds(60));
  });
  ASSERT_TRUE(server.transfer().update.WaitForCalls(1));
  const auto before = steady_clock::now();
  server.Stop();
  // A stall that waited out its hour would hang here; a generous bound only
  // tells that failure apart from an interrupted stall.
  EXPECT_LT(steady_clock::now() - before, seconds(10));
  EXPECT_FALSE(stalled.get().ok());
  EXPECT_FALSE(server.running());

  telvar3::TransferResponse resp;
  // With nothing listening, a call that does not wait for readiness fails as soon as the
  // connection does, so the status is UNAVAILABLE and not DEADLINE_EXCEEDED.
  EXPECT_EQ(client.Update(Batch(1), &resp, seconds(2)).error_code(), grpc::StatusCode::UNAVAILABLE);

  // The port has to stay the same because the client's channel was made for the old address and is
  // used again below.
  ASSERT_TRUE(server.Restart());
  EXPECT_EQ(server.port(), port);
  // Zero replaces the endless stall set at the top, so that the next call gets its answer.
  server.transfer().update.Stall(milliseconds(0));
  // The channel reconnects on its own; wait_for_ready rides out its back-off.
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(20));
  ASSERT_TRUE(client.transfer->Update(&ctx, Batch(5), &resp).ok());
  EXPECT_EQ(resp.total(), 5);
  // The two are the stalled call and the last one; the call made while the server was stopped
  // never reached it.
  EXPECT_EQ(server.transfer().update.CallCount(), 2u);  // the record survived
}

TEST(FakeGrpcServer, RecordsConcurrentCallsAndWakesWaiters) {
  support::FakeGrpcServer server;
  // Together 4 * 25 = 100 calls and 4 * 25 * 10 = 1000 samples, the totals checked below.
  constexpr int kThreads = 4;
  constexpr int kBatches = 25;
  constexpr int kSize = 10;

  std::vector<std::jthread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&server, t] {
      Client client(server);
      for (int b = 0; b < kBatches; ++b) {
        telvar3::TransferResponse resp;
        EXPECT_TRUE(client.Update(Batch(kSize, std::to_string(t)), &resp).ok());
      }
    });
  }
  EXPECT_TRUE(server.transfer().WaitForSamples(kThreads * kBatches * kSize, seconds(30)));
  // Clearing the vector joins the threads. The wait above can end once the samples are recorded,
  // while senders are still reading their last responses.
  senders.clear();
  EXPECT_EQ(server.transfer().Samples().size(), size_t{kThreads * kBatches * kSize});
  EXPECT_EQ(server.transfer().update.CallCount(), size_t{kThreads * kBatches});

  // A wait that cannot be met returns false after its time-out.
  EXPECT_FALSE(server.transfer().WaitForSamples(kThreads * kBatches * kSize + 1, milliseconds(50)));
}

TEST(FakeGrpcServer, ServesOnlyTheChosenServices) {
  // Only the transfer service is switched off. The port still accepts connections, so gRPC answers
  // the unregistered method with UNIMPLEMENTED, where an unreachable server would give
  // UNAVAILABLE.
  support::FakeGrpcServer server({.transfer = false});
  Client client(server);
  telvar3::TransferResponse resp;
  EXPECT_EQ(client.Update(Batch(1), &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  telvar3::ReportVersionRequest req;
  req.set_sessionid("v");
  telvar3::ReportVersionResponse vresp;
  grpc::ClientContext ctx;
  ASSERT_TRUE(client.heartbeat->ReportVersion(&ctx, req, &vresp).ok());
  EXPECT_EQ(vresp.sessionid(), "v");
}

TEST(CountingTransferServer, CountsAndAnswersInBothModesAndRefusesBadBytes) {
  // Both modes must give the same answers and counts, so the whole body runs once for each, on a
  // new server whose counters start from zero.
  for (auto mode : {support::CountingMode::kParse, support::CountingMode::kScan}) {
    SCOPED_TRACE(mode == support::CountingMode::kParse ? "parse" : "scan");
    support::CountingTransferServer server({.mode = mode});
    ASSERT_NE(server.port(), 0);
    auto channel = support::LoopbackChannel(server.address());
    auto stub = telvar3::Transfer::NewStub(channel);
    // A waiter from before the calls is woken by them.
    auto waiter = std::async(std::launch::async,
                             [&] { return server.WaitForSamples(9 * 50 + 3, seconds(10)); });

    // Nine batches of 50 make 450 samples. The waiter wants 453, so it is not satisfied until the
    // three text samples below have been counted too.
    for (int i = 0; i < 9; ++i) {
      grpc::ClientContext ctx;
      telvar3::TransferResponse resp;
      ASSERT_TRUE(stub->Update(&ctx, Batch(50, "s-" + std::to_string(i)), &resp).ok());
      EXPECT_EQ(resp.total(), 50);
      EXPECT_EQ(resp.message(), "ok");
      EXPECT_EQ(resp.sessionid(), "s-" + std::to_string(i));
    }
    telvar3::TransferStringRequest sreq;
    sreq.set_sessionid("text");
    for (int i = 0; i < 3; ++i) sreq.add_metricvalues()->set_value("v");
    grpc::ClientContext sctx;
    telvar3::TransferStringResponse sresp;
    ASSERT_TRUE(stub->StringUpdate(&sctx, sreq, &sresp).ok());
    EXPECT_EQ(sresp.total(), 3);
    EXPECT_EQ(sresp.sessionid(), "text");
    EXPECT_TRUE(waiter.get());

    // Bytes that are no request: refused, counted as a call without samples.
    static const grpc::internal::RpcMethod kUpdate("/telvar3.Transfer/Update",
                                                   grpc::internal::RpcMethod::NORMAL_RPC);
    const std::string junk = "\x1a\x05\x22";  // a sample that claims more bytes than follow
    // The generated stub takes a message and would serialize it properly, so malformed bytes have
    // to be sent as a raw ByteBuffer through the lower-level call.
    grpc::Slice slice(junk);
    grpc::ByteBuffer bad(&slice, 1);
    grpc::ClientContext bctx;
    telvar3::TransferResponse bresp;
    const grpc::Status status =
        grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, telvar3::TransferResponse,
                                          grpc::ByteBuffer, grpc::protobuf::MessageLite>(
            channel.get(), kUpdate, &bctx, bad, &bresp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

    EXPECT_EQ(server.samples(), 9 * 50 + 3);
    // Nine Update calls, one StringUpdate and the refused one.
    EXPECT_EQ(server.calls(), 11);
    // A loose lower bound of 9000 bytes: the metric, endpoint and tags of one sample alone take at
    // least 24.
    EXPECT_GT(server.bytes(), 9 * 50 * 20);
    EXPECT_FALSE(server.WaitForSamples(9 * 50 + 4, milliseconds(20)));
    EXPECT_TRUE(server.LastRequest().empty()) << "nothing is kept unless asked";
  }
}

}  // namespace
}  // namespace upload
