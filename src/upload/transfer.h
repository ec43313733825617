// The transfer client: sends batches of samples to the transfer service.
// Every operation finds the address, takes or dials a connection, makes one
// call with the transfer.timeout deadline, counts, logs and reports. None of
// them retries; retrying and spooling belong to the callers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config_store.h"
#include "discovery/name_container.h"
#include "rpc/conn_pool.h"
#include "sample/metric_value.h"
#include "telvar3.pb.h"
#include "upload/sender.h"
#include "upload/stats.h"

namespace upload {

// Result codes ("RetCode") of ThirdPartUpload.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoAddr = 110105;
inline constexpr int64_t kRetDialFailed = 110106;
inline constexpr int64_t kRetNoToken = 110107;
inline constexpr int64_t kRetCallFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

// Picks one instance of a short service name; nothing when none is known.
using InstanceResolver = std::function<std::optional<discovery::Instance>(std::string_view)>;

// The operations over one connection pool and one name service. Settings
// (ip, transfer.addr, transfer.timeout, transfer.token) are read from config
// at every call; the counts go to stats. Config, stats and pool must outlive
// the client. Safe for concurrent use.
class TransferClient final : public Sender {
 public:
  TransferClient(core::ConfigStore& config, TransferStats& stats, rpc::GrpcCache& pool,
                 InstanceResolver resolve);

  // Over a pooled connection; a failed call clears the address from the pool.
  [[nodiscard]] std::expected<void, std::string> Update(SampleSpan samples, int attempt) override;
  // The other four dial a connection of their own.
  [[nodiscard]] std::expected<void, std::string> UpdateGray(SampleSpan samples) override;
  [[nodiscard]] std::expected<void, std::string> StringUpdate(
      std::span<const StringSample> samples) override;
  ThirdPartResult ThirdPartUpload(telvar3::TransferRequest& req, int attempt) override;
  ThirdPartResult ThirdPartGrayUpload(telvar3::TransferRequest& req, int attempt) override;

 private:
  // transfer.addr when set, else one "transferns" instance.
  std::optional<std::string> TransferAddr() const;
  std::optional<std::string> GrayAddr() const;

  core::ConfigStore& config_;
  TransferStats& stats_;
  rpc::GrpcCache& pool_;
  InstanceResolver resolve_;
};

// The response record of the log lines: {"Total","Invalid","Latency",
// "Message","SessionId"}, all five always, in that order.
std::string ResponseRecordJson(const telvar3::TransferResponse& resp);
std::string ResponseRecordJson(const telvar3::TransferStringResponse& resp);
// The request record of StringUpdate's log line, without the token.
std::string StringRequestRecordJson(const telvar3::TransferStringRequest& req);

}  // namespace upload
