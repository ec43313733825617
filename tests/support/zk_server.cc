/*
 * Runs a Java ZooKeeper as a child process and decides that it is up by asking it over TCP. Start
 * makes a temp directory and picks a port; Launch writes the configuration, forks, and polls with
 * ZkServes until the server answers, exits or runs out of time. Stop ends and reaps the child, and
 * Restart is Stop followed by Launch on the same directory and port. The methods share pid_, which
 * is above 0 only while a child has not been reaped, so Launch must not run before an earlier
 * child is stopped. SharedZkAddress keeps one such server per process behind a mutex.
 */
#include "support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Opens a TCP connection to 127.0.0.1:port, or -1.
int Dial(int port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once and the poll below bounds the wait. The caller
  // gets the descriptor still non-blocking and has to close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Becoming writable only means that the attempt has ended; SO_ERROR tells whether it succeeded
    // (0) or was, for example, refused.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Collects bytes until the peer closes, a read fails or the time is up, and returns what it has in
// each case. The deadline covers the whole answer, not each read.
std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char buf[1024];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At least 1 ms: the deadline can pass after the loop test, and poll takes a negative time-out
    // as "wait forever".
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Searches PATH in the parent, because execv does no search and the child may not allocate between
// fork and exec. Empty entries are skipped: "/a::/b" tries /a/java, then /b/java.
std::string FindJava() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/java";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

}  // namespace

// Binding to port 0 lets the kernel choose; getsockname reads the choice back. The port is not
// reserved once the socket is closed. Returns -1 on failure.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool ZkServes(int port, std::chrono::milliseconds timeout) {
  int fd = Dial(port, timeout);
  if (fd < 0) return false;
  // The server closes the connection after its answer, which ends ReadAll before the time-out.
  // Dial and ReadAll each get the full timeout, so a call can take about twice that.
  bool ok = ::write(fd, "srvr", 4) == 4 && ReadAll(fd, timeout).find("Mode:") != std::string::npos;
  ::close(fd);
  return ok;
}

std::expected<std::unique_ptr<ZkServer>, std::string> ZkServer::Start(int port) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "telvar3-zk-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(fmt::format("mkdtemp: {}", std::strerror(errno)));
  }
  // A picked port can be taken between the probe and the server's bind: try a
  // few before giving up.
  std::string last;
  // Only a port picked here is worth another attempt; one given by the caller would be the same
  // again.
  for (int attempt = 0; attempt < (port == 0 ? 3 : 1); ++attempt) {
    std::unique_ptr<ZkServer> server(new ZkServer(tmpl, port == 0 ? FreeLoopbackPort() : port));
    auto launched = server->Launch();
    if (launched) return server;
    last = launched.error();
    server->dir_.clear();  // keep the directory for the next attempt
  }
  fs::remove_all(tmpl, ec);
  return std::unexpected(last);
}

std::expected<void, std::string> ZkServer::Launch() {
  const fs::path dir(dir_);
  fs::create_directories(dir / "data");
  {
    // tickTime 500 ms lets the agent's 3 s session time-out stand (the server
    // clamps it to 2..20 ticks) and makes expiry quick.
    std::ofstream cfg(dir / "zoo.cfg", std::ios::trunc);
    // The admin server is off because it would open a second port, and the whitelist must name
    // srvr because ZkServes depends on it.
    cfg << "tickTime=500\n"
        << "clientPort=" << port_ << "\n"
        << "clientPortAddress=127.0.0.1\n"
        << "dataDir=" << (dir / "data").string() << "\n"
        << "admin.enableServer=false\n"
        << "4lw.commands.whitelist=srvr,ruok\n";
    if (!cfg) return std::unexpected("cannot write " + (dir / "zoo.cfg").string());
  }
  const std::string cfg_path = (dir / "zoo.cfg").string();
  const std::string log_path = (dir / "server.log").string();
  std::vector<std::string> args = {
      "java",
      "-Xmx128m",
      "-XX:+UseSerialGC",
      "-XX:TieredStopAtLevel=1",
      "-cp",
      "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar",
      "org.apache.zookeeper.server.ZooKeeperServerMain",
      cfg_path,
  };
  // Points into the strings of args, so args must stay unchanged until the fork. Built beforehand
  // because growing a vector allocates.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string java = FindJava();
  if (java.empty()) return std::unexpected(std::string("java not found on PATH"));
  // fork rather than posix_spawn: the child asks to be killed when the test
  // process dies, so a crashed test leaves no server behind. Only
  // async-signal-safe calls between fork and exec.
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = ::open("/dev/null", O_RDONLY);
    // Appends, so the log keeps the output of earlier attempts and of runs before a Restart.
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // _exit skips the exit handlers inherited from the test process. The parent sees status 127 as
    // an early exit in its wait loop.
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(java.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so the id may be reused; forgetting it keeps Stop from
      // signalling another process.
      pid_ = -1;
      std::ifstream log(log_path);
      std::string text((std::istreambuf_iterator<char>(log)), {});
      if (text.size() > 2000) text = text.substr(text.size() - 2000);
      return std::unexpected(fmt::format("zookeeper on port {} exited: {}", port_, text));
    }
    if (ZkServes(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After a failed Restart the object lives on, so the child is ended here and not left to the
  // destructor.
  Stop();
  return std::unexpected(fmt::format("zookeeper on port {} did not serve within 30 s", port_));
}

void ZkServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid gives 0 while the child runs; its id or an error ends the loop. After 5 s SIGKILL
  // follows, and the blocking wait reaps the child.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

std::expected<void, std::string> ZkServer::Restart(bool wipe_data) {
  Stop();
  if (wipe_data) {
    std::error_code ec;
    // Without the wipe the server loads its nodes back from data. Launch creates the directory
    // again and rewrites zoo.cfg.
    fs::remove_all(fs::path(dir_) / "data", ec);
  }
  return Launch();
}

std::string ZkServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

ZkServer::~ZkServer() {
  Stop();
  // Start empties dir_ after a failed attempt, so that this destructor leaves the directory to the
  // next one.
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::expected<std::string, std::string> SharedZkAddress() {
  if (const char* env = std::getenv("TELVAR3_ZK_ADDR"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  static std::mutex mu;
  static std::unique_ptr<ZkServer>* server = nullptr;  // lives until the process ends
  static std::string failure;
  std::lock_guard lock(mu);
  // A failure is remembered as well: later callers get the same message at once instead of waiting
  // through another round of attempts.
  if (server == nullptr && failure.empty()) {
    auto started = ZkServer::Start();
    if (started) {
      server = new std::unique_ptr<ZkServer>(std::move(*started));
      // Stopped at exit so that no server outlives the test process.
      std::atexit([] { server->reset(); });
    } else {
      failure = started.error();
    }
  }
  if (server == nullptr) return std::unexpected(failure);
  return (*server)->address();
}

}  // namespace support
