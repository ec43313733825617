/*
 * Checks how the transfer client finds an address, sends batches and reports the outcome, with
 * fake gRPC servers on loopback in place of the real services. The fixture gives each test two
 * servers, a name map, a configuration store, counters and a connection pool, all wired into one
 * client. A test sets the names, configuration and server script first, then calls the client,
 * then reads the server's record, the counters and the pool. Update goes through the pool, while
 * gray, text and client uploads leave it empty. The tests at the end cover the running maximum,
 * the JSON records and the log lines.
 */
#include "upload/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/config_store.h"
#include "core/log.h"
#include "rpc/pool_stats.h"
#include "support/grpc_servers.h"
#include "upload/stats.h"

namespace upload {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The log test searches the whole log for this text, so it has to be one that no other logged
// value contains.
constexpr char kToken[] = "4817203956";

// The tag, value and timestamp all change with i, so swapped or repeated samples do not compare
// equal. The values 12.5, 13.5 and so on are exact in binary, which makes comparing them with ==
// sound after a trip over the wire.
std::vector<Sample> Batch(int n) {
  std::vector<Sample> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Sample{.metric = "sys.host.cpu.idle",
                         .endpoint = "10.1.2.3",
                         .tags = "cpu=" + std::to_string(i),
                         .value = 12.5 + i,
                         .timestamp = 1'700'000'000 + i,
                         .metric_type = "gauge",
                         .frequency = 10});
  }
  return out;
}

// The session id and the ip stay empty on purpose: ThirdPartUpload fills in what a client left
// out, and the tests check both cases.
telvar3::TransferRequest ClientRequest(int n, std::string token) {
  telvar3::TransferRequest req;
  auto batch = Batch(n);
  sample::AppendSamples(batch, &req);
  req.set_token(std::move(token));
  return req;
}

// No session id is set, which is why the result tables of uploads answered with this carry an
// empty SessionId even though the request had one.
telvar3::TransferResponse Response(int64_t total, int64_t invalid, int64_t latency = 0) {
  telvar3::TransferResponse r;
  r.set_total(total);
  r.set_invalid(invalid);
  r.set_latency(latency);
  r.set_message("checked");
  return r;
}

std::optional<discovery::Instance> InstanceOf(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return discovery::Instance{addr.substr(0, colon),
                             static_cast<uint32_t>(std::stoul(addr.substr(colon + 1)))};
}

// The fixed 4 is the version digit of a random UUID, and the group starting with 8, 9, a or b
// holds its variant bits. Upper-case digits do not match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A client over its own pool, a name service the test fills, and a
// configuration snapshot the test edits.
class TransferTest : public ::testing::Test {
 protected:
  // An empty transfer.addr makes the client ask the name map, so tests choose the server through
  // names_ unless they set an address themselves.
  void SetUp() override {
    saved_ = config_.Get();
    Configure([](core::GlobalConfig& c) {
      c.ip = "10.1.2.3";
      c.transfer.addr = "";
      c.transfer.timeout = 5;
      c.transfer.token = kToken;
    });
    // The normal and the gray name lead to different servers, so a call that goes to the wrong
    // service shows up in the other server's record.
    names_[std::string(discovery::kTransferNs)] = server_.address();
    names_[std::string(discovery::kTransferGray)] = gray_.address();
  }
  void TearDown() override { config_.Set(saved_); }

  // Copies the current snapshot, edits the copy and publishes it, so a reader that holds the old
  // one never sees it change. Edits add up: setting the timeout leaves the token and the ip from
  // SetUp in place.
  void Configure(const std::function<void(core::GlobalConfig&)>& edit) {
    auto cfg = std::make_shared<core::GlobalConfig>(*config_.Get());
    edit(*cfg);
    config_.Set(cfg);
  }

