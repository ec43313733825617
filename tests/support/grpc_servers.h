// In-process `Transfer` and `HeartBeater` servers for tests, bound to a free
// loopback port. Every call is recorded; each method can be scripted to answer
// a chosen response, answer through a callback, fail with a status, or stall
// past the client's deadline.
//
//   support::FakeGrpcServer server;                 // listening on 127.0.0.1:<port>
//   server.transfer().update.FailNext(2, Unavailable());
//   ... run the code under test against server.address() ...
//   ASSERT_TRUE(server.transfer().WaitForSamples(10));
//   EXPECT_EQ(server.transfer().update.Requests()[2].ip(), "10.0.0.1");
//
// Everything here is thread-safe: tests change behaviour and read records while
// calls arrive on the server's threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvar3.grpc.pb.h"
#include "telvar3.pb.h"

namespace support {

using std::chrono::milliseconds;

inline constexpr milliseconds kDefaultWait{10000};

// A stall long enough to outlast any deadline a test sets; stalled calls still
// end at once when the client gives up or the server stops.
inline constexpr milliseconds kStallForever{std::chrono::hours(1)};

// A plaintext channel to a loopback address that ignores http_proxy: gRPC
// would otherwise route even 127.0.0.1 through a proxy set in the environment.
std::shared_ptr<grpc::Channel> LoopbackChannel(const std::string& address);

// Statuses tests commonly script.
inline grpc::Status Unavailable(std::string message = "fake server unavailable") {
  return {grpc::StatusCode::UNAVAILABLE, std::move(message)};
}
inline grpc::Status Internal(std::string message = "fake server error") {
  return {grpc::StatusCode::INTERNAL, std::move(message)};
}

// One received call.
template <typename Req>
struct RecordedCall {
  Req request;
  std::string peer;  // as gRPC names it, "ipv4:127.0.0.1:54321"
  std::chrono::system_clock::time_point received;
  // Time that was left until the client's deadline when the call arrived;
  // nothing when the client set no deadline.
  std::optional<milliseconds> deadline_left;
};

// The script and the record of one unary method.
//
// A call is recorded as soon as it arrives (before any stall), then:
// 1. a stall, if set, holds it until the stall time passes, ReleaseStalls() is
//    called, the client cancels (its deadline passed) or the server stops;
//    the last two end the call with CANCELLED / UNAVAILABLE;
// 2. a pending FailNext or a FailWith status ends it with that status;
// 3. otherwise the method's default answer is filled in, then replaced by the
//    Answer() response, or handed to the Handle() callback to change.
template <typename Req, typename Resp>
class FakeMethod {
 public:
  // Fills *resp from the request. Runs on a server thread without locks held.
  using Handler = std::function<grpc::Status(const Req& req, Resp* resp)>;
  using Calls = std::vector<RecordedCall<Req>>;

  explicit FakeMethod(Handler default_answer) : default_answer_(std::move(default_answer)) {}
  FakeMethod(const FakeMethod&) = delete;
  FakeMethod& operator=(const FakeMethod&) = delete;

  // ---- Behaviour ----

  // Every later call answers exactly `response`.
  void Answer(Resp response) {
    std::lock_guard lock(mu_);
    answer_ = std::move(response);
    handler_ = nullptr;
  }
  // Every later call runs `handler` on a response already filled with the
  // default answer (so it may change only a field or two) and returns its
  // status.
  void Handle(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    answer_.reset();
  }
  // Every later call fails with `status` (until Reset or FailWith(OK)).
  void FailWith(grpc::Status status) {
    std::lock_guard lock(mu_);
    if (status.ok()) {
      fail_.reset();
    } else {
      fail_ = std::move(status);
    }
  }
  // The next n calls fail with `status`; later ones answer as scripted.
  void FailNext(int n, grpc::Status status) {
    std::lock_guard lock(mu_);
    fail_next_ = n;
    fail_next_status_ = std::move(status);
  }
  // Every later call is held for `d` before it is answered (0 ends stalling).
  void Stall(milliseconds d) {
    std::lock_guard lock(mu_);
    stall_ = d;
  }
  // Lets every call that is stalled now go on to its answer.
  void ReleaseStalls() {
    {
      std::lock_guard lock(mu_);
      ++release_gen_;
    }
    cv_.notify_all();
  }
  // Back to the default answer without stalls or failures. Keeps the record.
  void Reset() {
    std::lock_guard lock(mu_);
    answer_.reset();
    handler_ = nullptr;
    fail_.reset();
    fail_next_ = 0;
    stall_ = milliseconds(0);
  }

  // ---- Record ----

