// A Sender that records what it is given, in the wire messages the transfer service would
// receive, and answers as the test says: for tests of the parts that send (plugins, the local
// API) that need no gRPC server.
//   support::FakeSender sender;
//   sender.update_answer = [](upload::SampleSpan, int) { return std::unexpected("down"); };
//   EXPECT_EQ(sender.Samples()[0].metric(), "cpu.idle");
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sample/metric_value.h"
#include "telvar3.pb.h"
#include "upload/sender.h"

namespace support {

class FakeSender : public upload::Sender {
 public:
  using Status = std::expected<void, std::string>;
  using Sample = telvar3::TransferRequest::MetricValue;
  using StringSample = telvar3::TransferStringRequest::MetricValue;

  // The answers; each empty one succeeds (a client upload with an empty table). Set them before
  // the sender is used.
  std::function<Status(upload::SampleSpan, int attempt)> update_answer;
  std::function<Status(upload::SampleSpan)> update_gray_answer;
  std::function<Status(std::span<const upload::StringSample>)> string_update_answer;
  std::function<upload::ThirdPartResult(telvar3::TransferRequest&, int attempt)> third_part_answer;
  std::function<upload::ThirdPartResult(telvar3::TransferRequest&, int attempt)>
      third_part_gray_answer;
  // Off: nothing is kept (benchmarks that send millions of samples).
  bool record = true;

  Status Update(upload::SampleSpan samples, int attempt) override {
    Record(samples, updates_);
    return update_answer ? update_answer(samples, attempt) : Status();
  }
  Status UpdateGray(upload::SampleSpan samples) override {
    Record(samples, gray_updates_);
    return update_gray_answer ? update_gray_answer(samples) : Status();
  }
  Status StringUpdate(std::span<const upload::StringSample> samples) override {
    if (record) {
      telvar3::TransferStringRequest req;
      sample::AppendSamples(samples, &req);
      std::lock_guard lock(mu_);
      string_updates_.push_back(std::move(req));
    }
    return string_update_answer ? string_update_answer(samples) : Status();
  }
  upload::ThirdPartResult ThirdPartUpload(telvar3::TransferRequest& req, int attempt) override {
    if (record) {
      std::lock_guard lock(mu_);
      third_parts_.push_back(req);
    }
    return third_part_answer ? third_part_answer(req, attempt) : upload::ThirdPartResult{};
  }
  upload::ThirdPartResult ThirdPartGrayUpload(telvar3::TransferRequest& req, int attempt) override {
    if (record) {
      std::lock_guard lock(mu_);
      third_parts_gray_.push_back(req);
    }
    return third_part_gray_answer ? third_part_gray_answer(req, attempt)
                                  : upload::ThirdPartResult{};
  }

  // Each call's request, in call order; empty lists included.
  std::vector<telvar3::TransferRequest> Updates() const { return Copy(updates_); }
  std::vector<telvar3::TransferRequest> GrayUpdates() const { return Copy(gray_updates_); }
  std::vector<telvar3::TransferStringRequest> StringUpdates() const {
    return Copy(string_updates_);
  }
  std::vector<telvar3::TransferRequest> ThirdParts() const { return Copy(third_parts_); }
  std::vector<telvar3::TransferRequest> ThirdPartsGray() const { return Copy(third_parts_gray_); }
  // The samples of all calls of one kind, in order.
  std::vector<Sample> Samples() const { return Flatten(Updates()); }
  std::vector<Sample> GraySamples() const { return Flatten(GrayUpdates()); }
  std::vector<StringSample> StringSamples() const { return Flatten(StringUpdates()); }

  void ClearRecord() {
    std::lock_guard lock(mu_);
    updates_.clear();
    gray_updates_.clear();
    string_updates_.clear();
    third_parts_.clear();
    third_parts_gray_.clear();
  }

 private:
  void Record(upload::SampleSpan samples, std::vector<telvar3::TransferRequest>& into) {
    if (!record) return;
    telvar3::TransferRequest req;
    sample::AppendSamples(samples, &req);
    std::lock_guard lock(mu_);
    into.push_back(std::move(req));
  }
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& v) const {
    std::lock_guard lock(mu_);
    return v;
  }
  template <typename Req>
  static std::vector<typename Req::MetricValue> Flatten(const std::vector<Req>& reqs) {
    std::vector<typename Req::MetricValue> out;
    for (const Req& r : reqs)
      out.insert(out.end(), r.metricvalues().begin(), r.metricvalues().end());
    return out;
  }

  mutable std::mutex mu_;  // State below is protected by mu_
  std::vector<telvar3::TransferRequest> updates_;
  std::vector<telvar3::TransferRequest> gray_updates_;
  std::vector<telvar3::TransferStringRequest> string_updates_;
  std::vector<telvar3::TransferRequest> third_parts_;
  std::vector<telvar3::TransferRequest> third_parts_gray_;
};

}  // namespace support
