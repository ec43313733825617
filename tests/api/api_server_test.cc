/*
 * Starts an HTTP server inside the test process and checks its routes by status, headers and exact
 * body. The shared fixture owns the configuration, counters, clock and sender that the server
 * works on, so a test can edit them, start the server on a free port, send requests and then look
 * at the same objects for side effects. One group of tests answers sends from a fake; the derived
 * fixture swaps in a real client joined to loopback transfer servers, so that wire contents and
 * send failures can be seen. Configuration and sender are set up before the start; later
 * configuration edits act on the live server. Secrecy of the token is checked in answers and in
 * the log.
 */
#include "api/api_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/profiling.h"
#include "api/version.h"
#include "core/config_store.h"
#include "gate.h"
#include "http_client.h"
#include "metrics/exposition.h"
#include "support/fake_clock.h"
#include "support/fake_sender.h"
#include "support/pipeline.h"
#include "support/process.h"

namespace api {
namespace {

using apitest::Client;
using apitest::Reply;
namespace fs = std::filesystem;

// Goes into the configuration and into each body made by UploadBody. Its text is distinctive, so
// finding it in an answer or in the log means a leak and not a chance match.
constexpr char kToken[] = "s3cret-token-XYZ";

// The routes over a fake sender; ApiSendTest below sends through a real transfer client.
class ApiServerTest : public ::testing::Test {
 protected:
  // Both initializers take references or pointers to members declared earlier, registry_ and
  // transfer_stats_, so those must stay above exposition_ and stats_ in the class.
  ApiServerTest() : exposition_(registry_), stats_(StatsSources{.transfer = &transfer_stats_}) {
    // The metrics route reads process_ through this registration; MetricsPassPromtoolAndGzip looks
    // for process_resident_memory_bytes, which would be absent without it.
    registry_.Register(process_);
    auto cfg = support::PipelineConfig(root_.path(), "");
    // The host address is the loopback address here, so the plain Get and Post helpers reach
    // local-only routes too. A test that needs two distinct listeners changes ip before Start.
    cfg->ip = "127.0.0.1";
    cfg->http.enabled = true;
    cfg->transfer.token = kToken;
    config_.Set(cfg);
  }

  // Returns void because the ASSERT macros leave the function with a bare return. Tests that
  // change ip or sender_ do so before this call, since the sender is bound by reference here.
  void Start() {
    // The callbacks capture this and run while requests are served. ready_ is looked up at each
    // call, so a test may replace it after the start. The null proc_cache is deliberate input: the
    // cache route must answer for a kind that has no source.
    server_ = std::make_unique<ApiServer>(
        ApiDeps{.config = config_,
                .sender = *sender_,
                .stats = stats_,
                .exposition = exposition_,
                .reopen_log = [this](const core::GlobalConfig&) { ++reopened_; },
                .disk_cache = [] { return std::string(R"({"sda":[]})"); },
                .proc_cache = nullptr,
                .clock = &clock_,
                .ready = [this] { return ready_(); }},
        ApiOptions{.port = 0});
    // With port 0 the system picks a free port, so tests can run side by side; port() then gives
    // the number that the clients connect to.
    auto started = server_->StartHttp();
    ASSERT_TRUE(started) << started.error();
    ASSERT_NE(server_->port(), 0);
  }

  // A transport failure is recorded as a test failure and yields a default Reply, so the caller
  // can go on reading fields without touching an empty result. HTTP error statuses are ordinary
  // replies and are returned as they are.
  Reply Get(const std::string& target,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    Client c(server_->port());
    auto r = c.Get(target, std::move(headers));
    EXPECT_TRUE(r) << target << ": " << c.error().message();
    return r.value_or(Reply{});
  }
  Reply Post(const std::string& target, const std::string& body) {
    Client c(server_->port());
    auto r = c.Post(target, body);
    EXPECT_TRUE(r) << target << ": " << c.error().message();
    return r.value_or(Reply{});
  }

