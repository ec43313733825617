/*
 * Serves files and scripted answers over HTTP on loopback, from one background thread. The
 * constructor opens the socket and starts the thread, which takes one connection at a time, reads
 * the request head, records the path and sends one response. Tests change the scripted answers
 * from their own thread, so the two maps and the request list are used only under mu_. The
 * destructor ends the loop through a pipe.
 */
#include "support/http_file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace support {

namespace {

// send may take only part of the bytes, so the loop goes on from off. MSG_NOSIGNAL turns a client
// that hung up into an error return instead of a SIGPIPE, which by default would end the test
// process.
void SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

int ListenOnLoopback(int& listen_fd, int (&wake)[2]) {
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 16) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0) {
    return 0;
  }
  // Binding to port 0 lets the kernel choose; getsockname has since put the chosen port in addr,
  // in network byte order.
  return ntohs(addr.sin_port);
}

HttpFileServer::HttpFileServer(std::filesystem::path root) : root_(std::move(root)) {
  port_ = ListenOnLoopback(listen_fd_, wake_);
  if (port_ != 0) thread_ = std::thread([this] { Serve(); });
}

HttpFileServer::~HttpFileServer() {
  if (thread_.joinable()) {
    const char b = 'x';
    // The byte makes the poll in Serve return. The join comes before the closes because the loop
    // uses these descriptors until it ends.
    static_cast<void>(::write(wake_[1], &b, 1));
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string HttpFileServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void HttpFileServer::SetStatus(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  statuses_[path] = status;
}

void HttpFileServer::SetBody(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  bodies_[path] = std::move(body);
}

std::vector<std::string> HttpFileServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpFileServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accept, so a connection waiting at the same moment does not delay shutdown.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void HttpFileServer::Handle(int fd) {
  // The request head only; GET has no body. A client that sends nothing within 2 s is dropped.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::istringstream line(head.substr(0, head.find("\r\n")));
  std::string method, path;
  line >> method >> path;

  int status = 200;
  std::string body;
  bool scripted = true;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(path);
    // A set status wins over a set body for the same path, and the response body then stays empty.
    if (auto it = statuses_.find(path); it != statuses_.end()) {
      status = it->second;
    } else if (auto b = bodies_.find(path); b != bodies_.end()) {
      body = b->second;
    } else {
      scripted = false;
      status = 404;
    }
  }
  if (!scripted && method == "GET" && path.find("..") == std::string::npos && path.size() > 1) {
    // The leading slash has to go: root_ / "/check.sh" would discard root_ and give the absolute
    // path /check.sh.
    std::ifstream in(root_ / path.substr(1), std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      body = ss.str();
      status = 200;
    }
  }
  SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace support
