#include "control/plugin_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "control/md5.h"
#include "control/plugin_output.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "host/cmd_runner.h"

namespace control {

namespace {

constexpr char kTimeoutMetric[] = "sys.host.plugin.timeout";

// Keeps empty fields, so the result has one element more than text has commas: "a,,b" gives "a",
// "" and "b", and empty text gives one empty string. The result is therefore never empty, which
// RunOnce relies on when it takes names.front().
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Writes all of bytes to fd; the errno text of the first failed write.
std::expected<void, std::string> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string ScriptPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // An empty dir gets no slash, so the bare name comes back rather than a path at the root.
  // RunOnce refuses an empty dir before it joins anything.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// ".." is refused anywhere in the name, not only as a whole element, so "run..sh" fails too.
bool IsPlainScriptName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

PluginRunner::PluginRunner(core::ConfigStore& config, core::Clock& clock, upload::Sender& sender,
                           PluginStats& stats)
    : config_(config), clock_(clock), sender_(sender), stats_(stats) {}

void PluginRunner::PluginRun(const telvar3::MonitorItem& item) {
  // Measured on the steady clock, so a wall clock that is set during the run does not distort the
  // latency. The span includes any downloads, not just the script's execution.
  const core::SteadyTime start = clock_.SteadyNow();
  // Drawn from 0 to 999 to tie the log lines of one run together; two runs may draw the same
  // number, so it must not serve as a key.
  const int job_id = static_cast<int>(clock_.RandInt(1000));
  RunOnce(item, job_id);
  const int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - start).count();
  stats_.UpdateLatency(item.scriptname(), latency);
  core::INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n", item.scriptname(),
              latency);
}

void PluginRunner::RunOnce(const telvar3::MonitorItem& item, int job_id) {
  const auto cfg = config_.Get();
  const std::string& key = item.scriptname();
  const int64_t timeout_s = ScriptTimeoutSeconds(item.scripttimeout());

  const std::vector<std::string> names = SplitComma(item.scriptname());
  const std::vector<std::string> sums = SplitComma(item.scriptmd5());
  if (names.size() != sums.size()) {
    core::WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    stats_.CountFailure(key);
    return;
  }
  // Names come from the server and become paths that are written and executed: none may
  // leave the plugin directory.
  for (const std::string& name : names) {
    if (!IsPlainScriptName(name)) {
      core::WARNF("[plugins][PluginRun] check script %s failed:%s", name,
                  "script name must be a plain file name");
      stats_.CountFailure(key);
      return;
    }
  }

  const std::string& dir = cfg->plugin.dir;
  std::error_code ec;
  if (dir.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    std::filesystem::create_directories(dir, ec);
  }
  if (ec) {
    core::WARN("[plugins][PluginRun] check or create plugin dir failed:", ec.message());
    stats_.CountFailure(key);
    return;
  }

  for (size_t i = 0; i < names.size(); ++i) {
    if (auto ok = CheckScript(item.downloaddomainname(), dir, names[i], sums[i]); !ok) {
      core::WARNF("[plugins][PluginRun] check script %s failed:%s", names[i], ok.error());
      stats_.CountFailure(key);
      return;
    }
  }

  const std::string path = ScriptPath(dir, names.front());
  host::Cmd cmd({path});
  cmd.set_capture_stderr(true);
  cmd.set_output_limit(kMaxPluginOutputBytes);
  // A start failure is remembered by the command and comes back as the run's error.
  static_cast<void>(cmd.Start());
  core::INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%d", path, job_id,
              timeout_s);
  const host::CmdRunResult run =
      host::CmdRunWithTimeout(cmd, std::chrono::seconds(timeout_s), job_id);
  if (!run.error) {
    core::WARNF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", path,
                run.error.error(), job_id);
    stats_.CountFailure(key);
    return;
  }
  if (run.timed_out) {
    core::WARNF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", path, job_id);
    stats_.CountFailure(key);
    SendTimeoutSample(item, 0, clock_.UnixNow());
    return;
  }
  if (cmd.output_cut()) {
    core::WARNF(
        "[plugins][PluginRun] exec plugin:%s output too large, stdout:%d bytes, stderr:%d bytes, "
        "limit:%d bytes,jobid:%d",
        path, cmd.stdout_size(), cmd.stderr_size(), kMaxPluginOutputBytes, job_id);
    stats_.CountFailure(key);
    return;
  }
  if (!cmd.stderr_bytes().empty()) {
    core::WARNF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", path,
                core::LogExcerpt(cmd.stderr_bytes()), job_id);
  }

  switch (item.reporttype()) {
    case 2:
      core::INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", path, job_id);
      return;
    case 0: {
      auto decoded = DecodeNumericOutput(cmd.stdout_bytes());
      stats_.AddProcessNum(static_cast<int64_t>(decoded.entries));
      if (decoded.error) {
        core::WARNF("[plugins][PluginRun] decode plugin:%s output failed, error:%s, output:\n%s",
                    path, *decoded.error, core::LogExcerpt(cmd.stdout_bytes()));
        stats_.CountFailure(key);
        return;
      }
      const int64_t now = clock_.UnixNow();
      std::vector<upload::Sample>& samples = decoded.samples;
      for (upload::Sample& s : samples) {
        s.metric = item.metricname();
        s.endpoint = cfg->ip;
        s.timestamp = now;
        s.frequency = item.frequency();
      }
      samples.push_back(upload::Sample{.metric = kTimeoutMetric,
                                       .endpoint = cfg->ip,
                                       .tags = "plugin=" + item.metricname(),
                                       .value = 1,
                                       .timestamp = now,
                                       .frequency = item.frequency()});
      // The transfer client logs its own failures; plugin output is not retried or spooled.
      static_cast<void>(sender_.Update(samples, 0));
      if (!cfg->transfer.gray.empty()) static_cast<void>(sender_.UpdateGray(samples));
      return;
    }
    case 1: {
      auto decoded = DecodeStringOutput(cmd.stdout_bytes());
      if (decoded.error) {
        core::WARNF("[plugins][PluginRun] decode plugin:%s output failed, error:%s, output:\n%s",
                    path, *decoded.error, core::LogExcerpt(cmd.stdout_bytes()));
        return;
      }
      const int64_t now = clock_.UnixNow();
      for (upload::StringSample& s : decoded.samples) {
        s.metric = item.metricname();
        s.endpoint = cfg->ip;
        s.timestamp = now;
      }
      static_cast<void>(sender_.StringUpdate(decoded.samples));
      return;
    }
    default:
      core::WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

void PluginRunner::SendTimeoutSample(const telvar3::MonitorItem& item, double value,
                                     int64_t timestamp) {
  const upload::Sample s{.metric = kTimeoutMetric,
                         .endpoint = config_.Get()->ip,
                         .tags = "plugin=" + item.metricname(),
                         .value = value,
                         .timestamp = timestamp,
                         .frequency = item.frequency()};
  static_cast<void>(sender_.Update(std::span<const upload::Sample>(&s, 1), 0));
}

std::expected<void, std::string> PluginRunner::CheckScript(const std::string& prefix,
                                                           const std::string& dir,
                                                           const std::string& name,
                                                           const std::string& md5) {
  const std::string path = ScriptPath(dir, name);
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) {
    core::INFOF("[plugins][checkScript] script %s not exists,download it, downloadDomainName: %s",
                path, prefix);
    if (auto ok = DownloadScript(prefix, dir, name, md5); !ok) {
      core::WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", path,
                  ok.error());
      return ok;
    }
    core::INFOF(
        "[plugins][checkScript] script %s not exists,download it success, downloadDomainName: %s",
        path, prefix);
    return {};
  }
  if (fd.get() < 0) {
    const std::string err = std::strerror(errno);
    core::WARNF("[plugins][checkScript] open script %s failed:%s", name, err);
    return std::unexpected(err);
  }
  fd.reset();

  auto sum = FileMd5Hex(path);
  if (!sum) return std::unexpected(sum.error());
  core::INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", name, *sum, md5);
  if (*sum == md5) {
    if (::chmod(path.c_str(), 0755) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }

  core::INFOF(
      "[plugins][checkScript] script %s md5sum is not %s,download it, downloadDomainName: %s", path,
      md5, prefix);
  if (auto ok = DownloadScript(prefix, dir, name, md5); !ok) {
    core::WARNF("[plugins][checkScript] download script %s failed:%s", name, ok.error());
    return ok;
  }
  core::INFOF(
      "[plugins][checkScript] script %s md5sum error,download it success, downloadDomainName: %s",
      path, prefix);
  return {};
}