  // What /readyz is told; ready unless a test says otherwise.
  std::function<std::expected<void, std::string>()> ready_ = [] {
    return std::expected<void, std::string>();
  };
  support::TempRoot root_;
  support::FakeClock clock_{/*auto_advance=*/true};
  core::ConfigStore config_;
  upload::TransferStats transfer_stats_;
  support::FakeSender fake_;
  // What the routes send through: fake_, or ApiSendTest's client.
  upload::Sender* sender_ = &fake_;
  metrics::Registry registry_;
  metrics::ProcessCollector process_{host::SelfProc::Real()};
  metrics::ExpositionHandler exposition_;
  AgentStats stats_;
  // Counts calls of the reopen_log callback; a successful reload adds one and a failed one must
  // add none.
  int reopened_ = 0;
  // Declared last so that it is destroyed first among these members: the server refers to the
  // configuration, statistics, sender and exposition handler above it.
  std::unique_ptr<ApiServer> server_;
};

TEST_F(ApiServerTest, DisabledOpensNothing) {
  config_.Update([](core::GlobalConfig& c) { c.http.enabled = false; });
  ApiServer server(
      ApiDeps{.config = config_, .sender = *sender_, .stats = stats_, .exposition = exposition_},
      ApiOptions{.port = 0});
  // Disabled HTTP counts as success, not as an error: the call returns a value and the port stays
  // 0 because nothing was bound.
  ASSERT_TRUE(server.StartHttp());
  EXPECT_EQ(server.port(), 0);
}

TEST_F(ApiServerTest, PortOutOfRangeIsRefused) {
  // Each value would turn into a usable-looking port if it were narrowed to 16 bits before the
  // range check: -1 becomes 65535, while 65536 and 1 << 32 become 0, which asks for a free port.
  // The check must therefore be made on the 64-bit value.
  for (int64_t port : {int64_t{-1}, int64_t{65536}, int64_t{1} << 32}) {
    config_.Update([port](core::GlobalConfig& c) { c.http.listen_port = port; });
    // No ApiOptions are passed, so the port comes from the configuration; the other servers here
    // that must start pass port 0 to override it.
    ApiServer server(
        ApiDeps{.config = config_, .sender = *sender_, .stats = stats_, .exposition = exposition_});
    auto started = server.StartHttp();
    ASSERT_FALSE(started) << port;
    EXPECT_NE(started.error().find("http.listen_port"), std::string::npos);
  }
}

TEST_F(ApiServerTest, PortInUseIsReported) {
  Start();
  // The first server holds a port picked by the system; writing that number into the configuration
  // makes the second server ask for the same address and port. The error must name both, so that
  // an operator can find the clash.
  config_.Update([this](core::GlobalConfig& c) { c.http.listen_port = server_->port(); });
  ApiServer second(
      ApiDeps{.config = config_, .sender = *sender_, .stats = stats_, .exposition = exposition_});
  auto started = second.StartHttp();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
      << started.error();
}

TEST_F(ApiServerTest, IndexVersionCollectAndCache) {
  Start();
  Reply index = Get("/api");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "application/json; charset=utf-8");
  auto ix = nlohmann::json::parse(index.body);
  EXPECT_EQ(ix.size(), 12u);
  EXPECT_EQ(ix["/api/upload"], "上传监控数据(新)");
  EXPECT_EQ(ix["/debug/zk"], "用于配置动态修改zk地址");
  // Parsing loses the order of the keys, so the order is checked on the raw text: the first 15
  // characters are the brace, the quoted 10-character path, the colon and the opening quote of the
  // value.
  EXPECT_EQ(index.body.substr(0, 15), R"({"/api/cache":")");

  Reply version = Get("/api/version");
  // The whole body is compared, which fixes the key order and the absence of spaces as well as the
  // values.
  EXPECT_EQ(version.body, R"({"commitNo":")" + std::string(CommitNo()) +
                              R"(","status":"running","version":"2.4.8"})");
  EXPECT_EQ(CommitNo().size(), 40u);
  EXPECT_EQ(CommitNo().find_first_not_of("0123456789abcdef"), std::string_view::npos);

  Reply collect = Get("/api/collect");
  EXPECT_EQ(collect.status, 200);
  EXPECT_NE(collect.body.find(R"("Name":"sys.host.cpu.idle")"), std::string::npos);

  struct Case {
    std::string target, body;
  };
  // The kind is matched with case, so DISK is unknown. An unknown kind, a kind with a null source
  // and a missing parameter give the same JSON string with status 200, not an error status. The
  // disk text passes through unchanged.
  for (const Case& c : std::vector<Case>{{"/api/cache?type=disk", R"({"sda":[]})"},
                                         {"/api/cache?type=DISK", R"("No this Map")"},
                                         {"/api/cache?type=proc", R"("No this Map")"},
                                         {"/api/cache", R"("No this Map")"}}) {
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  }

  Reply redirected = Get("/api/config/");
  EXPECT_EQ(redirected.status, 301);
  EXPECT_EQ(redirected.location, "/api/config");
  // A known path with the wrong method answers 404 with a plain text, not 405.
  Client c(server_->port());
  auto post = c.Post("/api/config", "{}");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  EXPECT_EQ(post->body, "404 page not found");
}

