#include "control/heartbeat_client.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include "core/log.h"
#include "rpc/call_error.h"
#include "rpc/proto_text.h"
#include "rpc/uuid.h"
#include "telvar3.grpc.pb.h"

namespace control {
namespace {

using Stub = telvar3::HeartBeater::Stub;

// The log lines of one operation; each takes the connection's address and then the body or
// the error text.
struct CallLines {
  const char* no_conn;   // error: the pool's failure text only
  const char* request;   // debug
  const char* failed;    // error
  const char* response;  // at response_level
  core::Level response_level;
};

constexpr CallLines kMinePlugins{
    "[grpc][MinePlugins] get hbs connection failed: %s",
    "[grpc][MinePlugins] request to hbs %s,body: %s",
    "[grpc][MinePlugins] sync my plugins from hbs %s failed: %s",
    "[grpc][MinePlugins] response from hbs %s,body: %s",
    core::Level::kInfo,
};
constexpr CallLines kAlive{
    "[grpc][MineHeartbeatAlive] get hbs connection failed: %s",
    "[grpc][MineHeartbeatAlive] request to hbs %s,body: %s",
    "[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s",
    "[grpc][MineHeartbeatAlive] response from hbs %s,body: %s",
    core::Level::kInfo,
};
constexpr CallLines kKeywords{
    "[grpc][MineKernelLogKeywords] get hbs connection failed: %s",
    "[grpc][MineKernelLogKeywords] request to hbs %s,body: %s",
    "[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s",
    "[grpc][MineKernelLogKeywords] response from hbs %s,body: %s",
    core::Level::kInfo,
};
constexpr CallLines kVersion{
    "[grpc][ReportVersion] get hbs connection failed: %s",
    "[grpc][ReportVersion] request to hbs %s,body: %s",
    "[grpc][ReportVersion] report version to hbs %s failed: %s",
    "[grpc][ReportVersion] response from hbs %s,body: %s",
    core::Level::kDebug,
};

// An answer's text in its response line: far more than an ordinary answer (a few rules, plugins
// and watched names), so that those lines stay whole, while one naming 100,000 processes no
// longer writes megabytes per sync.
constexpr size_t kMaxAnswerLogBytes = 64 * 1024;

// The keyword answer as the log shows it: the rules without their ModifyTime, and the
// session id.
std::string KeywordsText(const telvar3::KernelLogConfResponse& resp) {
  telvar3::KernelLogConfResponse shown = resp;
  for (auto& rule : *shown.mutable_klogconfs()) rule.clear_modifytime();
  return rpc::RequestText(shown);
}

template <typename Resp>
std::string AnswerText(const Resp& resp) {
  if constexpr (std::is_same_v<Resp, telvar3::KernelLogConfResponse>) {
    return KeywordsText(resp);
  } else {
    return rpc::RequestText(resp);
  }
}

}  // namespace

HeartbeatClient::HeartbeatClient(core::ConfigStore& config, core::Clock& clock,
                                 rpc::GrpcCache& pool, rpc::PoolStats& stats,
                                 metrics::Registry& registry)
    : config_(config), clock_(clock), pool_(pool), stats_(stats), gauges_(registry) {}

void HeartbeatClient::CountNewConn() {
  const int64_t n = stats_.hbs_create_grpc_connections.fetch_add(1) + 1;
  gauges_.hbs_conn_create_nums.WithLabelValues({"HbsCreate"}).Set(static_cast<double>(n));
}

namespace {

// The steps all four operations share. req gets its session id here; invoke makes the call.
template <typename Req, typename Resp, typename Invoke, typename OnNew>
std::expected<Resp, std::string> Call(const CallLines& lines, int64_t timeout_s,
                                      rpc::GrpcCache& pool, OnNew on_new, Req& req, Invoke invoke) {
  auto taken = pool.GetOneHbsConn();
  if (!taken) {
    core::ERRORF(lines.no_conn, taken.error());
    return std::unexpected(taken.error());
  }
  rpc::GrpcConn& conn = taken->conn;
  rpc::ConnReturner give_back(conn);  // runs after the context below is released
  const std::string addr = conn.addr;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::min(std::chrono::seconds(timeout_s), core::kMaxWait));
  if (taken->is_new) on_new();

  req.set_sessionid(rpc::NewUuid());
  if (core::LogEnabled(core::Level::kDebug)) {
    core::DEBUGF(lines.request, addr, rpc::RequestText(req));
  }
  Resp resp;
  // gRPC may finish a loopback call before an already-passed deadline fires, so a time-out
  // of 0 or less fails here, the way the library reports an expired deadline.
  const grpc::Status status =
      timeout_s <= 0 ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")
                     : invoke(*telvar3::HeartBeater::NewStub(conn.channel), &ctx, req, &resp);
  if (!status.ok()) {
    std::string err = rpc::CallErrorText(status);
    core::ERRORF(lines.failed, addr, err);
    return std::unexpected(std::move(err));
  }
  if (core::LogEnabled(lines.response_level)) {
    core::LogWrite(lines.response_level,
                   core::Sprintf(lines.response, addr,
                                 core::LogExcerpt(AnswerText(resp), kMaxAnswerLogBytes)));
  }
  return resp;
}

}  // namespace

std::expected<telvar3::MonitorItemsResponse, std::string> HeartbeatClient::MinePlugins(
    const std::string& ip) {
  telvar3::MonitorItemsRequest req;
  req.set_ip(ip);
  return Call<telvar3::MonitorItemsRequest, telvar3::MonitorItemsResponse>(
      kMinePlugins, config_.Get()->heartbeat.timeout, pool_, [this] { CountNewConn(); }, req,
      [](Stub& stub, grpc::ClientContext* ctx, const auto& r, auto* resp) {
        return stub.MonitorItems(ctx, r, resp);
      });
}

std::expected<telvar3::HeartbeatAliveResponse, std::string> HeartbeatClient::MineHeartbeatAlive(
    int64_t count, const std::string& ip) {
  telvar3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_timestamp(clock_.UnixNow());
  req.set_count(count);
  return Call<telvar3::HeartbeatAliveRequest, telvar3::HeartbeatAliveResponse>(
      kAlive, config_.Get()->heartbeat.timeout, pool_, [this] { CountNewConn(); }, req,
      [](Stub& stub, grpc::ClientContext* ctx, const auto& r, auto* resp) {
        return stub.HeartbeatAlive(ctx, r, resp);
      });
}

std::expected<telvar3::KernelLogConfResponse, std::string> HeartbeatClient::MineKernelLogKeywords(
    const std::string& ip) {
  telvar3::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_timestamp(clock_.UnixNow());
  return Call<telvar3::KernelLogConfRequest, telvar3::KernelLogConfResponse>(
      kKeywords, config_.Get()->heartbeat.timeout, pool_, [this] { CountNewConn(); }, req,
      [](Stub& stub, grpc::ClientContext* ctx, const auto& r, auto* resp) {
        return stub.KernelLogConf(ctx, r, resp);
      });
}

std::expected<void, std::string> HeartbeatClient::ReportVersion(const std::string& ip,
                                                                const std::string& version) {
  telvar3::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  auto resp = Call<telvar3::ReportVersionRequest, telvar3::ReportVersionResponse>(
      kVersion, config_.Get()->heartbeat.timeout, pool_, [this] { CountNewConn(); }, req,
      [](Stub& stub, grpc::ClientContext* ctx, const auto& r, auto* resp) {
        return stub.ReportVersion(ctx, r, resp);
      });
  if (!resp) return std::unexpected(std::move(resp.error()));
  return {};
}

}  // namespace control