// Fetched bytes land in a temporary file beside the script and replace it only when their sum
// matches, so a script on disk is always one whose sum the server gave.
std::expected<void, std::string> PluginRunner::DownloadScript(const std::string& prefix,
                                                              const std::string& dir,
                                                              const std::string& name,
                                                              const std::string& md5) {
  core::INFOF("[plugins][downloadScript] download script %s from %s", name, prefix);
  const std::string url = prefix + name;
  const std::string path = ScriptPath(dir, name);

  auto resp = core::HttpGet(url, {.timeout = kDownloadTimeout});
  if (!resp) {
    core::WARNF("[plugins][downloadScript] http server:%s ,error:%s ", url, resp.error());
    return std::unexpected(resp.error());
  }
  if (resp->status != 200) {
    core::WARNF("[plugins][downloadScript] download script %s from %s failed", name, url);
    return std::unexpected(core::Sprintf("download script failed, StatusCode:%v", resp->status));
  }

  const std::string got = Md5Hex(resp->body);
  if (got != md5) {
    core::WARNF("[plugins][downloadScript] script %s md5sum mismatch, expected:%s, got:%s", name,
                md5, got);
    return std::unexpected(core::Sprintf("md5sum mismatch, expected:%s, got:%s", md5, got));
  }

  std::string tmp = path + ".tmp.XXXXXX";
  core::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    const std::string err = std::strerror(errno);
    core::WARNF("[plugins][downloadScript] create script %s failed:%s", tmp, err);
    return std::unexpected(err);
  }
  auto written = WriteAll(fd.get(), resp->body);
  if (written && ::fchmod(fd.get(), 0755) != 0)
    written = std::unexpected(std::string(std::strerror(errno)));
  if (fd.Close() != 0 && written) written = std::unexpected(std::string(std::strerror(errno)));
  if (!written) {
    core::WARNF("[plugins][downloadScript] write script %s failed:%s", tmp, written.error());
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    core::WARNF("[plugins][downloadScript] write script %s failed:%s", path, err);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace control