TEST_F(ApiServerTest, ConfigMasksTheTokenAndDebugRoutesEditIt) {
  Start();
  Reply cfg = Get("/api/config");
  EXPECT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.body.find(kToken), std::string::npos) << cfg.body;
  // The mask is six characters whatever the length of the token, so the length is not given away
  // either. The key stays present, which shows that a token is set.
  EXPECT_EQ(nlohmann::json::parse(cfg.body)["transfer"]["token"], "******");

  Reply ns = Get("/debug/transfer?addr=/telvar3/transfer2");
  EXPECT_EQ(ns.body, R"("/telvar3/transfer2")");
  EXPECT_EQ(config_.Get()->transfer.ns, "/telvar3/transfer2");
  // Percent escapes are decoded before the value is stored: %3A becomes a colon and %2C a comma,
  // giving two addresses in one string.
  Reply zk = Get("/debug/zk?addr=127.0.0.1%3A2181%2C127.0.0.2%3A2181");
  EXPECT_EQ(zk.body, R"("127.0.0.1:2181,127.0.0.2:2181")");
  EXPECT_EQ(config_.Get()->zk, "127.0.0.1:2181,127.0.0.2:2181");
  // A request without addr is still an edit: it stores the empty string and so clears the address
  // list set just before.
  EXPECT_EQ(Get("/debug/zk").body, R"("")");
  EXPECT_EQ(config_.Get()->zk, "");
  EXPECT_EQ(Get("/api/config").body.find(kToken), std::string::npos);
  EXPECT_EQ(root_.Log().find(kToken), std::string::npos);
}

// The host-address listener is reachable from the network: what edits or reloads the
// configuration or profiles the process is served on 127.0.0.1 only, the rest on both.
TEST_F(ApiServerTest, HealthAnswersWhileReadinessSaysWhyNot) {
  Start();
  Reply health = Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(Get("/readyz").status, 200);
  // Takes effect on the running server because the callback given in Start calls ready_ anew for
  // each request. The error text is what /readyz puts after its "not ready: " prefix, while
  // /healthz does not depend on it.
  ready_ = [] {
    return std::expected<void, std::string>(std::unexpected(std::string("no batch delivered")));
  };
  Reply not_ready = Get("/readyz");
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.body, "not ready: no batch delivered\n");
  EXPECT_EQ(Get("/healthz").status, 200);
}

TEST_F(ApiServerTest, LocalOnlyRoutesAnswer403OnTheHostAddressListener) {
  config_.Update([](core::GlobalConfig& c) {
    // A second loopback address stands for the host address, so the server has two distinct
    // listeners on one port without needing a real network interface.
    c.ip = "127.0.0.2";
    c.zk = "10.0.0.1:2181";
    c.transfer.ns = "/telvar3/transfer";
  });
  Start();
  struct Case {
    std::string method, target;
    bool local_only;
  };
  const std::vector<Case> cases = {
      {"GET", "/debug/zk?addr=10.6.6.6:2181", true},
      {"GET", "/debug/transfer?addr=/evil", true},
      {"GET", "/api/reload", true},
      {"GET", "/debug/pprof/", true},
      {"GET", "/debug/pprof/cmdline", true},
      {"GET", "/debug/pprof/symbol", true},
      {"POST", "/debug/pprof/symbol", true},
      {"GET", "/debug/pprof/profile?seconds=1", true},
      {"GET", "/debug/pprof/heap", true},
      {"GET", "/debug/pprof/block", true},
      {"GET", "/debug/pprof/threadcreate", true},
      {"GET", "/debug/pprof/mutex", true},
      {"GET", "/debug/pprof/stacks", true},
      {"GET", "/debug/pprof/trace", true},
      {"GET", "/healthz", true},
      {"GET", "/readyz", true},
      {"GET", "/api/version", false},
      {"GET", "/api/config", false},
      {"GET", "/api", false},
      {"GET", "/api/stats", false},
      {"GET", "/api/collect", false},
  };
  // This pass must come before the loopback pass, which really edits the configuration. Checking
  // zk and ns after each request shows that a refused request is stopped before its handler has
  // any effect, not just answered with 403.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Client host(server_->port(), "127.0.0.2");
    auto there = host.Send(c.method, c.target);
    ASSERT_TRUE(there) << host.error().message();
    if (c.local_only) {
      EXPECT_EQ(there->status, 403);
      EXPECT_EQ(there->body, kForbiddenText);
      EXPECT_EQ(there->content_type, "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(there->status, 200);
    }
    EXPECT_EQ(config_.Get()->zk, "10.0.0.1:2181");
    EXPECT_EQ(config_.Get()->transfer.ns, "/telvar3/transfer");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Client loopback(server_->port(), "127.0.0.1");
    auto here = loopback.Send(c.method, c.target);
    ASSERT_TRUE(here) << loopback.error().message();
    // Other failure statuses are allowed, since some of these routes answer 501 for a profile kind
    // that is not offered. The point is that the same request is no longer refused for its
    // listener.
    EXPECT_NE(here->status, 403);
  }
  // The edits refused on the other listener have now been applied, which proves that the targets
  // in the table are ones that would have changed something.
  EXPECT_EQ(config_.Get()->zk, "10.6.6.6:2181");
  EXPECT_EQ(config_.Get()->transfer.ns, "/evil");
}

