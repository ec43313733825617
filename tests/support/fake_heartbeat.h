// A control::Heartbeat that records each call as the wire request the heartbeat server would
// receive and answers as the test scripts it, for tests of the parts that make the calls (the
// control tasks, the bare-metal relay) that need no gRPC server. A held call stays open until
// the test releases it, standing for one that hangs until its deadline.
//   support::FakeHeartbeat hb;
//   hb.kernel_log_conf.Hold();
//   ... the code under test starts a call ...
//   hb.kernel_log_conf.FailNext(1, "rpc error: ...");
//   hb.kernel_log_conf.Release();  // the held call ends with that error
//
// Non-blocking calls that are not held end on the caller's thread before their Start returns;
// held ones end on the thread that releases them. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/heartbeat.h"
#include "telvar3.pb.h"

namespace support {

// The script and the record of one of the four calls. In order, a call that is not held
// fails with a pending FailNext or the FailWith text, or answers the Answer() response or the
// Handle() callback's outcome; with none of them, an empty response.
template <typename Req, typename Resp>
class FakeHeartbeatCall {
 public:
  using Outcome = std::expected<Resp, std::string>;
  // Runs without locks held.
  using Handler = std::function<Outcome(const Req& req)>;

  // Every later call answers response.
  void Answer(Resp response) {
    std::lock_guard lock(mu_);
    answer_ = std::move(response);
    handler_ = nullptr;
  }
  void Handle(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    answer_.reset();
  }
  // Every later call fails with error; an empty one ends this.
  void FailWith(std::string error) {
    std::lock_guard lock(mu_);
    fail_ = std::move(error);
  }
  // The next n calls fail with error; later ones answer as scripted.
  void FailNext(int n, std::string error) {
    std::lock_guard lock(mu_);
    fail_next_ = n;
    fail_next_error_ = std::move(error);
  }
  // Every later call is held open: its done does not run, a blocking call does not return.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Stops holding and ends every held call as scripted now, in the order they came.
  void Release() {
    std::vector<Held> held;
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      held = std::exchange(held_, {});
    }
    for (Held& h : held) h.done(Script(h.req));
  }

  size_t CallCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Each call's request, in call order.
  std::vector<Req> Requests() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearRecord() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Waits until at least n calls came; false when timeout passed first.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

  // For FakeHeartbeat.
  void Start(Req req, control::CallDone<Resp> done) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(req);
      if (holding_) {
        held_.push_back(Held{std::move(req), std::move(done)});
        cv_.notify_all();
        return;
      }
    }
    cv_.notify_all();
    done(Script(req));
  }
  Outcome Call(Req req) {
    std::promise<Outcome> outcome;
    Start(std::move(req), [&outcome](Outcome o) { outcome.set_value(std::move(o)); });
    return outcome.get_future().get();
  }

 private:
  struct Held {
    Req req;
    control::CallDone<Resp> done;
  };

  Outcome Script(const Req& req) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      if (fail_next_ > 0) {
        --fail_next_;
        return std::unexpected(fail_next_error_);
      }
      if (!fail_.empty()) return std::unexpected(fail_);
      if (answer_) return *answer_;
      handler = handler_;
    }
    return handler ? handler(req) : Resp{};
  }

  mutable std::mutex mu_;               // State below is protected by mu_
  mutable std::condition_variable cv_;  // signalled on a new call
  std::vector<Req> calls_;
  std::optional<Resp> answer_;
  Handler handler_;
  std::string fail_;
  int fail_next_ = 0;
  std::string fail_next_error_;
  bool holding_ = false;
  std::vector<Held> held_;
};

// The four calls, named after the heartbeat server's methods.
class FakeHeartbeat final : public control::Heartbeat {
 public:
  FakeHeartbeatCall<telvar3::KernelLogConfRequest, telvar3::KernelLogConfResponse> kernel_log_conf;
  FakeHeartbeatCall<telvar3::HeartbeatAliveRequest, telvar3::HeartbeatAliveResponse>
      heartbeat_alive;
  FakeHeartbeatCall<telvar3::MonitorItemsRequest, telvar3::MonitorItemsResponse> monitor_items;
  FakeHeartbeatCall<telvar3::ReportVersionRequest, telvar3::ReportVersionResponse> report_version;

  void ClearRecord() {
    kernel_log_conf.ClearRecord();
    heartbeat_alive.ClearRecord();
    monitor_items.ClearRecord();
    report_version.ClearRecord();
  }
  // Release() of every call: a test ends none of its calls held.
  void ReleaseAll() {
    kernel_log_conf.Release();
    heartbeat_alive.Release();
    monitor_items.Release();
    report_version.Release();
  }

  std::expected<telvar3::MonitorItemsResponse, std::string> MinePlugins(
      const std::string& ip) override {
    return monitor_items.Call(PluginsRequest(ip));
  }
  std::expected<telvar3::HeartbeatAliveResponse, std::string> MineHeartbeatAlive(
      int64_t count, const std::string& ip) override {
    return heartbeat_alive.Call(AliveRequest(count, ip));
  }
  std::expected<telvar3::KernelLogConfResponse, std::string> MineKernelLogKeywords(
      const std::string& ip) override {
    return kernel_log_conf.Call(KeywordsRequest(ip));
  }
  std::expected<void, std::string> ReportVersion(const std::string& ip,
                                                 const std::string& version) override {
    auto resp = report_version.Call(VersionRequest(ip, version));
    if (!resp) return std::unexpected(std::move(resp.error()));
    return {};
  }

  void StartMinePlugins(const std::string& ip,
                        control::CallDone<telvar3::MonitorItemsResponse> done) override {
    monitor_items.Start(PluginsRequest(ip), std::move(done));
  }
  void StartMineHeartbeatAlive(int64_t count, const std::string& ip,
                               control::CallDone<telvar3::HeartbeatAliveResponse> done) override {
    heartbeat_alive.Start(AliveRequest(count, ip), std::move(done));
  }
  void StartMineKernelLogKeywords(const std::string& ip,
                                  control::CallDone<telvar3::KernelLogConfResponse> done) override {
    kernel_log_conf.Start(KeywordsRequest(ip), std::move(done));
  }
  void StartReportVersion(const std::string& ip, const std::string& version,
                          control::CallDone<void> done) override {
    report_version.Start(VersionRequest(ip, version), control::WithoutAnswer(std::move(done)));
  }

 private:
  static telvar3::MonitorItemsRequest PluginsRequest(const std::string& ip) {
    telvar3::MonitorItemsRequest req;
    req.set_ip(ip);
    return req;
  }
  static telvar3::HeartbeatAliveRequest AliveRequest(int64_t count, const std::string& ip) {
    telvar3::HeartbeatAliveRequest req;
    req.set_ip(ip);
    req.set_count(count);
    return req;
  }
  static telvar3::KernelLogConfRequest KeywordsRequest(const std::string& ip) {
    telvar3::KernelLogConfRequest req;
    req.set_ip(ip);
    return req;
  }
  static telvar3::ReportVersionRequest VersionRequest(const std::string& ip,
                                                      const std::string& version) {
    telvar3::ReportVersionRequest req;
    req.set_ip(ip);
    req.set_version(version);
    return req;
  }
};

}  // namespace support
