#include "upload/transfer.h"

#include <grpc/slice.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <chrono>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "rpc/call_error.h"
#include "rpc/proto_text.h"
#include "rpc/uuid.h"
#include "telvar3.grpc.pb.h"
#include "upload/stats.h"

namespace upload {
namespace {

constexpr char kZkAddrFailed[] = "get transfer addr from zk failed";
constexpr char kGrayZkAddrFailed[] = "get UpdateGary addr from zk failed";
constexpr char kTokenEmpty[] = "Third part request token is empty";

// The deadline runs from the moment the context is made.
void SetDeadline(grpc::ClientContext& ctx, int64_t timeout_s) {
  // gRPC takes an absolute time here, so work done between this line and the call counts against
  // the time-out. With a time-out of 5 seconds and 1 second spent encoding and logging, the call
  // has 4 seconds left.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_s));
}

// A time-out of 0 or less means a deadline that has already passed. gRPC may
// still complete a loopback call before its deadline timer fires, so such a
// call is failed here, the way the library reports an expired deadline.
bool Expired(int64_t timeout_s) { return timeout_s <= 0; }
grpc::Status ExpiredStatus() {
  // Callers treat this like any failed status, so CallErrorText gives "rpc error: code =
  // DEADLINE_EXCEEDED desc = Deadline Exceeded". In Update it also clears the address from the
  // pool, although nothing was sent.
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
}

std::string InstanceAddr(const discovery::Instance& in) {
  return in.ip + ":" + std::to_string(in.port);
}

// A template because the two response messages are separate generated types that merely share
// these accessor names. The order of the Field calls is the order of the keys in the log record.
// Other code reaches it through the two ResponseRecordJson overloads.
template <typename Resp>
std::string ResponseRecord(const Resp& resp) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject()
      .Field("Total", resp.total())
      .Field("Invalid", resp.invalid())
      .Field("Latency", resp.latency())
      .Field("Message", resp.message())
      .Field("SessionId", resp.sessionid())
      .EndObject();
  return out;
}

// The request log line's body: the request as it goes out, without its token.
std::string RequestBody(std::string_view session_id, std::string_view ip,
                        std::span<const Sample> samples) {
  telvar3::TransferRequest req;
  req.set_sessionid(std::string(session_id));
  req.set_ip(std::string(ip));
  sample::AppendSamples(samples, &req);
  return rpc::RequestText(req);
}

// The request's wire bytes, encoded straight into the slice that the
// transport sends: a batch goes out without building the message and without
// a copy of its bytes.
grpc::ByteBuffer EncodeRequest(std::string_view session_id, std::string_view ip,
                               std::span<const Sample> samples, std::string_view token) {
  // The size and the encoding below must be worked out from the same four values. The slice is
  // sent at its full length, so a size that differs from what the encoder writes would either
  // overrun the slice or send stray bytes at the end.
  const size_t size = sample::TransferRequestSize(session_id, ip, samples, token);
  // grpc_slice_malloc returns a slice that already carries one reference. STEAL_REF hands that
  // reference to the wrapper, which releases it; adding another would leak the memory.
  grpc::Slice slice(grpc_slice_malloc(size), grpc::Slice::STEAL_REF);
  // The slice is fresh and this is its only reference: writing it is safe.
  char* start = reinterpret_cast<char*>(const_cast<uint8_t*>(slice.begin()));
  sample::EncodeTransferRequestTo(start, session_id, ip, samples, token);
  // The byte buffer keeps its own hold on the slice, so the bytes stay valid after the local
  // wrapper is gone. All writing has to be finished before this point.
  return grpc::ByteBuffer(&slice, 1);
}

// One Update call with a request already encoded.
grpc::Status CallUpdate(grpc::Channel& channel, grpc::ClientContext& ctx,
                        const grpc::ByteBuffer& request, telvar3::TransferResponse* resp) {
  // The same remote method that the stub's Update calls in ThirdPartCall. The path is plain text
  // that the compiler cannot check against the service definition, so a renamed package, service
  // or method must be changed here by hand. It is built once and shared by all threads.
  static const grpc::internal::RpcMethod kMethod("/telvar3.Transfer/Update",
                                                 grpc::internal::RpcMethod::NORMAL_RPC);
  // With ByteBuffer as the request type, gRPC passes the bytes on as they are instead of
  // serializing a message. The response is still parsed as an ordinary protobuf message into resp.
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, telvar3::TransferResponse,
                                           grpc::ByteBuffer, grpc::protobuf::MessageLite>(
      &channel, kMethod, &ctx, request, resp);
}

// Names and statistics that differ between the regular and the gray client upload.
struct ThirdPartKind {
  const char* tag;  // "[grpc][ThirdPartUpdate]" or "[grpc][ThirdPartGaryUpload]"
  // Besides choosing the statistics, this decides two things in ThirdPartCall: a gray upload gets
  // no "RetCode" in its table, and its all-invalid message quotes the service's total.
  bool gray;
  // The counters are references into the client's TransferStats, so a kind is made for one call
  // and must not outlive those statistics.
  std::atomic<int64_t>& success;
  std::atomic<int64_t>& current_latency;
  std::atomic<int64_t>& max_latency;
  std::atomic<int64_t>& invalid_points;
};

}  // namespace

