/*
 * Runs two kinds of in-process gRPC servers for tests. In FakeGrpcServer, the service overrides
 * pass each call to the FakeMethod of that RPC, which records it and picks the scripted or default
 * answer; Stop and Start interrupt and resume those methods around the life of the server.
 * CountingTransferServer instead takes raw request bytes on callback threads, counts the samples
 * by a parse or a scan, and adds them to atomics that WaitForSamples watches. In both, the
 * services must outlive the calls gRPC makes into them, so shutdown waits for those calls to end.
 */
#include "grpc_servers.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/proto_buffer_reader.h>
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

// Takes the whole record, so the waits below add up samples over several calls: requests with 3
// and 4 samples satisfy a wait for 7.
size_t SampleTotal(const auto& calls) {
  size_t n = 0;
  for (const auto& c : calls) n += static_cast<size_t>(c.request.metricvalues_size());
  return n;
}

}  // namespace

// The channel connects lazily, so it can be created before a server listens on the address.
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

// Works on a copy of the requests, so calls that arrive meanwhile do not disturb the loop and are
// not in the result.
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
  // The predicate runs under the lock of update, so it must count from the calls it is given;
  // calling Samples() here would lock the same mutex again.
  return update.WaitUntil([n](const auto& calls) { return SampleTotal(calls) >= n; }, timeout);
}

bool FakeTransfer::WaitForStringSamples(size_t n, milliseconds timeout) const {
  return string_update.WaitUntil([n](const auto& calls) { return SampleTotal(calls) >= n; },
                                 timeout);
}

// Clears the scripts only: the record stays, and so does an interrupt, which Resume alone lifts.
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
  // Runs on the thread gRPC gave this call, so a scripted stall blocks that thread until the stall
  // ends.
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
            // The alive answer is built from these three request fields, so EchoSession does not
            // serve here.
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

// Each method has its own lock and flag, so they are interrupted one after another. A method added
// to this class must join these four functions too; left out here, its stalled calls would hold up
// FakeGrpcServer::Stop.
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
  // A failure is reported without throwing, so the object still exists with running() false, and
  // its destructor finds nothing to stop.
  if (!Start(options_.port)) {
    ADD_FAILURE() << "fake gRPC server could not listen on " << options_.host << ":"
                  << options_.port;
  }
}

FakeGrpcServer::~FakeGrpcServer() { Stop(); }

std::string FakeGrpcServer::address() const { return options_.host + ":" + std::to_string(port_); }

bool FakeGrpcServer::Start(int port) {
  // Undoes the Interrupt of an earlier Stop; otherwise each stalled call on a restarted server
  // would end at once with UNAVAILABLE.
  transfer_.Resume();
  heartbeat_.Resume();
  grpc::ServerBuilder builder;
  // Without this a second server could share the port, and a restarted one
  // could split connections with a stale one.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Receives the port really bound, which matters when port is 0 and the system picks one. It
  // stays 0 when binding fails, so both it and server_ are checked below.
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
  // Set only on success, so a failed restart keeps the earlier port for the next try.
  port_ = bound;
  return true;
}

void FakeGrpcServer::Stop() {
  if (!server_) return;
  // Must come before Shutdown, which waits for running handlers: calls held in a stall would
  // otherwise use up the whole grace time.
  transfer_.Interrupt();
  heartbeat_.Interrupt();
  // Calls still running after the grace time are cancelled by gRPC.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
}

bool FakeGrpcServer::Restart() {
  Stop();
  // Zero means no start has succeeded yet, so the configured port is tried. Otherwise the bound
  // port is asked for again, even if it was first chosen by the system, and clients can keep their
  // address.
  if (port_ == 0) return Start(options_.port);
  return Start(port_);
}

// ---- CountingTransferServer ----