// Declared ahead of its definition because the held-send test needs an upload body before the
// upload tests begin.
std::string UploadBody(const std::string& metric, const std::string& endpoint,
                       const std::string& tags, int64_t ts);

// An uploader whose numeric sends wait at a gate: a transfer service that holds calls.
struct HeldUploader : support::FakeSender {
  HeldUploader() {
    record = false;  // a kept copy of a large body would count as memory not given back
    // Both callbacks capture this, so the object has to stay at its address while a server uses
    // it. They block the calling thread in Pass until the gate opens, then report success.
    update_answer = [this](upload::SampleSpan, int) {
      gate.Pass();
      return Status();
    };
    third_part_answer = [this](telvar3::TransferRequest&, int) {
      gate.Pass();
      return upload::ThirdPartResult{};
    };
  }
  apitest::Gate gate;
};

TEST_F(ApiServerTest, HeldSendsDelayNoOtherRouteAndPastTheBoundAnswer503) {
  constexpr int kMax = 2;
  HeldUploader held;
  // The bound covers both sending routes together: one update and one upload fill the two places,
  // and a third send of either kind is over it.
  ApiServer server(ApiDeps{.config = config_,
                           .sender = held,
                           .stats = stats_,
                           .exposition = exposition_,
                           .clock = &clock_},
                   ApiOptions{.port = 0, .max_blocking = kMax});
  ASSERT_TRUE(server.StartHttp());
  const std::string body = R"([{"Metric":"a.b.c","Endpoint":"e","Value":1}])";
  // Sized before the threads start, so that each thread writes its own element and no growth moves
  // them. The joins below make the writes visible to the checks.
  std::vector<std::optional<Reply>> sends(kMax);
  std::vector<std::thread> clients;
  clients.emplace_back([&] { sends[0] = Client(server.port()).Post("/api/update", body); });
  clients.emplace_back([&] {
    sends[1] = Client(server.port()).Post("/api/upload", UploadBody("sys.cpu.idle", "e", "", 5));
  });
  // Waits until both sends are inside the sender. Without it the extra update could take a free
  // place and block at the gate itself, instead of being refused.
  held.gate.WaitHeld(kMax);

  for (const char* target : {"/api/version", "/api/config", "/api/stats", "/api/metrics"}) {
    auto r = Client(server.port()).Get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
  }
  // Sent from the main thread, which works because a refusal is immediate; a server that queued
  // the request would hang here, as the gate opens only further down.
  auto refused = Client(server.port()).Post("/api/update", body);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, kBusyText);

  // Must come before the joins: the client threads wait for answers that the server cannot give
  // while the sends are held.
  held.gate.Open();
  for (auto& t : clients) t.join();
  ASSERT_TRUE(sends[0]);
  EXPECT_EQ(sends[0]->body, "success");
  ASSERT_TRUE(sends[1]);
  EXPECT_EQ(sends[1]->status, 200);
}

