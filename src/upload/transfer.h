// The transfer client: sends batches of samples to the transfer service.
// Every operation finds the address, takes or dials a connection, makes one
// call with the transfer.timeout deadline, counts, logs and reports. None of
// them retries; retrying and spooling belong to the callers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/config_store.h"
#include "discovery/name_container.h"
#include "rpc/conn_pool.h"
#include "sample/metric_value.h"
#include "telvar3.pb.h"
#include "upload/senders.h"
#include "upload/stats.h"

namespace upload {

using Sample = sample::MetricValue;
using StringSample = sample::StringMetricValue;

// The outcome table of a client upload: key -> integer or text.
using ResultValue = std::variant<int64_t, std::string>;
using ResultTable = std::map<std::string, ResultValue>;

struct ThirdPartResult {
  std::expected<void, std::string> status;
  ResultTable table;
};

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
class TransferClient {
 public:
  TransferClient(core::ConfigStore& config, TransferStats& stats, rpc::GrpcCache& pool,
                 InstanceResolver resolve);

  // Regular path over a pooled connection. An empty list succeeds without a
  // call. attempt > 0 only leaves out the request log line. A failed call
  // clears the address from the pool.
  [[nodiscard]] std::expected<void, std::string> Update(std::span<const Sample> samples,
                                                        int attempt);
  // The same batch to the gray transfer service over a connection of its own.
  [[nodiscard]] std::expected<void, std::string> UpdateGray(std::span<const Sample> samples);
  // Samples with text values, over a connection of its own.
  [[nodiscard]] std::expected<void, std::string> StringUpdate(
      std::span<const StringSample> samples);
  // A client's whole request, with its own token. An empty Ip or SessionId of
  // req is filled in place, so a following gray upload of the same request
  // sends the same session id.
  ThirdPartResult ThirdPartUpload(telvar3::TransferRequest& req, int attempt);
  ThirdPartResult ThirdPartGrayUpload(telvar3::TransferRequest& req, int attempt);

 private:
  // transfer.addr when set, else one "transferns" instance.
  std::optional<std::string> TransferAddr() const;
  std::optional<std::string> GrayAddr() const;

  core::ConfigStore& config_;
  TransferStats& stats_;
  rpc::GrpcCache& pool_;
  InstanceResolver resolve_;
};

// Update and UpdateGray of client, for the batcher and the spool. The client
// must outlive the senders.
Senders ClientSenders(TransferClient& client);

// The response record of the log lines: {"Total","Invalid","Latency",
// "Message","SessionId"}, all five always, in that order.
std::string ResponseRecordJson(const telvar3::TransferResponse& resp);
std::string ResponseRecordJson(const telvar3::TransferStringResponse& resp);
// The request record of StringUpdate's log line, without the token.
std::string StringRequestRecordJson(const telvar3::TransferStringRequest& req);

}  // namespace upload