  std::shared_ptr<const core::GlobalConfig> saved_;
  support::FakeGrpcServer server_;
  support::FakeGrpcServer gray_;
  std::map<std::string, std::string> names_;  // short name -> "ip:port"; absent: none
  core::ConfigStore config_;
  TransferStats stats_;
  rpc::PoolStats pool_stats_;
  core::RealClock clock_;
  // Counts newly made connections the way the agent does.
  rpc::GrpcCache pool_{
      clock_, config_,
      [](std::string_view) {
        return std::expected<std::set<std::string>, std::string>(std::set<std::string>{});
      },
      [this] { ++pool_stats_.transfer_create_grpc_connections; }};
  // Declared last because it is built from the store, the counters and the pool, which must exist
  // before it and outlive it. The lookup reads names_ at call time, so a test may change the map
  // after the client is built. The map has no lock, so it must not be edited while calls are
  // running on other threads.
  TransferClient client_{config_, stats_, pool_,
                         [this](std::string_view name) -> std::optional<discovery::Instance> {
                           auto it = names_.find(std::string(name));
                           if (it == names_.end()) return std::nullopt;
                           return InstanceOf(it->second);
                         }};
};

TEST_F(TransferTest, UpdateWithEmptyListMakesNoCall) {
  const int64_t sent = stats_.transfer_success_num.load();
  const int64_t created = pool_stats_.transfer_create_grpc_connections.load();
  names_.clear();  // not even the address is looked up
  // Success with no name registered shows that the empty batch returns before the lookup; a batch
  // with one sample fails in that state, as UpdateWithoutAddressFails checks.
  EXPECT_TRUE(client_.Update({}, 0).has_value());
  EXPECT_EQ(server_.transfer().update.CallCount(), 0u);
  EXPECT_EQ(stats_.transfer_success_num.load(), sent);
  EXPECT_EQ(pool_stats_.transfer_create_grpc_connections.load(), created);
  EXPECT_TRUE(pool_.GetConnNums().empty());
}

TEST_F(TransferTest, UpdateSendsBatchOverPooledConnectionAndCounts) {
  server_.transfer().update.Answer(Response(10, 5, 40));
  const int64_t sent = stats_.transfer_success_num.load();
  const int64_t created = pool_stats_.transfer_create_grpc_connections.load();
  const auto batch = Batch(10);

  // The second argument is the number of the try, starting at 0.
  ASSERT_TRUE(client_.Update(batch, 0).has_value());
  // A response reporting invalid samples is still a delivery of all ten.
  EXPECT_EQ(stats_.transfer_success_num.load(), sent + 10);
  // Both latency figures come from the 40 that the server put in its response, not from a time
  // measured by the client.
  EXPECT_EQ(stats_.transfer_current_latency.load(), 40);
  EXPECT_GE(stats_.transfer_max_latency.load(), 40);
  EXPECT_EQ(pool_stats_.transfer_create_grpc_connections.load(), created + 1);

  auto calls = server_.transfer().update.RecordedCalls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0].request;
  EXPECT_TRUE(std::regex_match(req.sessionid(), kUuidV4)) << req.sessionid();
  EXPECT_EQ(req.ip(), "10.1.2.3");
  EXPECT_EQ(req.token(), kToken);
  ASSERT_EQ(req.metricvalues_size(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sample::FromProto(req.metricvalues(i)), batch[i]) << i;
  }
  ASSERT_TRUE(calls[0].deadline_left.has_value());
  // The configured timeout of 5 is in seconds. The lower bound allows two of them to pass before
  // the server reads the deadline.
  EXPECT_GT(*calls[0].deadline_left, 3s);
  EXPECT_LE(*calls[0].deadline_left, 5s);
  EXPECT_EQ(pool_.GetConnNums()[server_.address()], 1);  // given back

  // The second call reuses the connection, with a new session id; a smaller
  // latency does not lower the maximum.
  server_.transfer().update.Answer(Response(10, 0, 3));
  ASSERT_TRUE(client_.Update(batch, 1).has_value());
  EXPECT_EQ(pool_stats_.transfer_create_grpc_connections.load(), created + 1);
  EXPECT_EQ(stats_.transfer_current_latency.load(), 3);
  EXPECT_GE(stats_.transfer_max_latency.load(), 40);
  calls = server_.transfer().update.RecordedCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].request.sessionid(), calls[0].request.sessionid());
}