std::string ResponseRecordJson(const telvar3::TransferResponse& resp) {
  return ResponseRecord(resp);
}
std::string ResponseRecordJson(const telvar3::TransferStringResponse& resp) {
  return ResponseRecord(resp);
}

std::string StringRequestRecordJson(const telvar3::TransferStringRequest& req) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Field("sessionid", req.sessionid()).Field("ip", req.ip()).Key("metricvalues");
  // The array is opened and closed outside the loop, so a request without samples still logs
  // "metricvalues" as an empty array.
  w.BeginArray();
  for (const auto& v : req.metricvalues()) {
    w.BeginObject()
        .Field("metric", v.metric())
        .Field("endpoint", v.endpoint())
        .Field("tags", v.tags())
        .Field("value", v.value())
        .Field("timestamp", v.timestamp())
        .EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

TransferClient::TransferClient(core::ConfigStore& config, TransferStats& stats,
                               rpc::GrpcCache& pool, InstanceResolver resolve)
    : config_(config), stats_(stats), pool_(pool), resolve_(std::move(resolve)) {}

std::optional<std::string> TransferClient::TransferAddr() const {
  auto cfg = config_.Get();
  // A configured address bypasses the name service altogether. Without one, the resolver is asked
  // again at each call, so successive calls may go to different instances.
  if (!cfg->transfer.addr.empty()) return cfg->transfer.addr;
  auto in = resolve_(discovery::kTransferNs);
  if (!in) return std::nullopt;
  return InstanceAddr(*in);
}

// There is no configured override here: transfer.addr has no effect on gray traffic, which depends
// on the resolver alone.
std::optional<std::string> TransferClient::GrayAddr() const {
  auto in = resolve_(discovery::kTransferGray);
  if (!in) return std::nullopt;
  return InstanceAddr(*in);
}

std::expected<void, std::string> TransferClient::Update(std::span<const Sample> samples,
                                                        int attempt) {
  if (samples.empty()) return {};
  auto wanted = TransferAddr();
  if (!wanted) {
    core::ERRORF("[grpc][Update] get transfer addr from zk failed:");
    return std::unexpected(kZkAddrFailed);
  }
  auto taken = pool_.GetOneConn(*wanted);
  if (!taken) {
    core::ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", *wanted,
                 taken.error());
    return std::unexpected(taken.error());
  }
  rpc::GrpcConn& conn = taken->conn;
  rpc::ConnReturner give_back(conn);  // runs after the context below is released
  // The connection's own address: a pooled one may lead elsewhere than wanted.
  const std::string addr = conn.addr;

  auto cfg = config_.Get();
  grpc::ClientContext ctx;
  SetDeadline(ctx, cfg->transfer.timeout);
  const std::string session_id = rpc::NewUuid();
  const grpc::ByteBuffer request = EncodeRequest(session_id, cfg->ip, samples, cfg->transfer.token);
  if (attempt == 0 && core::LogEnabled(core::Level::kDebug)) {
    core::DEBUGF("[grpc][Update] request to transfer: %s,body: %s", addr,
                 RequestBody(session_id, cfg->ip, samples));
  }

  telvar3::TransferResponse resp;
  const grpc::Status status = Expired(cfg->transfer.timeout)
                                  ? ExpiredStatus()
                                  : CallUpdate(*conn.channel, ctx, request, &resp);
  if (!status.ok()) {
    std::string err = rpc::CallErrorText(status);
    core::ERRORF("[grpc][Update] sender to transfer: %s failed: %s", addr, err);
    pool_.ClearConn({addr});
    return std::unexpected(std::move(err));
  }
  stats_.transfer_success_num.fetch_add(static_cast<int64_t>(samples.size()),
                                        std::memory_order_relaxed);
  stats_.transfer_current_latency.store(resp.latency(), std::memory_order_relaxed);
  RaiseMax(stats_.transfer_max_latency, resp.latency());
  if (core::LogEnabled(core::Level::kDebug)) {
    core::DEBUGF("[grpc][Update] response from transfer: %s,body: %s", addr,
                 ResponseRecordJson(resp));
  }
  return {};
}