// A large update body is parsed into samples at a small multiple of its size, and the memory
// goes back to the system after the answer.
TEST_F(ApiServerTest, LargeUpdateBodyMemoryReturnsAfterwards) {
#ifdef __SANITIZE_ADDRESS__
  // The address sanitizer keeps freed memory in quarantine: what returns is its business.
  GTEST_SKIP() << "resident memory is the sanitizer's under ASan";
#endif
  HeldUploader uploader;
  // Opened at once so that the send passes straight through; only the unrecorded answers of this
  // sender are wanted here.
  uploader.gate.Open();
  ApiServer server(
      ApiDeps{.config = config_, .sender = uploader, .stats = stats_, .exposition = exposition_},
      ApiOptions{.port = 0});
  ASSERT_TRUE(server.StartHttp());
  std::string body = "[";
  const std::string one =
      R"({"Metric":"app.request.latency","Endpoint":"10.0.0.9","Tags":"service=web,zone=a",)"
      R"("Value":12.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})";
  while (body.size() < (size_t{31} << 20)) body += (body.size() > 1 ? "," : "") + one;
  body += "]";
  // Taken before the body is moved into the request, after which its size can no longer be relied
  // on.
  const long body_kb = static_cast<long>(body.size() / 1024);
  Client c(server.port());
  // Read after the body is built, so that building it does not count as growth. The peak is
  // restarted next to leave out earlier tests and the building of the text.
  const long before = support::SelfResidentKiB().kib;
  support::RestartSelfPeakResident();
  auto r = c.Post("/api/update", std::move(body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "success");
  const auto [after, peak] = support::SelfResidentKiB();
  // The test's own copy of the body is in the peak too.
  std::printf("body %ld kB: resident %ld kB before, peak +%ld kB, %ld kB after\n", body_kb, before,
              peak - before, after);
  // Growth must stay under one body, about 31,744 kB. Keeping the parsed samples or a copy of the
  // text would go past that. The peak is printed but not checked.
  EXPECT_LT(after - before, body_kb);
}

TEST_F(ApiServerTest, ReloadGoodAndBroken) {
  const fs::path file = root_.path() / "cfg.json";
  auto write = [&](const std::string& zk) {
    support::WriteWhole(file, R"({"ip":"127.0.0.1","zk":")" + zk +
                                  R"(","transfer":{"token":"abc"},"http":{"enabled":true},)"
                                  R"("package":{"frequency":1},"log":{"loglevel":"INFO"}})");
  };
  write("10.1.1.1:2181");
  // Loading once gives the store the path that the reload route reads again, so the later rewrites
  // of this file are what a reload sees.
  ASSERT_TRUE(config_.Load(file.string(), false));
  Start();
  write("10.2.2.2:2181");
  Reply ok = Get("/api/reload");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(config_.Get()->zk, "10.2.2.2:2181");
  EXPECT_EQ(reopened_, 1);

  struct Broken {
    std::string name;
    std::function<void()> make;
    std::string text;
  };
  // The order matters: the unreadable case leaves a directory at the path, so cases that write the
  // file have to precede it and the missing case clears it away. A directory is used because it
  // cannot be read as a file even by a privileged user, whom file permissions would not stop.
  const std::vector<Broken> broken = {
      {"unparsable", [&] { support::WriteWhole(file, "{\"zk\": "); }, "parse config file:"},
      {"refused", [&] { support::WriteWhole(file, R"({"zk":"x","package":{"frequency":0}})"); },
       "refused: package.frequency"},
      {"unreadable",
       [&] {
         fs::remove(file);
         fs::create_directories(file);
       },
       "read config file:"},
      {"missing", [&] { fs::remove_all(file); }, "is not existent"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    b.make();
    Reply r = Get("/api/reload");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("[ERROR][config][LoadConfig]"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(b.text), std::string::npos) << r.body;
    // A failed reload keeps the last good configuration as a whole; the refused file also carries
    // zk "x", which must not show up.
    EXPECT_EQ(config_.Get()->zk, "10.2.2.2:2181");
    EXPECT_EQ(reopened_, 1);
  }
  EXPECT_EQ(Get("/api/version").status, 200);
}

// The upload routes through a real transfer client to fake transfer servers: what reaches the
// wire, and the client's failures as the routes answer them.
class ApiSendTest : public ApiServerTest {
 protected:
  ApiSendTest() {
    // loop_ is already built when this body runs, and its address is known only then, so the
    // configuration is pointed at the server here, before a test calls Start.
    sender_ = &loop_.client;
    config_.Update([this](core::GlobalConfig& c) { c.transfer.addr = loop_.server.address(); });
  }
  support::Loopback loop_{config_, transfer_stats_};
};