TEST_F(TransferTest, UpdateAndUpdateGraySendTheEncodedBatchByteForByte) {
  // The raw bytes are kept only on request; without this option LastRequest stays empty.
  support::CountingTransferServer wire({.keep_last_request = true});
  // Update finds this server through the configured address and UpdateGray through its name, so
  // one server sees the bytes of both.
  Configure([&](core::GlobalConfig& c) { c.transfer.addr = wire.address(); });
  names_[std::string(discovery::kTransferGray)] = wire.address();
  const auto batch = Batch(25);
  for (bool gray : {false, true}) {
    ASSERT_TRUE(gray ? client_.UpdateGray(batch).has_value() : client_.Update(batch, 0).has_value())
        << gray;
    const std::string bytes = wire.LastRequest();
    telvar3::TransferRequest sent;
    ASSERT_TRUE(sent.ParseFromString(bytes));
    // The same batch built as a message: the bytes match what the generated
    // code would have serialized.
    telvar3::TransferRequest built;
    // The session id is new for each call, so it is taken from the sent message. The other fields
    // come from the test's own data, and the order of the setters does not matter because the
    // generated code writes fields by number.
    built.set_sessionid(sent.sessionid());
    built.set_ip("10.1.2.3");
    sample::AppendSamples(batch, &built);
    built.set_token(kToken);
    EXPECT_EQ(bytes, built.SerializeAsString()) << gray;
    EXPECT_TRUE(std::regex_match(sent.sessionid(), kUuidV4)) << sent.sessionid();
  }
  EXPECT_EQ(wire.samples(), 50);
}

TEST_F(TransferTest, TransferAddrOverridesNameServiceButIdleConnectionWins) {
  support::FakeGrpcServer configured;
  // The name map still points to server_, so its count of zero below shows that the configured
  // address came first.
  Configure([&](core::GlobalConfig& c) { c.transfer.addr = configured.address(); });
  ASSERT_TRUE(client_.Update(Batch(2), 0).has_value());
  EXPECT_EQ(configured.transfer().update.CallCount(), 1u);
  EXPECT_EQ(server_.transfer().update.CallCount(), 0u);

  // With an idle connection to another address in the pool, that one is used.
  pool_.ClearConn({configured.address()});
  // The pool has no connection to this address, so one is made. Closing the healthy connection
  // hands it back to the pool, which leaves the idle connection that the next Update picks up.
  auto other = pool_.GetOneConn(server_.address());
  ASSERT_TRUE(other.has_value());
  other->conn.Close();
  ASSERT_TRUE(client_.Update(Batch(2), 0).has_value());
  EXPECT_EQ(server_.transfer().update.CallCount(), 1u);
  EXPECT_EQ(configured.transfer().update.CallCount(), 1u);
}

// The configured address is empty and the pool holds no idle connection, so the name lookup is the
// only source left.
TEST_F(TransferTest, UpdateWithoutAddressFails) {
  names_.clear();
  auto r = client_.Update(Batch(1), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "get transfer addr from zk failed");
}