std::expected<void, std::string> TransferClient::UpdateGray(std::span<const Sample> samples) {
  auto addr = GrayAddr();
  if (!addr) {
    core::ERRORF("[grpc][UpdateGary] get transfer addr from zk failed:");
    return std::unexpected(kGrayZkAddrFailed);
  }
  auto channel = rpc::DialOnce(*addr);
  if (!channel) {
    core::ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", *addr, channel.error());
    return std::unexpected(channel.error());
  }
  auto cfg = config_.Get();
  grpc::ClientContext ctx;
  SetDeadline(ctx, cfg->transfer.timeout);
  const std::string session_id = rpc::NewUuid();
  const grpc::ByteBuffer request = EncodeRequest(session_id, cfg->ip, samples, cfg->transfer.token);
  if (core::LogEnabled(core::Level::kInfo)) {
    core::INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", *addr,
                RequestBody(session_id, cfg->ip, samples));
  }
  telvar3::TransferResponse resp;
  const grpc::Status status =
      Expired(cfg->transfer.timeout) ? ExpiredStatus() : CallUpdate(**channel, ctx, request, &resp);
  if (!status.ok()) {
    std::string err = rpc::CallErrorText(status);
    core::ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", *addr, err);
    return std::unexpected(std::move(err));
  }
  if (core::LogEnabled(core::Level::kInfo)) {
    core::INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", *addr,
                ResponseRecordJson(resp));
  }
  return {};
}

std::expected<void, std::string> TransferClient::StringUpdate(
    std::span<const StringSample> samples) {
  auto addr = TransferAddr();
  if (!addr) {
    core::ERRORF("[grpc][StringUpdate] get transfer addr from zk failed:");
    return std::unexpected(kZkAddrFailed);
  }
  auto channel = rpc::DialOnce(*addr);
  if (!channel) {
    core::ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", *addr,
                 channel.error());
    return std::unexpected(channel.error());
  }
  auto cfg = config_.Get();
  grpc::ClientContext ctx;
  SetDeadline(ctx, cfg->transfer.timeout);
  telvar3::TransferStringRequest req;
  req.set_sessionid(rpc::NewUuid());
  req.set_ip(cfg->ip);
  sample::AppendSamples(samples, &req);
  req.set_token(cfg->transfer.token);
  if (core::LogEnabled(core::Level::kInfo)) {
    core::INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", *addr,
                StringRequestRecordJson(req));
  }
  telvar3::TransferStringResponse resp;
  auto stub = telvar3::Transfer::NewStub(*channel);
  const grpc::Status status =
      Expired(cfg->transfer.timeout) ? ExpiredStatus() : stub->StringUpdate(&ctx, req, &resp);
  if (!status.ok()) {
    std::string err = rpc::CallErrorText(status);
    core::ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", *addr, err);
    return std::unexpected(std::move(err));
  }
  if (core::LogEnabled(core::Level::kInfo)) {
    core::INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", *addr,
                ResponseRecordJson(resp));
  }
  return {};
}

