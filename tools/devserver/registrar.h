// Registration of the development server in ZooKeeper: one ephemeral child
// node holding a NameNodeContent record under each namespace path, kept
// while the process runs. Parents are created as needed. When the session
// expires (ZooKeeper was away longer than the session time-out) the nodes are
// gone with it, so a new session is opened and they are created again.
#pragma once

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace devserver {

class ZkRegistrar {
 public:
  // `child` is the node name used under every path in `namespaces`, `data`
  // its content. Progress and trouble are reported to `log`.
  ZkRegistrar(std::string conn_str, std::vector<std::string> namespaces, std::string child,
              std::string data, std::FILE* log);
  ~ZkRegistrar();
  ZkRegistrar(const ZkRegistrar&) = delete;
  ZkRegistrar& operator=(const ZkRegistrar&) = delete;

  // Connects (waiting up to connect_wait), creates every node and starts
  // keeping them. On error nothing stays registered.
  [[nodiscard]] std::expected<void, std::string> Start(std::chrono::milliseconds connect_wait);
  // Deletes the nodes and closes the session. Idempotent.
  void Stop();

  // Full paths of the registered nodes.
  std::vector<std::string> NodePaths() const;

 private:
  static void SessionWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);

  // REQUIRES: zh_ == nullptr and the keeper not running, or called by the keeper.
  std::expected<void, std::string> Connect(std::chrono::milliseconds wait);
  std::expected<void, std::string> RegisterAll();
  std::expected<void, std::string> Register(const std::string& ns);
  void Close();
  void Keep(std::stop_token stop);
  void Report(const std::string& text);

  const std::string conn_str_;
  const std::vector<std::string> namespaces_;
  const std::string child_;
  const std::string data_;
  std::FILE* const log_;

  // Used by Start, then by the keeper thread alone, then by Stop after the
  // keeper has been joined.
  zhandle_t* zh_ = nullptr;

  mutable std::mutex mu_;  // State below is protected by mu_
  std::condition_variable_any cv_;
  int state_ = 0;  // last session state reported by the client

  std::string last_report_;  // keeper thread only

  std::jthread keeper_;
};

}  // namespace devserver