TEST_F(TransferTest, FailedCallClearsTheAddressAndClosesTheConnection) {
  // arrange spoils the next call, and error_part is a piece of the error text that the call must
  // then return.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_part;
  };
  const Case cases[] = {
      {"server error", [&] { server_.transfer().update.FailWith(support::Unavailable("down")); },
       "UNAVAILABLE"},
      {"timeout 0", [&] { Configure([](core::GlobalConfig& c) { c.transfer.timeout = 0; }); },
       "DEADLINE_EXCEEDED"},
      {"timeout below 0",
       [&] { Configure([](core::GlobalConfig& c) { c.transfer.timeout = -3; }); },
       "DEADLINE_EXCEEDED"},
      {"stall past deadline",
       [&] {
         Configure([](core::GlobalConfig& c) { c.transfer.timeout = 1; });
         server_.transfer().update.Stall(support::kStallForever);
       },
       "DEADLINE_EXCEEDED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script, the record and the timeout outlast a loop pass, so all three are put back before
    // the next case makes its good call.
    server_.transfer().Reset();
    server_.transfer().ClearRecord();
    Configure([](core::GlobalConfig& cfg) { cfg.transfer.timeout = 5; });
    // A first, good call leaves an idle connection behind.
    ASSERT_TRUE(client_.Update(Batch(1), 0).has_value());
    ASSERT_EQ(pool_.GetConnNums()[server_.address()], 1);
    const size_t calls_before = server_.transfer().update.CallCount();

    // Has to come after the good call, which would otherwise fail in the same way and leave no
    // idle connection to clear.
    c.arrange();
    const auto start = std::chrono::steady_clock::now();
    auto r = client_.Update(Batch(3), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), HasSubstr(c.error_part));
    // Uses contains, not a count of zero: the entry for the address must be gone altogether.
    EXPECT_FALSE(pool_.GetConnNums().contains(server_.address()))
        << "the failed address is still pooled";
    // Picks the two cases with a deadline already past, 0 and -3, by the start of their name, so a
    // renamed case would lose these checks. Such a call never reaches the server.
    if (std::string(c.name).starts_with("timeout")) {
      EXPECT_LT(took, 1s) << "an expired deadline must fail at once";
      EXPECT_EQ(server_.transfer().update.CallCount(), calls_before);
    }
    // Lets go of a handler that is still held by the stall case, so that it does not linger after
    // the client has given up.
    server_.transfer().update.ReleaseStalls();
  }
}

TEST_F(TransferTest, UpdateGrayUsesOnlyTheGrayServiceAndCountsNothing) {
  // Points the normal address at server_, so a gray call that followed this setting would be seen
  // there.
  Configure([&](core::GlobalConfig& c) { c.transfer.addr = server_.address(); });
  const int64_t sent = stats_.transfer_success_num.load();
  ASSERT_TRUE(client_.UpdateGray(Batch(4)).has_value());
  ASSERT_TRUE(client_.UpdateGray({}).has_value());  // an empty batch is still sent
  EXPECT_EQ(server_.transfer().update.CallCount(), 0u);
  auto reqs = gray_.transfer().update.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].metricvalues_size(), 4);
  EXPECT_EQ(reqs[1].metricvalues_size(), 0);
  EXPECT_EQ(reqs[0].token(), kToken);
  EXPECT_TRUE(std::regex_match(reqs[0].sessionid(), kUuidV4));
  EXPECT_EQ(stats_.transfer_success_num.load(), sent);
  EXPECT_TRUE(pool_.GetConnNums().empty()) << "gray calls must not use the pool";

  gray_.transfer().update.FailWith(support::Internal("gray broke"));
  auto failed = client_.UpdateGray(Batch(1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("gray broke"));

  names_.erase(std::string(discovery::kTransferGray));
  auto none = client_.UpdateGray(Batch(1));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "get UpdateGary addr from zk failed");
}

