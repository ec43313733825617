/*
 * Runs OneShotUpload against a real API server and checks the line and exit status it returns. A
 * post goes from the function to the API on a loopback port, and from there through the loopback
 * client to an in-process transfer server, whose call count and samples show what arrived. The
 * fixture builds this chain for each test. The cases cover text too short to send, an accepted
 * sample, a refused one, a port with no agent and a proxy in the environment.
 */
#include "core/one_shot_upload.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "api/api_server.h"
#include "metrics/exposition.h"
#include "support/pipeline.h"
#include "support/scoped_env.h"

namespace core {
namespace {

// The agent's real API on a free loopback port, sending to an in-process transfer server.
class OneShotUploadTest : public ::testing::Test {
 protected:
  // The transfer server's address is known only once loop_ exists, so the configuration is filled
  // in here, before the API server starts. Port 0 lets the kernel pick a free port, which the
  // tests read back with port().
  OneShotUploadTest() : loop_(config_, transfer_stats_), exposition_(registry_) {
    auto cfg = support::PipelineConfig(root_.path(), loop_.server.address());
    cfg->ip = "127.0.0.1";
    cfg->http.enabled = true;
    config_.Set(cfg);
    server_ = std::make_unique<api::ApiServer>(
        api::ApiDeps{
            .config = config_, .sender = loop_.client, .stats = stats_, .exposition = exposition_},
        api::ApiOptions{.port = 0});
    auto started = server_->StartHttp();
    // An ASSERT cannot be used in a constructor because it returns from the function, so a failed
    // start is only recorded here.
    EXPECT_TRUE(started) << started.error();
  }

  // The order matters: loop_ is built from config_ and transfer_stats_, and exposition_ from
  // registry_. server_ comes last so that it is destroyed before the objects it was given.
  support::TempRoot root_;
  ConfigStore config_;
  upload::TransferStats transfer_stats_;
  support::Loopback loop_;
  metrics::Registry registry_;
  metrics::ExpositionHandler exposition_;
  api::AgentStats stats_{api::StatsSources{}};
  std::unique_ptr<api::ApiServer> server_;
};

// A loopback port on which nothing listens: bound and closed again.
int FreePort() {
  // The zeroed address asks for port 0, so the kernel chooses one and getsockname tells which. A
  // return of 0 means failure.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(OneShotUploadTest, ShortTextIsRefusedWithoutARequest) {
  // The longest text here has 31 characters. The zero call count afterwards shows that none of the
  // three got as far as the transfer server.
  for (const std::string& text : {std::string(), std::string("[]"), std::string(31, 'x')}) {
    const OneShotResult r = OneShotUpload(server_->port(), text);
    EXPECT_EQ(r.line, "invalid input " + text);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(loop_.server.transfer().update.CallCount(), 0u);
}

TEST_F(OneShotUploadTest, SuccessRefusalAndNoAgent) {
  const std::string good =
      R"([{"Metric":"app.requests.count","Endpoint":"127.0.0.1","Value":3,"Timestamp":1700000000}])";
  const OneShotResult ok = OneShotUpload(server_->port(), good);
  EXPECT_EQ(ok.line, "success");
  EXPECT_EQ(ok.status, 0);
  ASSERT_EQ(loop_.server.transfer().update.CallCount(), 1u);
  EXPECT_EQ(loop_.server.transfer().Samples().at(0).metric(), "app.requests.count");

  // The sample lacks only its Endpoint and is long enough to be sent, so the refusal is about its
  // content and not its length.
  const OneShotResult refused = OneShotUpload(
      server_->port(), R"([{"Metric":"app.requests.count","Value":3,"Timestamp":1700000000}])");
  EXPECT_EQ(refused.line, "error: metric and endpoint is null");
  EXPECT_EQ(refused.status, 1);

  const int port = FreePort();
  ASSERT_NE(port, 0);
  const OneShotResult none = OneShotUpload(port, good);
  EXPECT_TRUE(none.line.starts_with("error: ")) << none.line;
  // The prefix "error: " is 7 characters long, so a greater size means that a reason follows it.
  EXPECT_GT(none.line.size(), 7u);
  EXPECT_EQ(none.status, 1);
}

// Sets an environment variable for one scope and puts the old value back.
// A proxy in the environment must not carry the loopback post away: one that nothing answers
// would turn every upload into an error.
TEST_F(OneShotUploadTest, IgnoresAProxyForTheLoopbackApi) {
  support::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(FreePort()));
  // Both spellings are overridden so that a loopback exemption inherited from the environment
  // cannot make the test pass by itself.
  support::ScopedEnv no_proxy("no_proxy", "");
  support::ScopedEnv no_proxy_upper("NO_PROXY", "");
  const OneShotResult ok = OneShotUpload(
      server_->port(),
      R"([{"Metric":"app.requests.count","Endpoint":"127.0.0.1","Value":3,"Timestamp":1}])");
  EXPECT_EQ(ok.line, "success");
}

}  // namespace
}  // namespace core
