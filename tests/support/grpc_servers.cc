#include "grpc_servers.h"

#include <gtest/gtest.h>

namespace support {
namespace {

template <typename Req, typename Resp>
grpc::Status EchoTransfer(const Req& req, Resp* resp) {
  resp->set_total(req.metricvalues_size());
  resp->set_invalid(0);
  resp->set_latency(0);
  resp->set_message("ok");
  resp->set_sessionid(req.sessionid());
  return grpc::Status::OK;
}

template <typename Req, typename Resp>
grpc::Status EchoSession(const Req& req, Resp* resp) {
  resp->set_sessionid(req.sessionid());
  return grpc::Status::OK;
}

size_t SampleTotal(const auto& calls) {
  size_t n = 0;
  for (const auto& c : calls) n += static_cast<size_t>(c.request.metricvalues_size());
  return n;
}

}  // namespace

std::shared_ptr<grpc::Channel> LoopbackChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// ---- FakeTransfer ----

FakeTransfer::FakeTransfer()
    : update(EchoTransfer<telvar3::TransferRequest, telvar3::TransferResponse>),
      string_update(EchoTransfer<telvar3::TransferStringRequest, telvar3::TransferStringResponse>) {
}

std::vector<FakeTransfer::Sample> FakeTransfer::Samples() const {
  std::vector<Sample> out;
  for (const auto& req : update.Requests()) {
    out.insert(out.end(), req.metricvalues().begin(), req.metricvalues().end());
  }
  return out;
}

std::vector<FakeTransfer::StringSample> FakeTransfer::StringSamples() const {
  std::vector<StringSample> out;
  for (const auto& req : string_update.Requests()) {
    out.insert(out.end(), req.metricvalues().begin(), req.metricvalues().end());
  }
  return out;
}

bool FakeTransfer::WaitForSamples(size_t n, milliseconds timeout) const {
  return update.WaitUntil([n](const auto& calls) { return SampleTotal(calls) >= n; }, timeout);
}

bool FakeTransfer::WaitForStringSamples(size_t n, milliseconds timeout) const {
  return string_update.WaitUntil([n](const auto& calls) { return SampleTotal(calls) >= n; },
                                 timeout);
}

void FakeTransfer::Reset() {
  update.Reset();
  string_update.Reset();
}

void FakeTransfer::ClearRecord() {
  update.ClearRecord();
  string_update.ClearRecord();
}

void FakeTransfer::Interrupt() {
  update.Interrupt();
  string_update.Interrupt();
}

void FakeTransfer::Resume() {
  update.Resume();
  string_update.Resume();
}

grpc::Status FakeTransfer::Update(grpc::ServerContext* ctx, const telvar3::TransferRequest* req,
                                  telvar3::TransferResponse* resp) {
  return update.Invoke(ctx, *req, resp);
}

grpc::Status FakeTransfer::StringUpdate(grpc::ServerContext* ctx,
                                        const telvar3::TransferStringRequest* req,
                                        telvar3::TransferStringResponse* resp) {
  return string_update.Invoke(ctx, *req, resp);
}

// ---- FakeHeartBeater ----

FakeHeartBeater::FakeHeartBeater()
    : kernel_log_conf(EchoSession<telvar3::KernelLogConfRequest, telvar3::KernelLogConfResponse>),
      heartbeat_alive(
          [](const telvar3::HeartbeatAliveRequest& req, telvar3::HeartbeatAliveResponse* resp) {
            resp->set_ip(req.ip());
            resp->set_count(req.count());
            resp->set_timestamp(req.timestamp());
            return grpc::Status::OK;
          }),
      monitor_items(EchoSession<telvar3::MonitorItemsRequest, telvar3::MonitorItemsResponse>),
      report_version(EchoSession<telvar3::ReportVersionRequest, telvar3::ReportVersionResponse>) {}

void FakeHeartBeater::Reset() {
  kernel_log_conf.Reset();
  heartbeat_alive.Reset();
  monitor_items.Reset();
  report_version.Reset();
}

void FakeHeartBeater::ClearRecord() {
  kernel_log_conf.ClearRecord();
  heartbeat_alive.ClearRecord();
  monitor_items.ClearRecord();
  report_version.ClearRecord();
}

void FakeHeartBeater::Interrupt() {
  kernel_log_conf.Interrupt();
  heartbeat_alive.Interrupt();
  monitor_items.Interrupt();
  report_version.Interrupt();
}

void FakeHeartBeater::Resume() {
  kernel_log_conf.Resume();
  heartbeat_alive.Resume();
  monitor_items.Resume();
  report_version.Resume();
}

grpc::Status FakeHeartBeater::KernelLogConf(grpc::ServerContext* ctx,
                                            const telvar3::KernelLogConfRequest* req,
                                            telvar3::KernelLogConfResponse* resp) {
  return kernel_log_conf.Invoke(ctx, *req, resp);
}

grpc::Status FakeHeartBeater::HeartbeatAlive(grpc::ServerContext* ctx,
                                             const telvar3::HeartbeatAliveRequest* req,
                                             telvar3::HeartbeatAliveResponse* resp) {
  return heartbeat_alive.Invoke(ctx, *req, resp);
}

grpc::Status FakeHeartBeater::MonitorItems(grpc::ServerContext* ctx,
                                           const telvar3::MonitorItemsRequest* req,
                                           telvar3::MonitorItemsResponse* resp) {
  return monitor_items.Invoke(ctx, *req, resp);
}

grpc::Status FakeHeartBeater::ReportVersion(grpc::ServerContext* ctx,
                                            const telvar3::ReportVersionRequest* req,
                                            telvar3::ReportVersionResponse* resp) {
  return report_version.Invoke(ctx, *req, resp);
}

// ---- FakeGrpcServer ----

FakeGrpcServer::FakeGrpcServer(FakeServerOptions options) : options_(std::move(options)) {
  if (!Start(options_.port)) {
    ADD_FAILURE() << "fake gRPC server could not listen on " << options_.host << ":"
                  << options_.port;
  }
}

FakeGrpcServer::~FakeGrpcServer() { Stop(); }

std::string FakeGrpcServer::address() const { return options_.host + ":" + std::to_string(port_); }

bool FakeGrpcServer::Start(int port) {
  transfer_.Resume();
  heartbeat_.Resume();
  grpc::ServerBuilder builder;
  // Without this a second server could share the port, and a restarted one
  // could split connections with a stale one.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound = 0;
  builder.AddListeningPort(options_.host + ":" + std::to_string(port),
                           grpc::InsecureServerCredentials(), &bound);
  if (options_.transfer) builder.RegisterService(&transfer_);
  if (options_.heartbeat) builder.RegisterService(&heartbeat_);
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    server_.reset();
    return false;
  }
  port_ = bound;
  return true;
}

void FakeGrpcServer::Stop() {
  if (!server_) return;
  transfer_.Interrupt();
  heartbeat_.Interrupt();
  // Calls still running after the grace time are cancelled by gRPC.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
}

bool FakeGrpcServer::Restart() {
  Stop();
  if (port_ == 0) return Start(options_.port);
  return Start(port_);
}

}  // namespace support
