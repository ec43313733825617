#include "control/heartbeat_client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/async_unary_call.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/log.h"
#include "core/task_group.h"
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
// The answer to this report is logged at debug level, while the other three operations log theirs
// at info.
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
  // fetch_add returns the value before the addition, so 1 is added again to include this
  // connection: the first one sets the gauge to 1.
  const int64_t n = stats_.hbs_create_grpc_connections.fetch_add(1) + 1;
  gauges_.hbs_conn_create_nums.WithLabelValues({"HbsCreate"}).Set(static_cast<double>(n));
}

namespace {

// A connection taken for one call, with the call's deadline set; the connection goes back to
// the pool when this is destroyed, after the context.
struct CallSetup {
  explicit CallSetup(rpc::TakenConn t) : taken(std::move(t)), give_back(taken.conn) {}
  rpc::TakenConn taken;
  rpc::ConnReturner give_back;
  grpc::ClientContext ctx;
  std::string addr = taken.conn.addr;
};

// The steps before a call: takes the connection, sets the deadline, gives req its session id
// and logs the request. The pool's failure text (logged here) when no connection could be had.
template <typename Req, typename OnNew>
std::expected<std::unique_ptr<CallSetup>, std::string> BeginCall(const CallLines& lines,
                                                                 int64_t timeout_s,
                                                                 rpc::GrpcCache& pool, OnNew on_new,
                                                                 Req& req) {
  auto taken = pool.GetOneHbsConn();
  if (!taken) {
    core::ERRORF(lines.no_conn, taken.error());
    return std::unexpected(taken.error());
  }
  auto setup = std::make_unique<CallSetup>(std::move(*taken));
  setup->ctx.set_deadline(std::chrono::system_clock::now() +
                          std::min(std::chrono::seconds(timeout_s), core::kMaxWait));
  if (setup->taken.is_new) on_new();
  req.set_sessionid(rpc::NewUuid());
  if (core::LogEnabled(core::Level::kDebug)) {
    core::DEBUGF(lines.request, setup->addr, rpc::RequestText(req));
  }
  return setup;
}

// gRPC may finish a loopback call before an already-passed deadline fires, so a time-out of 0
// or less fails without a call, the way the library reports an expired deadline.
grpc::Status ExpiredDeadline() {
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
}

// The step after a call: logs the failure or the answer.
template <typename Resp>
std::expected<Resp, std::string> EndCall(const CallLines& lines, const std::string& addr,
                                         const grpc::Status& status, Resp&& resp) {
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
  return std::move(resp);
}

// One blocking call on the caller's thread; invoke makes it.
template <typename Req, typename Resp, typename Invoke, typename OnNew>
std::expected<Resp, std::string> Call(const CallLines& lines, int64_t timeout_s,
                                      rpc::GrpcCache& pool, OnNew on_new, Req& req, Invoke invoke) {
  auto setup = BeginCall(lines, timeout_s, pool, on_new, req);
  if (!setup) return std::unexpected(std::move(setup.error()));
  Resp resp;
  const grpc::Status status =
      timeout_s <= 0 ? ExpiredDeadline()
                     : invoke(*telvar3::HeartBeater::NewStub((*setup)->taken.conn.channel),
                              &(*setup)->ctx, req, &resp);
  return EndCall(lines, (*setup)->addr, status, std::move(resp));
}

// One call started on a completion queue. Members go in reverse order: the reader before the
// context, the context before the connection goes back.
template <typename Req, typename Resp>
struct AsyncCall final : HeartbeatCalls::Pending {
  AsyncCall(const CallLines& l, std::unique_ptr<CallSetup> s, Req r, CallDone<Resp> d)
      : lines(l),
        setup(std::move(s)),
        stub(telvar3::HeartBeater::NewStub(setup->taken.conn.channel)),
        req(std::move(r)),
        done(std::move(d)) {}

  void Finish() override {
    auto result = EndCall(lines, setup->addr, status, std::move(resp));
    reader.reset();
    stub.reset();
    setup.reset();  // the connection goes back before the outcome is handed on
    done(std::move(result));
  }

  const CallLines& lines;
  std::unique_ptr<CallSetup> setup;
  std::unique_ptr<Stub> stub;
  Req req;
  CallDone<Resp> done;
  Resp resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader;
};

// Begins one call on calls' queue; prepare makes it from the stub, the context, the request
// and the queue.
template <typename Req, typename Resp, typename Prepare, typename OnNew>
void StartCall(const CallLines& lines, int64_t timeout_s, rpc::GrpcCache& pool, OnNew on_new,
               Req req, HeartbeatCalls& calls, Prepare prepare, CallDone<Resp> done) {
  auto setup = BeginCall(lines, timeout_s, pool, on_new, req);
  if (!setup) {
    done(std::unexpected(std::move(setup.error())));
    return;
  }
  if (timeout_s <= 0) {
    auto result = EndCall(lines, (*setup)->addr, ExpiredDeadline(), Resp{});
    setup->reset();
    done(std::move(result));
    return;
  }
  auto* call = new AsyncCall<Req, Resp>(lines, std::move(*setup), std::move(req), std::move(done));
  call->reader = prepare(*call->stub, &call->setup->ctx, call->req, calls.Queue());
  call->reader->StartCall();
  // From here the queue's thread owns and deletes the call.
  call->reader->Finish(&call->resp, &call->status, call);
}

}  // namespace