namespace {

// The steps shared by both client uploads, from the dial on. The caller has
// made the table and handled the empty request and the missing address.
std::expected<void, std::string> ThirdPartCall(const ThirdPartKind& kind,
                                               const core::GlobalConfig& cfg,
                                               const std::string& addr,
                                               telvar3::TransferRequest& req, int attempt,
                                               ResultTable& table) {
  auto fail = [&](std::string message, int64_t code) {
    table["Message"] = message;
    if (!kind.gray) table["RetCode"] = code;
    return std::unexpected(std::move(message));
  };
  auto channel = rpc::DialOnce(addr);
  if (!channel) {
    core::ERRORF("%s connection to transfer %s failed: %s", kind.tag, addr, channel.error());
    return fail(channel.error(), kRetDialFailed);
  }
  grpc::ClientContext ctx;
  SetDeadline(ctx, cfg.transfer.timeout);
  if (req.ip().empty()) req.set_ip(cfg.ip);
  if (req.sessionid().empty()) req.set_sessionid(rpc::NewUuid());
  if (req.token().empty()) {
    core::ERRORF("%s %s", kind.tag, kTokenEmpty);
    return fail(kTokenEmpty, kRetNoToken);
  }
  if (attempt == 0 && core::LogEnabled(core::Level::kInfo)) {
    core::INFOF("%s request to transfer: %s,body: %s", kind.tag, addr, rpc::RequestText(req));
  }
  telvar3::TransferResponse resp;
  auto stub = telvar3::Transfer::NewStub(*channel);
  const grpc::Status status =
      Expired(cfg.transfer.timeout) ? ExpiredStatus() : stub->Update(&ctx, req, &resp);
  if (!status.ok()) {
    std::string err = rpc::CallErrorText(status);
    core::ERRORF("%s sender to transfer: %s failed: %s", kind.tag, addr, err);
    return fail(std::move(err), kRetCallFailed);
  }
  const int64_t n = req.metricvalues_size();
  kind.success.fetch_add(n, std::memory_order_relaxed);
  kind.current_latency.store(resp.latency(), std::memory_order_relaxed);
  RaiseMax(kind.max_latency, resp.latency());
  if (core::LogEnabled(core::Level::kInfo)) {
    core::INFOF("%s response from transfer: %s,body: %s", kind.tag, addr, ResponseRecordJson(resp));
  }

  const int64_t invalid = resp.invalid();
  if (invalid <= 0) {
    table["Valid"] = n;
    return {};
  }
  kind.invalid_points.store(invalid, std::memory_order_relaxed);
  table["Invalid"] = invalid;
  if (invalid == n) {
    // The regular upload reports its own count here, the gray one the service's.
    const int64_t total = kind.gray ? resp.total() : n;
    return fail(fmt::sprintf("points total:%d,invalid num:%d", total, invalid), kRetAllInvalid);
  }
  table["Valid"] = n - invalid;
  table["Message"] = fmt::sprintf("points total:%d,invalid num:%d", resp.total(), invalid);
  return {};
}

}  // namespace

ThirdPartResult TransferClient::ThirdPartUpload(telvar3::TransferRequest& req, int attempt) {
  ThirdPartResult r;
  r.table["Total"] = int64_t{req.metricvalues_size()};
  r.table["Valid"] = int64_t{0};
  r.table["SessionId"] = req.sessionid();
  // An empty request leaves status at its default, which is success; only "Message" and "RetCode"
  // in the table tell the caller that nothing was sent.
  if (req.metricvalues_size() == 0) {
    r.table["Message"] = std::string("empty point");
    r.table["RetCode"] = kRetEmptyPoint;
    return r;
  }
  auto addr = TransferAddr();
  if (!addr) {
    core::ERRORF("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    r.table["Message"] = std::string(kZkAddrFailed);
    r.table["RetCode"] = kRetNoAddr;
    r.status = std::unexpected(kZkAddrFailed);
    return r;
  }
  const ThirdPartKind kind{"[grpc][ThirdPartUpdate]",     false,
                           stats_.third_part_success_num, stats_.third_part_current_latency,
                           stats_.third_part_max_latency, stats_.third_part_invalid_points};
  // The temporary pointer returned by Get lives until this whole statement ends, so the
  // configuration passed by reference stays valid throughout the call.
  r.status = ThirdPartCall(kind, *config_.Get(), *addr, req, attempt, r.table);
  return r;
}

ThirdPartResult TransferClient::ThirdPartGrayUpload(telvar3::TransferRequest& req, int attempt) {
  ThirdPartResult r;
  // The starting keys differ from those of the regular upload: the session key is spelled
  // "SessionID", and "Invalid" starts at 0 while "Valid" appears only after a completed call.
  // Readers of the table must use the spelling that fits the upload.
  r.table["Total"] = int64_t{req.metricvalues_size()};
  r.table["Invalid"] = int64_t{0};
  r.table["SessionID"] = req.sessionid();
  // An empty gray request succeeds with just the three starting entries, without a message.
  if (req.metricvalues_size() == 0) return r;
  auto addr = GrayAddr();
  if (!addr) {
    core::ERRORF("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
    r.table["Message"] = std::string(kZkAddrFailed);
    r.status = std::unexpected(kGrayZkAddrFailed);
    return r;
  }
  const ThirdPartKind kind{
      "[grpc][ThirdPartGaryUpload]",      true,
      stats_.third_part_gray_success_num, stats_.third_part_gray_current_latency,
      stats_.third_part_gray_max_latency, stats_.third_part_gray_invalid_points};
  r.status = ThirdPartCall(kind, *config_.Get(), *addr, req, attempt, r.table);
  return r;
}

}  // namespace upload