TEST_F(TransferTest, StringUpdateSendsTextSamples) {
  const std::vector<StringSample> samples = {{.metric = "plugin.state",
                                              .endpoint = "10.1.2.3",
                                              .tags = "a=b",
                                              .value = "ok",
                                              .timestamp = 1'700'000'001}};
  ASSERT_TRUE(client_.StringUpdate(samples).has_value());
  // An empty list is sent here, as it is for gray, whereas Update returns without a call.
  ASSERT_TRUE(client_.StringUpdate({}).has_value());
  auto reqs = server_.transfer().string_update.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_EQ(reqs[0].metricvalues_size(), 1);
  EXPECT_EQ(sample::FromProto(reqs[0].metricvalues(0)), samples[0]);
  EXPECT_EQ(reqs[0].token(), kToken);
  EXPECT_EQ(reqs[0].ip(), "10.1.2.3");
  EXPECT_TRUE(pool_.GetConnNums().empty());

  server_.transfer().string_update.FailWith(support::Unavailable());
  EXPECT_FALSE(client_.StringUpdate(samples).has_value());
  names_.clear();
  // The lookup and its error text are the same as for Update.
  auto none = client_.StringUpdate(samples);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "get transfer addr from zk failed");
}

TEST_F(TransferTest, ThirdPartUploadJudgesTheResponse) {
  // want is the full result table, so an extra key fails the test as much as a missing one. An
  // empty error means the upload must succeed.
  struct Case {
    const char* name;
    telvar3::TransferResponse response;
    ResultTable want;
    std::optional<std::string> error;
  };
  // Valid is the client's own count less the reported invalid ones: 10 - 3 = 7, even when the
  // service says 12. Invalid and Message appear once something is invalid, while the error and
  // RetCode come when none of the ten is valid.
  const Case cases[] = {
      {"all valid",
       Response(10, 0),
       {{"Total", int64_t{10}}, {"Valid", int64_t{10}}, {"SessionId", std::string()}},
       std::nullopt},
      {"10 invalid of 10",
       Response(10, 10),
       {{"Total", int64_t{10}},
        {"Valid", int64_t{0}},
        {"Invalid", int64_t{10}},
        {"SessionId", std::string()},
        {"Message", std::string("points total:10,invalid num:10")},
        {"RetCode", int64_t{110109}}},
       "points total:10,invalid num:10"},
      {"3 invalid of 10",
       Response(10, 3),
       {{"Total", int64_t{10}},
        {"Valid", int64_t{7}},
        {"Invalid", int64_t{3}},
        {"SessionId", std::string()},
        {"Message", std::string("points total:10,invalid num:3")}},
       std::nullopt},
      // The partial message takes the service's total, the full one our count.
      {"3 invalid, service counts 12",
       Response(12, 3),
       {{"Total", int64_t{10}},
        {"Valid", int64_t{7}},
        {"Invalid", int64_t{3}},
        {"SessionId", std::string()},
        {"Message", std::string("points total:12,invalid num:3")}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.transfer().update.Answer(c.response);
    const int64_t sent = stats_.third_part_success_num.load();
    // Built anew for each case, because the upload writes the session id and the ip into the
    // request it is given.
    auto req = ClientRequest(10, "client-token");
    auto r = client_.ThirdPartUpload(req, 0);
    EXPECT_EQ(r.table, c.want);
    if (c.error) {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_EQ(r.status.error(), *c.error);
    } else {
      EXPECT_TRUE(r.status.has_value()) << r.status.error();
    }
    // All ten count as sent whatever the service thought of them; the invalid ones are kept in a
    // separate figure.
    EXPECT_EQ(stats_.third_part_success_num.load(), sent + 10);
    // That figure holds the last reported number and not a sum: after the case with 10 invalid it
    // must read 3 for the next one.
    if (c.response.invalid() > 0) {
      EXPECT_EQ(stats_.third_part_invalid_points.load(), c.response.invalid());
    }
    auto sent_req = server_.transfer().update.LastRequest();
    ASSERT_TRUE(sent_req.has_value());
    // The client's token goes out unchanged and is not replaced by the configured one, while the
    // empty ip is filled from the configuration.
    EXPECT_EQ(sent_req->token(), "client-token");
    EXPECT_EQ(sent_req->ip(), "10.1.2.3");
    EXPECT_EQ(sent_req->sessionid(), req.sessionid());
    EXPECT_TRUE(std::regex_match(req.sessionid(), kUuidV4));
  }
  EXPECT_TRUE(pool_.GetConnNums().empty()) << "client uploads must not use the pool";
}

// Each block provokes one outcome and its code: 110107 empty token, 110106 failed dial, 110104 no
// points, 110108 failed call and 110105 no address. The blocks share the fixture, so those that
// change it put it back, except the last.
TEST_F(TransferTest, ThirdPartUploadFailuresSetRetCodes) {
  // Empty token: the dial comes first, so an unusable target reports the dial.
  {
    auto req = ClientRequest(10, "");
    req.set_sessionid("given-id");
    req.set_ip("10.9.9.9");
    auto r = client_.ThirdPartUpload(req, 0);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error(), "Third part request token is empty");
    // There is no response in this case, so SessionId comes from the request. The id and the ip
    // that the client gave are kept as they were.
    const ResultTable want = {{"Total", int64_t{10}},
                              {"Valid", int64_t{0}},
                              {"SessionId", std::string("given-id")},
                              {"Message", std::string("Third part request token is empty")},
                              {"RetCode", int64_t{110107}}};
    EXPECT_EQ(r.table, want);
    EXPECT_EQ(server_.transfer().update.CallCount(), 0u);
    EXPECT_EQ(req.sessionid(), "given-id");
    EXPECT_EQ(req.ip(), "10.9.9.9");
  }
  {
    // This target cannot be dialled. The token is empty as well, so the code 110106 in place of
    // 110107 proves which check runs first.
    Configure([](core::GlobalConfig& c) { c.transfer.addr = "ipv4:nonsense"; });
    auto req = ClientRequest(10, "");
    auto r = client_.ThirdPartUpload(req, 0);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(std::get<int64_t>(r.table.at("RetCode")), 110106);
    EXPECT_EQ(std::get<std::string>(r.table.at("Message")), r.status.error());
    EXPECT_TRUE(req.sessionid().empty()) << "filled before the dial";
    Configure([](core::GlobalConfig& c) { c.transfer.addr = ""; });
  }
  {
    auto req = ClientRequest(0, "t");
    auto r = client_.ThirdPartUpload(req, 0);
    EXPECT_TRUE(r.status.has_value());
    // A RetCode does not always mean failure: with no points the status is a success and the table
    // still carries 110104.
    const ResultTable want = {{"Total", int64_t{0}},
                              {"Valid", int64_t{0}},
                              {"SessionId", std::string()},
                              {"Message", std::string("empty point")},
                              {"RetCode", int64_t{110104}}};
    EXPECT_EQ(r.table, want);
  }
  {
    server_.transfer().update.FailWith(support::Internal("no thanks"));
    auto req = ClientRequest(2, "t");
    auto r = client_.ThirdPartUpload(req, 0);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_THAT(r.status.error(), HasSubstr("no thanks"));
    EXPECT_EQ(std::get<int64_t>(r.table.at("RetCode")), 110108);
    EXPECT_EQ(std::get<std::string>(r.table.at("Message")), r.status.error());
    server_.transfer().Reset();
  }
  {
    // Stays last, because the names are not put back afterwards.
    names_.clear();
    auto req = ClientRequest(2, "t");
    auto r = client_.ThirdPartUpload(req, 0);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error(), "get transfer addr from zk failed");
    EXPECT_EQ(std::get<int64_t>(r.table.at("RetCode")), 110105);
    EXPECT_EQ(std::get<std::string>(r.table.at("Message")), "get transfer addr from zk failed");
  }
}

TEST_F(TransferTest, ThirdPartGrayUploadSharesTheSessionAndNeverSetsRetCode) {
  auto req = ClientRequest(10, "client-token");
  auto first = client_.ThirdPartUpload(req, 0);
  ASSERT_TRUE(first.status.has_value());
  // The first upload wrote its new id into req. Passing the same request on gives both services
  // the same session id.
  const std::string session = req.sessionid();
  ASSERT_FALSE(session.empty());

  const int64_t gray_sent = stats_.third_part_gray_success_num.load();
  auto r = client_.ThirdPartGrayUpload(req, 0);
  ASSERT_TRUE(r.status.has_value());
  // This table differs from the one of ThirdPartUpload: the key is spelled SessionID, and Invalid
  // is present even when it is zero.
  const ResultTable want = {{"Total", int64_t{10}},
                            {"Invalid", int64_t{0}},
                            {"SessionID", session},
                            {"Valid", int64_t{10}}};
  EXPECT_EQ(r.table, want);
  EXPECT_EQ(stats_.third_part_gray_success_num.load(), gray_sent + 10);
  auto gray_req = gray_.transfer().update.LastRequest();
  ASSERT_TRUE(gray_req.has_value());
  EXPECT_EQ(gray_req->sessionid(), session);

  // The ten invalid points equal the ten sent, so the upload fails although the service counts 11.
  // The message takes the service's total here, while the full-failure message of ThirdPartUpload
  // takes the client's own count.
  gray_.transfer().update.Answer(Response(11, 10));
  auto all_bad = client_.ThirdPartGrayUpload(req, 0);
  ASSERT_FALSE(all_bad.status.has_value());
  EXPECT_EQ(all_bad.status.error(), "points total:11,invalid num:10");
  EXPECT_FALSE(all_bad.table.contains("RetCode"));
  EXPECT_FALSE(all_bad.table.contains("Valid"));
  EXPECT_EQ(stats_.third_part_gray_invalid_points.load(), 10);

  auto empty = ClientRequest(0, "t");
  auto e = client_.ThirdPartGrayUpload(empty, 0);
  EXPECT_TRUE(e.status.has_value());
  // With no points the table has neither Valid nor Message, and no id is made up for the empty
  // session.
  EXPECT_EQ(
      e.table,
      (ResultTable{{"Total", int64_t{0}}, {"Invalid", int64_t{0}}, {"SessionID", std::string()}}));

  auto no_token = ClientRequest(1, "");
  auto t = client_.ThirdPartGrayUpload(no_token, 0);
  ASSERT_FALSE(t.status.has_value());
  EXPECT_EQ(std::get<std::string>(t.table.at("Message")), "Third part request token is empty");
  EXPECT_FALSE(t.table.contains("RetCode"));

  names_.clear();
  auto none = client_.ThirdPartGrayUpload(req, 0);
  ASSERT_FALSE(none.status.has_value());
  // The status and the table's Message carry different texts for a missing address, so both are
  // compared.
  EXPECT_EQ(none.status.error(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(std::get<std::string>(none.table.at("Message")), "get transfer addr from zk failed");
}

TEST_F(TransferTest, ConcurrentUpdatesShareFewConnections) {
  // 8 threads * 40 calls * 10 samples make 3200 samples in all.
  constexpr int kThreads = 8, kCalls = 40, kSize = 10;
  const int64_t created = pool_stats_.transfer_create_grpc_connections.load();
  std::mutex errors_mu;
  std::vector<std::string> errors;  // guarded by errors_mu
  {
    // The end of this scope joins the threads, so the checks below can read errors without taking
    // the lock.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&] {
        const auto batch = Batch(kSize);
        for (int i = 0; i < kCalls; ++i) {
          // Under heavy load gRPC now and then fails to set up a loopback connection at once;
          // every caller of Update tries again (three tries), and so does this one.
          for (int attempt = 0; attempt < 3; ++attempt) {
            auto sent = client_.Update(batch, attempt);
            // Stops at the first success, so a batch is not delivered twice. Each failed try
            // leaves one entry in errors, which the connection arithmetic below depends on.
            if (sent.has_value()) break;
            std::lock_guard lock(errors_mu);
            errors.push_back(sent.error());
          }
        }
      });
    }
  }
  // A connection that could not be set up is tolerated; any other error fails the test.
  for (const std::string& e : errors) {
    EXPECT_NE(e.find("failed to connect"), std::string::npos) << e;
  }
  // The total must match exactly: a batch that failed all three tries would leave it short, and
  // one sent twice would push it over.
  EXPECT_EQ(server_.transfer().Samples().size(), size_t{kThreads * kCalls * kSize})
      << ::testing::PrintToString(errors);
  // A connection is made only when no idle one exists, so never more than there are callers
  // at once, and one more for each that failed and was closed; every one is back in the pool.
  const int64_t made = pool_stats_.transfer_create_grpc_connections.load() - created;
  EXPECT_GE(made, 1);
  // With no errors between 1 and 8 connections are made; with 2 errors up to 10 are allowed. If 7
  // were made and 2 of them failed, the pool must hold 5.
  EXPECT_LE(made, kThreads + static_cast<int64_t>(errors.size()));
  EXPECT_EQ(pool_.GetConnNums()[server_.address()], made - static_cast<int64_t>(errors.size()));
}

