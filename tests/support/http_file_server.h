// A small HTTP/1.1 file server for tests, on 127.0.0.1 and a free port. It answers GET with
// the bytes of the file of that name in its directory (404 when there is none), or with what
// a test set for a path: another status, or other bytes. One connection at a time, one
// request per connection. Every request line's path is recorded.
//
//   support::HttpFileServer files(plugin_src_dir);
//   files.SetBody("/check.sh", "tampered");           // serve other bytes for this path
//   ... download files.url() + "check.sh" ...
//   EXPECT_EQ(files.Requests(), std::vector<std::string>{"/check.sh"});
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

// A listening TCP socket on 127.0.0.1 and a free port, and a pipe that wakes its serving loop.
// Returns the port, or 0 when any step failed (requests then fail to connect).
int ListenOnLoopback(int& listen_fd, int (&wake)[2]);

class HttpFileServer {
 public:
  explicit HttpFileServer(std::filesystem::path root);
  ~HttpFileServer();
  HttpFileServer(const HttpFileServer&) = delete;
  HttpFileServer& operator=(const HttpFileServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const;

  // Later requests for path ("/name") answer this status with an empty body.
  void SetStatus(const std::string& path, int status);
  // Later requests for path answer 200 with these bytes instead of the file's.
  void SetBody(const std::string& path, std::string body);
  // Paths of the requests received so far, in order.
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Handle(int fd);

  const std::filesystem::path root_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] ends Serve
  int port_ = 0;
  mutable std::mutex mu_;  // State below is protected by mu_
  std::map<std::string, int> statuses_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace support