  Calls RecordedCalls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Req> Requests() const {
    std::lock_guard lock(mu_);
    std::vector<Req> out;
    out.reserve(calls_.size());
    for (const auto& c : calls_) out.push_back(c.request);
    return out;
  }
  std::optional<Req> LastRequest() const {
    std::lock_guard lock(mu_);
    if (calls_.empty()) return std::nullopt;
    return calls_.back().request;
  }
  size_t CallCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  void ClearRecord() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Waits until pred(record) holds; false when `timeout` passed first. pred
  // runs under the method's lock: it must not call back into this method.
  bool WaitUntil(const std::function<bool(const Calls&)>& pred,
                 milliseconds timeout = kDefaultWait) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(calls_); });
  }
  // Waits until at least n calls arrived.
  bool WaitForCalls(size_t n, milliseconds timeout = kDefaultWait) const {
    return WaitUntil([n](const Calls& calls) { return calls.size() >= n; }, timeout);
  }

  // ---- For the server ----

  grpc::Status Invoke(grpc::ServerContext* ctx, const Req& req, Resp* resp) {
    milliseconds stall;
    uint64_t gen;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Record(ctx, req));
      stall = stall_;
      gen = release_gen_;
    }
    cv_.notify_all();
    if (stall > milliseconds(0)) {
      if (auto ended = Hold(ctx, stall, gen)) return *ended;
    }

    Handler handler;
    std::optional<Resp> answer;
    {
      std::lock_guard lock(mu_);
      if (fail_next_ > 0) {
        --fail_next_;
        return fail_next_status_;
      }
      if (fail_) return *fail_;
      handler = handler_;
      answer = answer_;
    }
    if (answer) {
      *resp = std::move(*answer);
      return grpc::Status::OK;
    }
    grpc::Status status = default_answer_(req, resp);
    if (!status.ok() || !handler) return status;
    return handler(req, resp);
  }

  // Ends every stall at once and keeps new calls from stalling until Resume.
  void Interrupt() {
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }
  void Resume() {
    std::lock_guard lock(mu_);
    interrupted_ = false;
  }

 private:
  static RecordedCall<Req> Record(grpc::ServerContext* ctx, const Req& req) {
    RecordedCall<Req> call{req, ctx->peer(), std::chrono::system_clock::now(), std::nullopt};
    auto deadline = ctx->deadline();
    // gRPC reports "no deadline" as a point decades away.
    if (deadline < call.received + std::chrono::hours(24 * 365)) {
      call.deadline_left = std::chrono::duration_cast<milliseconds>(deadline - call.received);
    }
    return call;
  }

  // Holds a call for `d`. Returns the status that ends the call early, or
  // nothing when it should go on to its answer. The client's cancellation is
  // only visible by polling, hence the short waits.
  std::optional<grpc::Status> Hold(grpc::ServerContext* ctx, milliseconds d, uint64_t gen) {
    const auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(mu_);
    while (true) {
      if (interrupted_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake server stopping");
      if (release_gen_ != gen) return std::nullopt;
      if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "client gave up");
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      cv_.wait_until(lock, std::min(until, now + milliseconds(5)));
    }
  }

  const Handler default_answer_;

  mutable std::mutex mu_;               // State below is protected by mu_
  mutable std::condition_variable cv_;  // signalled on a new call, a release, an interrupt
  Calls calls_;
  std::optional<Resp> answer_;
  Handler handler_;
  std::optional<grpc::Status> fail_;
  int fail_next_ = 0;
  grpc::Status fail_next_status_;
  milliseconds stall_{0};
  uint64_t release_gen_ = 0;
  bool interrupted_ = false;
};

// `Transfer`. Default answers: Total = number of samples, Invalid 0,
// Latency 0, Message "ok", the request's SessionId.
class FakeTransfer final : public telvar3::Transfer::Service {
 public:
  using Sample = telvar3::TransferRequest::MetricValue;
  using StringSample = telvar3::TransferStringRequest::MetricValue;

  FakeTransfer();

  FakeMethod<telvar3::TransferRequest, telvar3::TransferResponse> update;
  FakeMethod<telvar3::TransferStringRequest, telvar3::TransferStringResponse> string_update;

  // Every sample received through Update (failed calls included), in arrival order.
  std::vector<Sample> Samples() const;
  std::vector<StringSample> StringSamples() const;
  // Waits until Update calls have carried at least n samples in all.
  bool WaitForSamples(size_t n, milliseconds timeout = kDefaultWait) const;
  bool WaitForStringSamples(size_t n, milliseconds timeout = kDefaultWait) const;

  // Reset() of every method.
  void Reset();
  void ClearRecord();
  void Interrupt();
  void Resume();

  grpc::Status Update(grpc::ServerContext* ctx, const telvar3::TransferRequest* req,
                      telvar3::TransferResponse* resp) override;
  grpc::Status StringUpdate(grpc::ServerContext* ctx, const telvar3::TransferStringRequest* req,
                            telvar3::TransferStringResponse* resp) override;
};