TEST(StatsTest, RaiseMaxKeepsTheLargestUnderRaces) {
  std::atomic<int64_t> max{5};
  RaiseMax(max, 3);
  EXPECT_EQ(max.load(), 5);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&max, t] {
        // The threads take interleaved values, so together they offer each number from 0 to 79999
        // once. The largest is the last one of thread 3, 19999 * 4 + 3, and an update lost between
        // reading and writing could leave a smaller result.
        for (int64_t v = 0; v < 20000; ++v) RaiseMax(max, v * 4 + t);
      });
    }
  }
  EXPECT_EQ(max.load(), 19999 * 4 + 3);
}

TEST(RecordJsonTest, ResponseAndStringRequestRecords) {
  telvar3::TransferResponse resp;
  resp.set_total(2);
  // The record writes "<" as an escape, and it keeps fields that are zero or empty instead of
  // leaving them out.
  resp.set_message("a<b");
  EXPECT_EQ(ResponseRecordJson(resp),
            R"({"Total":2,"Invalid":0,"Latency":0,"Message":"a\u003cb","SessionId":""})");

  telvar3::TransferStringRequest req;
  req.set_sessionid("s");
  req.set_ip("1.2.3.4");
  // The token is set here and absent from the expected record, so this also proves that it is left
  // out.
  req.set_token(kToken);
  auto* v = req.add_metricvalues();
  v->set_metric("m");
  v->set_value("up");
  v->set_timestamp(7);
  EXPECT_EQ(StringRequestRecordJson(req),
            R"({"sessionid":"s","ip":"1.2.3.4","metricvalues":[{"metric":"m","endpoint":"",)"
            R"("tags":"","value":"up","timestamp":7}]})");
}