TEST_F(ApiSendTest, UpdateRoute) {
  Start();
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  // Keys match without regard to case and unknown ones are ignored, as the numeric case shows. A
  // batch must hold one kind of value, and a mixed one is refused whole. Input that is not an
  // array of objects, the empty body included, gets one common answer.
  const std::vector<Case> cases = {
      {"numeric",
       R"([{"metric":"a.b.c","endpoint":"10.0.0.9","Value":1.5,"timestamp":5,"Extra":1}])", 200,
       "success"},
      {"text", R"([{"Metric":"a.b.c","Endpoint":"10.0.0.9","Value":"up","Timestamp":5}])", 200,
       "success"},
      {"mixed",
       R"([{"Metric":"a","Endpoint":"e","Value":"up"},{"Metric":"a","Endpoint":"e","Value":1}])",
       400, "value type is not unique,valid is float64 or string"},
      {"no endpoint", R"([{"Metric":"a.b.c","Value":1}])", 400, "metric and endpoint is null"},
      {"text no metric", R"([{"Endpoint":"e","Value":"x"}])", 400, "metric and endpoint is null"},
      {"empty", "", 400, "value type is not float64 or string"},
      {"not json", "hello", 400, "value type is not float64 or string"},
      {"object", R"({"Metric":"a"})", 400, "value type is not float64 or string"},
      {"null element", R"([null])", 400, "value type is not float64 or string"},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), 400,
       "value type is not float64 or string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post("/api/update", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
  const std::string log = root_.Log();
  EXPECT_NE(log.find("[http][Update] value type is not unique"), std::string::npos);
  EXPECT_NE(log.find("[http][Update] value type is not int64 or string hello"), std::string::npos);
  // The logged body is cut and its full size noted: 100,000 opening plus 100,000 closing brackets
  // make 200,000 bytes. A run of 5,000 brackets would mean that the cut came too late.
  EXPECT_NE(log.find("...(200000 bytes)"), std::string::npos);
  EXPECT_EQ(log.find(std::string(5000, '[')), std::string::npos);
  auto numeric = loop_.server.transfer().Samples();
  // One numeric and one text sample come from the two accepted cases, so nothing of the refused
  // batches, the mixed one included, was sent.
  ASSERT_EQ(numeric.size(), 1u);
  EXPECT_EQ(numeric[0].metric(), "a.b.c");
  EXPECT_EQ(numeric[0].value(), 1.5);
  auto text = loop_.server.transfer().StringSamples();
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].value(), "up");

  loop_.server.transfer().update.FailWith(support::Unavailable("down for test"));
  Reply failed = Post("/api/update", R"([{"Metric":"a.b.c","Endpoint":"e","Value":1}])");
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(failed.body.find("down for test"), std::string::npos) << failed.body;
}

TEST_F(ApiSendTest, UpdateAlsoSendsToGray) {
  // A non-empty name turns on the second delivery; the other update test leaves it unset and
  // reaches just the main server.
  config_.Update([](core::GlobalConfig& c) { c.transfer.gray = "transfergray"; });
  Start();
  Reply r = Post("/api/update", R"([{"Metric":"a.b.c","Endpoint":"e","Value":1}])");
  EXPECT_EQ(r.body, "success");
  EXPECT_TRUE(loop_.gray.transfer().WaitForSamples(1));
  loop_.gray.transfer().update.FailWith(support::Unavailable("gray down"));
  // The main server still accepts this sample, yet the caller gets 400: the route reports success
  // only when both deliveries work. A caller that retries may thus deliver to the main server
  // twice.
  Reply failed = Post("/api/update", R"([{"Metric":"a.b.c","Endpoint":"e","Value":1}])");
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(failed.body.find("gray down"), std::string::npos) << failed.body;
}

std::string UploadBody(const std::string& metric, const std::string& endpoint,
                       const std::string& tags, int64_t ts) {
  nlohmann::json mv = {
      {"Metric", metric}, {"Endpoint", endpoint}, {"Tags", tags}, {"Value", 1}, {"Timestamp", ts}};
  // The inner braces around mv make a one-element array, because a single object is not a key and
  // value pair; that is why the answers carry a Total of 1. dump() escapes special characters, so
  // an endpoint with a line feed still makes valid JSON.
  nlohmann::json req = {
      {"SessionId", "s-1"}, {"Ip", "10.0.0.7"}, {"Token", kToken}, {"MetricValues", {mv}}};
  return req.dump();
}

// Built as text and not through the JSON library, so that comparing it also checks the order of
// the keys and the spacing.
std::string Answer(const std::string& message, int64_t code) {
  return R"({"Message":")" + message + R"(","RetCode":)" + std::to_string(code) +
         R"(,"SessionId":"s-1","Total":1})";
}