HeartbeatCalls::HeartbeatCalls(std::string thread_name)
    : thread_([this, name = std::move(thread_name)] {
        core::NameThisThread(name);
        void* tag = nullptr;
        bool ok = false;
        while (queue_.Next(&tag, &ok)) {
          std::unique_ptr<Pending> call(static_cast<Pending*>(tag));
          call->Finish();
        }
      }) {}

HeartbeatCalls::~HeartbeatCalls() { Shutdown(); }

void HeartbeatCalls::Shutdown() {
  std::call_once(shut_, [this] {
    queue_.Shutdown();
    if (thread_.joinable()) thread_.join();
  });
}

void HeartbeatClient::StartMinePlugins(const std::string& ip,
                                       CallDone<telvar3::MonitorItemsResponse> done) {
  telvar3::MonitorItemsRequest req;
  req.set_ip(ip);
  StartCall<telvar3::MonitorItemsRequest, telvar3::MonitorItemsResponse>(
      kMinePlugins, config_.Get()->heartbeat.timeout, pool_, [this] { CountNewConn(); },
      std::move(req), calls_,
      [](Stub& stub, grpc::ClientContext* ctx, const auto& r, grpc::CompletionQueue* cq) {
        return stub.PrepareAsyncMonitorItems(ctx, r, cq);
      },
      std::move(done));
}

void HeartbeatClient::StartMineHeartbeatAlive(int64_t count, const std::string& ip,
                                              CallDone<telvar3::HeartbeatAliveResponse> done) {
  telvar3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_timestamp(clock_.UnixNow());
  req.set_count(count);
  StartCall<telvar3::HeartbeatAliveRequest, telvar3::HeartbeatAliveResponse>(
      kAlive, config_.Get()->heartbeat.timeout, pool_, [this] { CountNewConn(); }, std::move(req),
      calls_,
      [](Stub& stub, grpc::ClientContext* ctx, const auto& r, grpc::CompletionQueue* cq) {
        return stub.PrepareAsyncHeartbeatAlive(ctx, r, cq);
      },
      std::move(done));
}

void HeartbeatClient::StartMineKernelLogKeywords(const std::string& ip,
                                                 CallDone<telvar3::KernelLogConfResponse> done) {
  telvar3::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_timestamp(clock_.UnixNow());
  StartCall<telvar3::KernelLogConfRequest, telvar3::KernelLogConfResponse>(
      kKeywords, config_.Get()->heartbeat.timeout, pool_, [this] { CountNewConn(); },
      std::move(req), calls_,
      [](Stub& stub, grpc::ClientContext* ctx, const auto& r, grpc::CompletionQueue* cq) {
        return stub.PrepareAsyncKernelLogConf(ctx, r, cq);
      },
      std::move(done));
}

void HeartbeatClient::StartReportVersion(const std::string& ip, const std::string& version,
                                         CallDone<void> done) {
  telvar3::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  StartCall<telvar3::ReportVersionRequest, telvar3::ReportVersionResponse>(
      kVersion, config_.Get()->heartbeat.timeout, pool_, [this] { CountNewConn(); }, std::move(req),
      calls_,
      [](Stub& stub, grpc::ClientContext* ctx, const auto& r, grpc::CompletionQueue* cq) {
        return stub.PrepareAsyncReportVersion(ctx, r, cq);
      },
      WithoutAnswer(std::move(done)));
}

std::expected<telvar3::MonitorItemsResponse, std::string> HeartbeatClient::MinePlugins(
    const std::string& ip) {
  telvar3::MonitorItemsRequest req;
  req.set_ip(ip);
  // The types are spelled out because Resp appears in no parameter of Call and can't be deduced.
  // The lambdas are used only during Call, so capturing this is enough.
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
  // Taken when the request is built, before any wait for a connection.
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
  // Call has already logged the response body, so only success or the error text is passed on.
  auto resp = Call<telvar3::ReportVersionRequest, telvar3::ReportVersionResponse>(
      kVersion, config_.Get()->heartbeat.timeout, pool_, [this] { CountNewConn(); }, req,
      [](Stub& stub, grpc::ClientContext* ctx, const auto& r, auto* resp) {
        return stub.ReportVersion(ctx, r, resp);
      });
  if (!resp) return std::unexpected(std::move(resp.error()));
  return {};
}

}  // namespace control
