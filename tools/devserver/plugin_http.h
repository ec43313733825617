// Plugin scripts for the agent to download: a small HTTP GET server over one folder, and the
// filling of the plugin answers with the sums and the address of the files it serves.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services.h"
#include "telvar3.pb.h"

namespace devserver {

// MD5 of a whole file as 32 lower-case hexadecimal digits.
[[nodiscard]] std::expected<std::string, std::string> FileMd5(const std::string& path);

// For every item without a ScriptMD5, the sums of its scripts (ScriptName split at ",") read
// from dir, joined by ","; a script that cannot be read leaves the item's ScriptMD5 empty. An
// empty DownloadDomainName becomes base_url. Returns one warning per unreadable script.
std::vector<std::string> FillPlugins(telvar3::MonitorItemsResponse& resp, const std::string& dir,
                                     const std::string& base_url);

// Serves the regular files directly inside one folder: GET (and HEAD) of "/NAME" answers the
// file NAME. Names with a "/", a leading "." or a "%" are refused, and links are not followed,
// so nothing outside the folder is ever read. One request per connection, handled in turn on
// one thread; a client that stalls is dropped after five seconds. Each request is printed.
class PluginHttpServer {
 public:
  PluginHttpServer(std::string dir, Printer& printer);
  // Stop().
  ~PluginHttpServer();
  PluginHttpServer(const PluginHttpServer&) = delete;
  PluginHttpServer& operator=(const PluginHttpServer&) = delete;

  // Listens on host:port (port 0: a free one) and starts serving. Returns the port.
  [[nodiscard]] std::expected<int, std::string> Start(const std::string& host, int port);
  // Stops serving and joins the thread. Idempotent.
  void Stop();

  // "http://HOST:PORT/", the prefix the agent puts before a script name; valid after Start.
  const std::string& BaseUrl() const { return base_url_; }

 private:
  void Serve();
  void Handle(int fd, const std::string& peer);

  const std::string dir_;
  Printer& printer_;
  int listen_fd_ = -1;
  std::string base_url_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace devserver