TEST_F(ApiSendTest, UploadChecksInOrder) {
  Start();
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  const std::string good = "sys.cpu.idle";
  // Undecodable requests have no SessionId or Total in the answer, as nothing was read to fill
  // them. The case with "a|b" and the two-part metric breaks two rules and must get 110110, which
  // shows that the endpoint is checked before the metric.
  const std::vector<Case> cases = {
      {"not json", "{", 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"null element", R"({"MetricValues":[null]})", 400,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"no endpoint", UploadBody(good, "", "", 5), 400,
       Answer("metric or endpoint is null", 110103)},
      {"no metric", UploadBody("", "e", "", 5), 400, Answer("metric or endpoint is null", 110103)},
      {"bar before metric", UploadBody("cpu.idle", "a|b", "", 5), 400,
       Answer("Endpoint contains invalid character, /n or |", 110110)},
      {"line feed", UploadBody(good, "a\nb", "", 5), 400,
       Answer("Endpoint contains invalid character, /n or |", 110110)},
      {"two parts", UploadBody("cpu.idle", "e", "", 5), 400, Answer("metric invalid", 110111)},
      {"capital", UploadBody("sys.cpu.Idle", "e", "", 5), 400, Answer("metric invalid", 110111)},
      {"zero time", UploadBody(good, "e", "", 0), 400,
       Answer("timestamp invalid, less than or equal zero", 110112)},
      {"tags =b", UploadBody(good, "e", "=b", 5), 400,
       Answer("tags invalid, not in a=b format", 110113)},
      {"tags a=", UploadBody(good, "e", "a=", 5), 400,
       Answer("tags invalid, not in a=b format", 110113)},
      {"tags ab", UploadBody(good, "e", "ab", 5), 400,
       Answer("tags invalid, not in a=b format", 110113)},
      {"tags a:b=c", UploadBody(good, "e", "a:b=c", 5), 400,
       Answer("tags invalid, not in a=b format", 110113)},
      {"tags a=b", UploadBody(good, "e", "a=b", 5), 200, Answer("ok", 0)},
      {"tags a=b,c", UploadBody(good, "e", "a=b,c", 5), 200, Answer("ok", 0)},
      {"no tags", UploadBody("sys_cpu.idle", "e", "", 5), 200, Answer("ok", 0)},
  };
  int64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post("/api/upload", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    if (c.status != 200) ++refused;
  }
  // 13 of the 16 cases are refused, and each adds one to the failure counter, undecodable bodies
  // included. The other three are the requests that the transfer server received.
  EXPECT_EQ(stats_.third_part_failed_num.load(), refused);
  auto sent = loop_.server.transfer().update.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].token(), kToken);
  EXPECT_EQ(sent[0].sessionid(), "s-1");
  EXPECT_EQ(transfer_stats_.third_part_success_num.load(), 3);
  EXPECT_EQ(root_.Log().find(kToken), std::string::npos);
}

TEST_F(ApiSendTest, UploadSendFailures) {
  config_.Update([](core::GlobalConfig& c) { c.transfer.gray = "transfergray"; });
  Start();
  loop_.gray.transfer().update.FailWith(support::Unavailable("gray down"));
  Reply gray = Post("/api/upload", UploadBody("sys.cpu.idle", "e", "", 5));
  EXPECT_EQ(gray.status, 400);
  EXPECT_NE(gray.body.find("gray down"), std::string::npos) << gray.body;
  // A failed second delivery has its own counter, so the main failure count stays at 0 although
  // the caller sees 400 in both situations.
  EXPECT_EQ(stats_.third_part_gray_failed_num.load(), 1);
  EXPECT_EQ(stats_.third_part_failed_num.load(), 0);

  loop_.server.transfer().update.FailWith(support::Unavailable("main down"));
  Reply main = Post("/api/upload", UploadBody("sys.cpu.idle", "e", "", 5));
  EXPECT_EQ(main.status, 400);
  auto answer = nlohmann::json::parse(main.body);
  EXPECT_EQ(answer["RetCode"], upload::kRetCallFailed);
  EXPECT_NE(answer["Message"].get<std::string>().find("main down"), std::string::npos);
  EXPECT_EQ(stats_.third_part_failed_num.load(), 1);
  // Still 1 from the first request: a failure of the main delivery is not counted a second time
  // under gray.
  EXPECT_EQ(stats_.third_part_gray_failed_num.load(), 1);
  EXPECT_EQ(main.body.find(kToken), std::string::npos);
}

TEST_F(ApiServerTest, MetricsPassPromtoolAndGzip) {
  Start();
  Reply plain = Get("/api/metrics");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, metrics::kExpositionContentType);
  EXPECT_TRUE(plain.content_encoding.empty());
  EXPECT_NE(plain.body.find("process_resident_memory_bytes"), std::string::npos);

  const fs::path file = root_.path() / "metrics.txt";
  support::WriteWhole(file, plain.body);
  // Error output is merged into the pipe so that the tool's complaints appear in the failure
  // message. If the tool is not installed, the shell exits with a non-zero status and the test
  // fails too.
  const std::string cmd = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The pipe is read to its end first, so the tool cannot stall on a full pipe. pclose gives a
  // wait status, whose exit code has a meaning only after WIFEXITED holds.
  const int rc = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0) << "promtool (package prometheus) said: " << out;

  Reply gz = Get("/api/metrics", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.content_encoding, "gzip");
  ASSERT_GE(gz.body.size(), 2u);
  // 0x1f 0x8b are the two bytes that open a gzip stream, so the body is really compressed and not
  // just labelled so. The size check above keeps the indexing within bounds.
  EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz.body[1]), 0x8b);
}