// `HeartBeater`. Default answers: empty rule, plugin, process and port lists
// with the request's SessionId; the alive answer echoes Ip, Count and TimeStamp.
class FakeHeartBeater final : public telvar3::HeartBeater::Service {
 public:
  FakeHeartBeater();

  FakeMethod<telvar3::KernelLogConfRequest, telvar3::KernelLogConfResponse> kernel_log_conf;
  FakeMethod<telvar3::HeartbeatAliveRequest, telvar3::HeartbeatAliveResponse> heartbeat_alive;
  FakeMethod<telvar3::MonitorItemsRequest, telvar3::MonitorItemsResponse> monitor_items;
  FakeMethod<telvar3::ReportVersionRequest, telvar3::ReportVersionResponse> report_version;

  void Reset();
  void ClearRecord();
  void Interrupt();
  void Resume();

  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const telvar3::KernelLogConfRequest* req,
                             telvar3::KernelLogConfResponse* resp) override;
  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const telvar3::HeartbeatAliveRequest* req,
                              telvar3::HeartbeatAliveResponse* resp) override;
  grpc::Status MonitorItems(grpc::ServerContext* ctx, const telvar3::MonitorItemsRequest* req,
                            telvar3::MonitorItemsResponse* resp) override;
  grpc::Status ReportVersion(grpc::ServerContext* ctx, const telvar3::ReportVersionRequest* req,
                             telvar3::ReportVersionResponse* resp) override;
};

struct FakeServerOptions {
  bool transfer = true;
  bool heartbeat = true;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port chosen by the system
};

// Both services on one loopback port, started by the constructor and stopped
// by the destructor. A failed start is reported as a test failure and leaves
// port() at 0.
class FakeGrpcServer {
 public:
  explicit FakeGrpcServer(FakeServerOptions options = {});
  ~FakeGrpcServer();
  FakeGrpcServer(const FakeGrpcServer&) = delete;
  FakeGrpcServer& operator=(const FakeGrpcServer&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return options_.host; }
  // "127.0.0.1:<port>", the dial target.
  std::string address() const;

  FakeTransfer& transfer() { return transfer_; }
  FakeHeartBeater& heartbeat() { return heartbeat_; }

  // Stops serving: stalled calls end at once, new connections are refused.
  // Records and scripts stay. Idempotent.
  void Stop();
  // Serves again on the same port (after Stop, or to drop every connection).
  [[nodiscard]] bool Restart();
  bool running() const { return server_ != nullptr; }

 private:
  bool Start(int port);

  const FakeServerOptions options_;
  FakeTransfer transfer_;
  FakeHeartBeater heartbeat_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A lean `Transfer` server for benchmarks: it handles each call the way a
// transfer service would, with nothing of the recording above. Update and
// StringUpdate requests are parsed into a message reused per server thread
// (or only walked, see CountingMode), their samples counted, and answered with
// Total = samples, Message "ok" and the request's SessionId. Handlers run on
// gRPC's callback threads; no request is kept (unless asked, for tests).
//
//   support::CountingTransferServer server;        // 127.0.0.1:<free port>
//   ... send batches to server.address() ...
//   server.WaitForSamples(200'000);
enum class CountingMode {
  // Full protobuf parse of every request, the work a real service does first.
  kParse,
  // Only the request's top-level fields are walked to count the samples and
  // find the session id: what the transport costs without the parse.
  kScan,
};

struct CountingServerOptions {
  CountingMode mode = CountingMode::kParse;
  // Keeps a copy of the last Update request's bytes, for tests that check
  // what went on the wire. Off for benchmarks.
  bool keep_last_request = false;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port chosen by the system
};

class CountingTransferServer {
 public:
  explicit CountingTransferServer(CountingServerOptions options = {});
  ~CountingTransferServer();
  CountingTransferServer(const CountingTransferServer&) = delete;
  CountingTransferServer& operator=(const CountingTransferServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the dial target.
  std::string address() const;

  // Totals since start, over both methods; failed parses count as calls only.
  int64_t samples() const { return samples_.load(); }
  int64_t calls() const { return calls_.load(); }
  int64_t bytes() const { return bytes_.load(); }
  // Waits until at least n samples were counted; false when timeout passed first.
  bool WaitForSamples(int64_t n, milliseconds timeout = kDefaultWait) const;
  // The bytes of the last Update request (with keep_last_request).
  std::string LastRequest() const;

 private:
  class Service;
  friend class Service;
  // Adds one answered call; wakes WaitForSamples when someone waits.
  void Count(int64_t samples, size_t bytes);
  void Keep(const grpc::ByteBuffer& req);

  const CountingServerOptions options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  std::atomic<int64_t> samples_{0};
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> bytes_{0};
  mutable std::atomic<int> waiters_{0};  // callers inside WaitForSamples
  mutable std::mutex mu_;                // pairs with cv_ for WaitForSamples; guards last_request_
  mutable std::condition_variable cv_;
  std::string last_request_;
};

}  // namespace support
