// The two services of the development server: Transfer prints what it
// receives, HeartBeater answers from the answer file.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "answers.h"
#include "series_store.h"
#include "telvar3.grpc.pb.h"

namespace devserver {

// Writes whole blocks to one stream, each flushed at once, so that batches
// from concurrent calls never interleave and a pipe reader sees them live.
class Printer {
 public:
  explicit Printer(std::FILE* out) : out_(out) {}
  void Write(std::string_view block);

 private:
  std::mutex mu_;  // serialises writes to out_
  std::FILE* const out_;
};

// One batch in the printed form: a header line, then one line per sample with
// metric, tags, value, endpoint and time (plus type and frequency when set):
//   12:00:01 Update from 127.0.0.1:40512 ip=10.0.0.1 session=3f0c... samples=2 token=set
//     cpu.idle cpu=cpu0 97.5 10.0.0.1 1700000000 gauge/60s
//     load.1min - 0.25 10.0.0.1 1700000000 gauge/60s
// Empty tags and endpoints print as "-". The token itself is never printed.
std::string FormatUpdate(const telvar3::TransferRequest& req, std::string_view peer,
                         std::chrono::system_clock::time_point now);
std::string FormatStringUpdate(const telvar3::TransferStringRequest& req, std::string_view peer,
                               std::chrono::system_clock::time_point now);

// Samples the server reports as invalid: no metric name, or a value that is
// not a finite number.
int64_t CountInvalid(const telvar3::TransferRequest& req);
int64_t CountInvalid(const telvar3::TransferStringRequest& req);

// Every sample also goes to the live page's store.
void StoreSamples(const telvar3::TransferRequest& req, SeriesStore& store, int64_t now);
void StoreSamples(const telvar3::TransferStringRequest& req, SeriesStore& store, int64_t now);

class DevTransfer final : public telvar3::Transfer::Service {
 public:
  DevTransfer(Printer& printer, SeriesStore& store) : printer_(printer), store_(store) {}

  grpc::Status Update(grpc::ServerContext* ctx, const telvar3::TransferRequest* req,
                      telvar3::TransferResponse* resp) override;
  grpc::Status StringUpdate(grpc::ServerContext* ctx, const telvar3::TransferStringRequest* req,
                            telvar3::TransferStringResponse* resp) override;

 private:
  Printer& printer_;
  SeriesStore& store_;
};

// Completes the plugin answer before it goes out (sums and download address of served files).
using PluginFiller = std::function<void(telvar3::MonitorItemsResponse&)>;

class DevHeartBeater final : public telvar3::HeartBeater::Service {
 public:
  // Each call is printed and kept as a line for the live page.
  DevHeartBeater(AnswerFile& answers, Printer& printer, SeriesStore& store,
                 PluginFiller fill_plugins = {})
      : answers_(answers),
        printer_(printer),
        store_(store),
        fill_plugins_(std::move(fill_plugins)) {}

  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const telvar3::KernelLogConfRequest* req,
                             telvar3::KernelLogConfResponse* resp) override;
  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const telvar3::HeartbeatAliveRequest* req,
                              telvar3::HeartbeatAliveResponse* resp) override;
  grpc::Status MonitorItems(grpc::ServerContext* ctx, const telvar3::MonitorItemsRequest* req,
                            telvar3::MonitorItemsResponse* resp) override;
  grpc::Status ReportVersion(grpc::ServerContext* ctx, const telvar3::ReportVersionRequest* req,
                             telvar3::ReportVersionResponse* resp) override;

 private:
  void Report(const std::string& line, std::chrono::system_clock::time_point now);

  AnswerFile& answers_;
  Printer& printer_;
  SeriesStore& store_;
  const PluginFiller fill_plugins_;
};

}  // namespace devserver
