// A real ZooKeeper server for tests: the packaged Java server, started on a
// free loopback port in a temp directory and stopped by its process id.
//
//   auto zk = support::ZkServer::Start();         // ~1-2 s: the JVM starts
//   ASSERT_TRUE(zk) << zk.error();
//   ... connect to (*zk)->address() ...
//   (*zk)->Restart(/*wipe_data=*/true);           // same port, sessions gone
//
// SharedZkAddress() gives tests that only read and write nodes one server for
// the whole run: the one named by TELVAR3_ZK_ADDR (scripts/test.sh starts it)
// or, without it, one started lazily for this test process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace support {

class ZkServer {
 public:
  // port 0 picks a free port.
  static std::expected<std::unique_ptr<ZkServer>, std::string> Start(int port = 0);
  ~ZkServer();  // stops the server and removes its directory
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // Ends the server process (SIGTERM, then SIGKILL after a few seconds).
  void Stop();
  // Starts the server again on the same port; wipe_data forgets every node
  // and session, as a replaced server would.
  std::expected<void, std::string> Restart(bool wipe_data);

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  const std::string& dir() const { return dir_; }

 private:
  ZkServer(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}
  std::expected<void, std::string> Launch();

  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();
// True when the server at host:port answers the "srvr" command with its mode.
bool ZkServes(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(500));
// Address of the server shared by the tests of this run; empty with a failure
// message in error when none could be started.
std::expected<std::string, std::string> SharedZkAddress();

}  // namespace support