namespace {

struct Counted {
  int64_t samples = 0;
  std::string session;
};

// Parses the way a lean service does: into a message kept per server thread
// and cleared for each request, so its samples and texts reuse the storage of
// the previous request instead of allocating anew.
template <typename Req>
bool ParseCount(const grpc::ByteBuffer& bytes, Counted* out) {
  // There is one message per thread and request type. Parsing clears it first, so nothing of the
  // previous request shows through.
  thread_local Req req;
  grpc::ByteBuffer view(bytes);  // shares the slices; the reader needs a mutable buffer
  grpc::ProtoBufferReader reader(&view);
  // The reader's status is checked as well, because a buffer that cannot be read looks to the
  // parser like the end of the input.
  if (!req.ParseFromZeroCopyStream(&reader) || !reader.status().ok()) return false;
  out->samples = req.metricvalues_size();
  out->session = req.sessionid();
  return true;
}

// Both request types keep the session id in field 1 and the samples in field 3.
bool ScanCount(const grpc::ByteBuffer& bytes, Counted* out) {
  using google::protobuf::internal::WireFormatLite;
  grpc::ByteBuffer view(bytes);
  grpc::ProtoBufferReader reader(&view);
  google::protobuf::io::CodedInputStream in(&reader);
  // ReadTag returns 0 both at the end of the input and on a bad tag; ConsumedEntireMessage after
  // the loop tells the two apart.
  while (const uint32_t tag = in.ReadTag()) {
    const bool len =
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    if (field == 1 && len) {
      if (!WireFormatLite::ReadString(&in, &out->session)) return false;
      // ReadString has already consumed the value, so SkipField must not run for this tag.
      continue;
    }
    // Counts the sample by its tag and then steps over its bytes, so a sample with broken contents
    // still counts here, while ParseCount would refuse the request.
    if (field == 3 && len) ++out->samples;
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
  return in.ConsumedEntireMessage();
}

}  // namespace

// The raw callback variants deliver both methods as unparsed bytes, which lets Answer choose
// between parse and scan.
class CountingTransferServer::Service final
    : public telvar3::Transfer::WithRawCallbackMethod_Update<
          telvar3::Transfer::WithRawCallbackMethod_StringUpdate<telvar3::Transfer::Service>> {
 public:
  explicit Service(CountingTransferServer& owner) : owner_(owner) {}

  grpc::ServerUnaryReactor* Update(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* req,
                                   grpc::ByteBuffer* resp) override {
    // Kept before Answer counts the call, so a test woken by WaitForSamples finds the request
    // already stored. A request that does not parse is kept too.
    if (owner_.options_.keep_last_request) owner_.Keep(*req);
    return Answer<telvar3::TransferRequest, telvar3::TransferResponse>(ctx, *req, resp);
  }
  grpc::ServerUnaryReactor* StringUpdate(grpc::CallbackServerContext* ctx,
                                         const grpc::ByteBuffer* req,
                                         grpc::ByteBuffer* resp) override {
    return Answer<telvar3::TransferStringRequest, telvar3::TransferStringResponse>(ctx, *req, resp);
  }

 private:
  template <typename Req, typename Resp>
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer& req,
                                   grpc::ByteBuffer* out) {
    // The reactor belongs to the call's context and is not deleted here; each path finishes it
    // exactly once.
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    const size_t bytes = req.Length();
    Counted counted;
    const bool ok = owner_.options_.mode == CountingMode::kParse ? ParseCount<Req>(req, &counted)
                                                                 : ScanCount(req, &counted);
    if (!ok) {
      // A refused request adds one call and its bytes but no samples, even if the scan had counted
      // some before it failed.
      owner_.Count(0, bytes);
      reactor->Finish({grpc::StatusCode::INVALID_ARGUMENT, "request does not parse"});
      return reactor;
    }
    Resp resp;
    resp.set_total(counted.samples);
    resp.set_message("ok");
    resp.set_sessionid(std::move(counted.session));
    bool own_buffer = false;
    // A raw method has to serialize its own answer. The own_buffer flag is an output the function
    // requires, and it is not used afterwards.
    grpc::Status status = grpc::SerializationTraits<Resp>::Serialize(resp, out, &own_buffer);
    // Counted before Finish, so a client that has its answer finds the call in the totals.
    owner_.Count(counted.samples, bytes);
    reactor->Finish(status);
    return reactor;
  }

  CountingTransferServer& owner_;
};

CountingTransferServer::CountingTransferServer(CountingServerOptions options)
    : options_(std::move(options)), service_(std::make_unique<Service>(*this)) {
  // The service already exists at this point, since calls may arrive as soon as the server starts.
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound = 0;
  builder.AddListeningPort(options_.host + ":" + std::to_string(options_.port),
                           grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    server_.reset();
    ADD_FAILURE() << "counting gRPC server could not listen on " << options_.host << ":"
                  << options_.port;
    return;
  }
  port_ = bound;
}

CountingTransferServer::~CountingTransferServer() {
  if (!server_) return;
  // The counters, mutex and condition variable are declared after server_ and so are destroyed
  // before it. All calls must therefore have ended in this body, not in the destructor of server_.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

void CountingTransferServer::Keep(const grpc::ByteBuffer& req) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  // A request may be spread over several slices, which are joined in order. If Dump fails, an
  // empty text replaces the previous request. The copying is done before taking the lock, which
  // then covers only a move.
  if (req.Dump(&slices).ok()) {
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  std::lock_guard lock(mu_);
  last_request_ = std::move(bytes);
}

std::string CountingTransferServer::LastRequest() const {
  std::lock_guard lock(mu_);
  return last_request_;
}

std::string CountingTransferServer::address() const {
  return options_.host + ":" + std::to_string(port_);
}

void CountingTransferServer::Count(int64_t samples, size_t bytes) {
  samples_.fetch_add(samples);
  calls_.fetch_add(1);
  bytes_.fetch_add(static_cast<int64_t>(bytes));
  // Skips the lock when nobody waits, which keeps the usual call cheap. No wake-up is lost:
  // samples are added before waiters_ is read, while a waiter raises waiters_ before it checks
  // samples_. If this reads 0, the waiter's later check sees the new samples.
  if (waiters_.load() > 0) {
    // The lock orders this wake-up after a waiter's check of the count.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

bool CountingTransferServer::WaitForSamples(int64_t n, milliseconds timeout) const {
  if (samples_.load() >= n) return true;
  // Must come before the check inside wait_for, or Count could miss this waiter and leave it
  // asleep until the timeout.
  waiters_.fetch_add(1);
  std::unique_lock lock(mu_);
  // The condition is checked once more at the timeout, so samples that arrive just in time still
  // give true.
  const bool ok = cv_.wait_for(lock, timeout, [&] { return samples_.load() >= n; });
  lock.unlock();
  waiters_.fetch_sub(1);
  return ok;
}

}  // namespace support