// Joins the contents of all files in the directory. The iteration order is unspecified, so callers
// may search and count in the result but not rely on the order of lines from different files.
std::string ReadAll(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

TEST_F(TransferTest, LogLinesNameTheAddressAndNeverTheToken) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/transfer_log_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // The request and response lines of Update are written at DEBUG, so a higher level would hide
  // them and change the count below.
  ASSERT_TRUE(core::InitLogger(dir.string(), "t_", ".log", 1, "DEBUG"));

  ASSERT_TRUE(client_.Update(Batch(2), 0).has_value());
  ASSERT_TRUE(client_.Update(Batch(2), 1).has_value());  // a retry writes no request line
  auto req = ClientRequest(3, "client-secret-99");
  ASSERT_TRUE(client_.ThirdPartUpload(req, 0).status.has_value());
  std::vector<StringSample> s = {{.metric = "m", .value = "v"}};
  ASSERT_TRUE(client_.StringUpdate(s).has_value());
  server_.transfer().update.FailWith(support::Unavailable("gone"));
  ASSERT_FALSE(client_.Update(Batch(1), 0).has_value());
  // The files are read straight afterwards, so the logger must have written out its lines first.
  core::FlushLog(5000);
  const std::string log = ReadAll(dir);
  // The level belongs to the whole process, so DEBUG must not stay on for the tests that follow.
  core::SetLogLevel("INFO");

  const std::string a = server_.address();
  // Nine lines: two for the first Update, one for the retry, two for ThirdPartUpload, two for
  // StringUpdate, and a request and an error line for the failed Update.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 9) << log;
  EXPECT_THAT(log, HasSubstr("[DEBUG][grpc][Update] request to transfer: " + a + ",body: "));
  EXPECT_THAT(log, HasSubstr("[DEBUG][grpc][Update] response from transfer: " + a +
                             R"(,body: {"Total":2,"Invalid":0,"Latency":0,"Message":"ok",)"));
  EXPECT_THAT(log, HasSubstr("[INFO][grpc][ThirdPartUpdate] request to transfer: " + a));
  EXPECT_THAT(log, HasSubstr("[INFO][grpc][ThirdPartUpdate] response from transfer: " + a));
  EXPECT_THAT(log, HasSubstr("[INFO][grpc][StringUpdate] request to transfer: " + a +
                             R"(,body: {"sessionid":")"));
  EXPECT_THAT(log, HasSubstr("[INFO][grpc][StringUpdate] response from transfer: " + a));
  EXPECT_THAT(log, HasSubstr("[ERROR][grpc][Update] sender to transfer: " + a + " failed: "));
  // Both tokens are looked for, the configured one and the client's own, since the logged request
  // bodies are where either could slip in.
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  EXPECT_THAT(log, Not(HasSubstr("client-secret-99")));
  // The directory stays: the agent log is process-wide and keeps writing there
  // for the rest of this test program.
}

}  // namespace
}  // namespace upload
