// What the parts that talk to the heartbeat server call: the control tasks (without blocking)
// and the bare-metal relay (blocking). HeartbeatClient implements it over gRPC; tests give a
// fake (support::FakeHeartbeat).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "telvar3.pb.h"

namespace control {

// Takes the outcome of a call started with one of Heartbeat's Start operations.
template <typename T>
using CallDone = std::move_only_function<void(std::expected<T, std::string>)>;

// The done of a `ReportVersion` call, whose answer is only logged: done gets the outcome alone.
inline CallDone<telvar3::ReportVersionResponse> WithoutAnswer(CallDone<void> done) {
  return [done = std::move(done)](
             std::expected<telvar3::ReportVersionResponse, std::string> resp) mutable {
    if (!resp) {
      done(std::unexpected(std::move(resp.error())));
    } else {
      done({});
    }
  };
}

// The four calls; each error is the text that is logged. Implementations are safe for
// concurrent use.
class Heartbeat {
 public:
  virtual ~Heartbeat() = default;

  // `MonitorItems`: this host's plugins, watched processes and ports.
  [[nodiscard]] virtual std::expected<telvar3::MonitorItemsResponse, std::string> MinePlugins(
      const std::string& ip) = 0;
  // `HeartbeatAlive` with the alive count and the current Unix time.
  [[nodiscard]] virtual std::expected<telvar3::HeartbeatAliveResponse, std::string>
  MineHeartbeatAlive(int64_t count, const std::string& ip) = 0;
  // `KernelLogConf`: the kernel-log keyword rules.
  [[nodiscard]] virtual std::expected<telvar3::KernelLogConfResponse, std::string>
  MineKernelLogKeywords(const std::string& ip) = 0;
  // `ReportVersion`; the answer is only logged.
  [[nodiscard]] virtual std::expected<void, std::string> ReportVersion(
      const std::string& ip, const std::string& version) = 0;

  // The same four calls without blocking: done gets what the blocking form returns, once,
  // either on a thread of the implementation's when the call ends or on the caller's before
  // the Start returns. A caller that goes away first waits for its calls' done.
  virtual void StartMinePlugins(const std::string& ip,
                                CallDone<telvar3::MonitorItemsResponse> done) = 0;
  virtual void StartMineHeartbeatAlive(int64_t count, const std::string& ip,
                                       CallDone<telvar3::HeartbeatAliveResponse> done) = 0;
  virtual void StartMineKernelLogKeywords(const std::string& ip,
                                          CallDone<telvar3::KernelLogConfResponse> done) = 0;
  virtual void StartReportVersion(const std::string& ip, const std::string& version,
                                  CallDone<void> done) = 0;
};

}  // namespace control
