// Shared pieces of the spool, batcher and outage tests: a temp directory, a
// loopback transfer client (regular and gray fake servers) and the agent log
// read back from a temp directory. Their clock is ScriptedClock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/log.h"
#include "rpc/conn_pool.h"
#include "sample/metric_value.h"
#include "support/grpc_servers.h"
#include "support/scripted_clock.h"
#include "support/temp_dir.h"
#include "upload/spool.h"
#include "upload/transfer.h"

namespace support {

using upload::Sample;
using upload::SampleSpan;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int64_t kT0 = 1'700'000'000;

// n samples "metric" with tags i=<first+k>, values first+k.
inline std::vector<Sample> MakeSamples(size_t n, const std::string& metric = "sys.host.cpu.idle",
                                       size_t first = 0) {
  std::vector<Sample> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    Sample s;
    s.metric = metric;
    s.endpoint = "10.0.0.1";
    s.tags = "i=" + std::to_string(first + k);
    s.value = static_cast<double>(first + k) + 0.5;
    s.timestamp = kT0;
    s.metric_type = "gauge";
    s.frequency = 10;
    out.push_back(std::move(s));
  }
  return out;
}

inline std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteWhole(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The JSON lines of samples, each followed by a line feed.
inline std::string Lines(const std::vector<Sample>& samples) {
  std::string out;
  for (const auto& s : samples) {
    EXPECT_TRUE(sample::AppendMetricValueJson(out, s));
    out += '\n';
  }
  return out;
}

inline std::vector<std::string> DirNames(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory under the test temp dir, removed at the end; the agent log
// is opened inside it so tests can read their log lines.
class TempRoot {
 public:
  TempRoot() {
    fs::create_directories(dir_ / "log");
    (void)core::InitLogger((dir_ / "log").string(), "agent_", ".log", 64, "DEBUG");
  }
  ~TempRoot() { core::FlushLog(2000); }
  const fs::path& path() const { return dir_.path(); }

  // Everything the agent log received so far.
  std::string Log() const {
    core::FlushLog(5000);
    std::string all;
    for (const auto& name : DirNames(dir_ / "log")) all += ReadWhole(dir_ / "log" / name);
    return all;
  }

 private:
  const TempDir dir_{"pipeline"};
};

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A regular and a gray fake transfer server and a real transfer client over a
// pool of its own: transfer.addr names the regular one, "transfergray"
// resolves to the gray one.
// The client reads its settings from config and counts into stats; both must
// outlive it.
struct Loopback {
  Loopback(core::ConfigStore& config, upload::TransferStats& stats)
      : pool(clock, config, [](std::string_view) { return std::set<std::string>(); }),
        client(config, stats, pool,
               [this](std::string_view name) -> std::optional<discovery::Instance> {
                 if (name != "transfergray") return std::nullopt;
                 return discovery::Instance{"127.0.0.1", static_cast<uint32_t>(gray.port())};
               }) {}

  FakeGrpcServer server;
  FakeGrpcServer gray;
  core::RealClock clock;  // stamps the pooled connections
  rpc::GrpcCache pool;
  upload::TransferClient client;

  // Sizes of the calls that the regular server answered with success.
  std::vector<size_t> UpdateSizes() {
    std::vector<size_t> sizes;
    for (const auto& r : server.transfer().update.Requests())
      sizes.push_back(r.metricvalues_size());
    return sizes;
  }
};

// A configuration for the pipeline: regular spool root/spool, gray spool
// root/spool-gray, split time 60 s, retention 3600 s.
inline std::shared_ptr<core::GlobalConfig> PipelineConfig(const fs::path& root,
                                                          const std::string& transfer_addr) {
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->ip = "10.0.0.1";
  cfg->transfer.addr = transfer_addr;
  cfg->transfer.enabled = true;
  cfg->transfer.timeout = 5;
  cfg->transfer.token = "0123456789";
  cfg->package.size = 100;
  cfg->package.frequency = 1;
  cfg->package.queuelen = 1000;
  cfg->resend.enabled = true;
  cfg->resend.splittime = 60;
  cfg->resend.retentiontime = 3600;
  cfg->resend.datadir = (root / "spool").string();
  cfg->resend.datadirgray = (root / "spool-gray").string();
  return cfg;
}

}  // namespace support