TEST_F(ApiSendTest, StatsRoute) {
  Start();
  Reply ok = Post("/api/upload", UploadBody("sys.cpu.idle", "e", "", 5));
  ASSERT_EQ(ok.status, 200);
  // The unparsable body is there to raise the failure counter; together with the good upload it
  // gives one success and one failure below.
  Post("/api/upload", "{");
  Reply r = Get("/api/stats");
  EXPECT_EQ(r.status, 200);
  auto s = nlohmann::json::parse(r.body);
  const std::string sfx(kStatsKeySuffix);
  std::vector<std::string> sections;
  for (auto& [k, v] : s.items()) sections.push_back(k);
  // The parsed object iterates in key order, so the list can be compared directly. Sections are
  // present even though the fixture gives the statistics just one source, the transfer counters.
  EXPECT_EQ(sections, (std::vector<std::string>{"buildin", "data", "hbsconninfo", "plugin", "proc",
                                                "thirdpart", "transfer", "transferconninfo"}));
  EXPECT_EQ(s["thirdpart"]["telvar3.thirdpart.success.data" + sfx], 1);
  EXPECT_EQ(s["thirdpart"]["telvar3.thirdpart.failed.req" + sfx], 1);
  EXPECT_EQ(s["data"]["telvar3.collect.total.data" + sfx], 0);
  // A lower bound, because the number of threads in the process depends on the server and the
  // loopback services and is not fixed.
  EXPECT_GE(s["proc"]["telvar3.collect.threads.num" + sfx].get<int>(), 3);
  EXPECT_TRUE(s["proc"].contains("telvar3.collect.memUsage(m)" + sfx));
  EXPECT_TRUE(s["proc"].contains("telvar3.collect.startTime" + sfx));
  EXPECT_TRUE(s["plugin"]["telvar3.collect.plugin.failed.num" + sfx].empty());
}

TEST_F(ApiServerTest, ProfilingRoutes) {
  Start();
  Reply index = Get("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("/debug/pprof/cmdline"), std::string::npos);
  // The redirect adds a slash here, the reverse of /api/config/, which loses one.
  EXPECT_EQ(Get("/debug/pprof").status, 301);
  for (const char* name : {"heap", "block", "threadcreate", "mutex", "stacks", "trace"}) {
    Reply r = Get(std::string("/debug/pprof/") + name);
    EXPECT_EQ(r.status, 501) << name;
    EXPECT_EQ(r.body, kNoProfiler);
  }
  Reply cmdline = Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("api_tests"), std::string::npos);

  EXPECT_EQ(Get("/debug/pprof/symbol").body, "num_symbols: 1\n");
  const auto addr = reinterpret_cast<uintptr_t>(&::getpid);
  // The body is a list of addresses joined by plus signs: one real function, one address that
  // belongs to no function, and one item that is not a number. The bad items must not spoil the
  // answer for the good one.
  Reply sym = Post("/debug/pprof/symbol", fmt::format("{:#x}+0x1+zz", addr));
  EXPECT_EQ(sym.status, 200);
  EXPECT_NE(sym.body.find(fmt::format("{:#x} ", addr)), std::string::npos) << sym.body;
  EXPECT_NE(sym.body.find("getpid"), std::string::npos) << sym.body;

  // The fake clock ends the period at once.
  Reply profile = Get("/debug/pprof/profile?seconds=2");
  // Profiling depends on what the build offers, so both outcomes are accepted: a binary profile
  // with 400 for a zero or non-numeric period, or 501.
  if (CpuProfilerAvailable()) {
    EXPECT_EQ(profile.status, 200) << profile.body;
    EXPECT_FALSE(profile.body.empty());
    EXPECT_EQ(profile.content_type, "application/octet-stream");
    EXPECT_EQ(Get("/debug/pprof/profile?seconds=0").status, 400);
    EXPECT_EQ(Get("/debug/pprof/profile?seconds=x").status, 400);
  } else {
    EXPECT_EQ(profile.status, 501);
  }
}

}  // namespace
}  // namespace api
