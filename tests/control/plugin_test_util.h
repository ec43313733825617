// Shared pieces of the plugin tests: a temp root with a plugin directory and a directory the
// loopback HTTP server serves scripts from, a fake sender that records what the runner ships,
// and the runner under test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "control/md5.h"
#include "control/plugin_runner.h"
#include "control/plugin_stats.h"
#include "core/config_store.h"
#include "support/fake_clock.h"
#include "support/fake_sender.h"
#include "support/http_file_server.h"
#include "support/log_capture.h"
#include "support/pipeline.h"
#include "support/temp_dir.h"

namespace control {

namespace fs = std::filesystem;

inline constexpr char kIp[] = "10.0.0.1";

// The mode is set after the write, so the umask has no say in the result.
inline void WriteFile(const fs::path& p, const std::string& text,
                      fs::perms mode = fs::perms(0644)) {
  support::WriteWhole(p, text);
  fs::permissions(p, mode);
}

class PluginFixture : public ::testing::Test {
 protected:
  PluginFixture()
      : log_mark_(support::LogCapture::Get().Mark()),
        root_(root_tmp_.path()),
        plugin_dir_(root_ / "plugins"),
        srv_dir_(root_ / "srv"),
        files_(srv_dir_),
        runner_(config_, clock_, sender_, stats_) {
    fs::create_directories(srv_dir_);
    SetConfig("");
  }
  void SetConfig(const std::string& gray, const std::string& dir_suffix = "/") {
    auto cfg = std::make_shared<core::GlobalConfig>();
    cfg->ip = kIp;
    cfg->transfer.gray = gray;
    cfg->plugin.dir = plugin_dir_.string() + dir_suffix;
    config_.Set(cfg);
  }

  telvar3::MonitorItem Item(const std::string& names, const std::string& sums,
                            int64_t report_type = 0) {
    telvar3::MonitorItem item;
    item.set_id(7);
    item.set_frequency(30);
    item.set_scriptname(names);
    item.set_scriptmd5(sums);
    item.set_metricname("plugin.check");
    item.set_reporttype(report_type);
    item.set_scripttimeout(5);
    item.set_downloaddomainname(files_.url());
    return item;
  }

  // A script in the plugin directory (mode 0755); returns its MD5.
  std::string Installed(const std::string& name, const std::string& body) {
    WriteFile(plugin_dir_ / name, body, fs::perms(0755));
    return Md5Hex(body);
  }
  // A file the HTTP server offers; returns its MD5.
  std::string Offered(const std::string& name, const std::string& body) {
    WriteFile(srv_dir_ / name, body);
    return Md5Hex(body);
  }

  int64_t Failures(const std::string& key) {
    auto m = stats_.GetFailedNumMap();
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }
  std::vector<support::FakeSender::Sample> Sent() { return sender_.Samples(); }
  std::string Log() { return support::LogCapture::Get().Since(log_mark_); }

  size_t log_mark_;
  const support::TempDir root_tmp_{"plugin"};
  fs::path root_;
  fs::path plugin_dir_;
  fs::path srv_dir_;
  support::HttpFileServer files_;
  core::ConfigStore config_;
  support::FakeSender sender_;
  support::FakeClock clock_;
  PluginStats stats_;
  PluginRunner runner_;
};

}  // namespace control
