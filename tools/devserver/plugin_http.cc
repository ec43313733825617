/*
 * Serves the files of one folder over HTTP and fills plugin records with the matching MD5 sums and
 * base URL. Start binds the socket, stores its descriptor and URL, then runs Serve on a thread;
 * Serve accepts one connection at a time and passes it to Handle, which reads, checks, answers and
 * prints the request. Stop raises an atomic flag and shuts the socket down, so the thread ends
 * before the descriptor is closed. FillPlugins needs no server object, but the URL it is given
 * exists only after Start. Both paths test names with SafeName.
 */
#include "plugin_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace devserver {
namespace {

// Handle tests this only between reads, so a request can end up larger: 8191 bytes held plus one
// read of 2048 makes 10239.
constexpr size_t kMaxRequest = 8192;

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string Errno() { return std::strerror(errno); }

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty name.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// send may take only part of the data, so the part sent is cut off and the rest tried again.
// MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising SIGPIPE,
// which by default ends the process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A plain file name: no directory part, nothing hidden, nothing encoded.
bool SafeName(std::string_view name) {
  // The leading-dot test also refuses "..". A NUL is refused because open takes a C string and
  // would stop there, opening another name than the one tested.
  return !name.empty() && name.find_first_of("/%\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && !name.starts_with('.');
}

std::string Clock8() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%H:%M:%S}", tm);
}

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

}  // namespace

std::expected<std::string, std::string> FileMd5(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(path + ": " + Errno());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return std::unexpected("md5 unavailable");
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(path + ": " + Errno());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::vector<std::string> FillPlugins(telvar3::MonitorItemsResponse& resp, const std::string& dir,
                                     const std::string& base_url) {
  std::vector<std::string> warnings;
  for (auto& item : *resp.mutable_monitoritems()) {
    if (item.downloaddomainname().empty()) item.set_downloaddomainname(base_url);
    if (!item.scriptmd5().empty()) continue;
    std::string sums;
    bool ok = true;
    // Sums follow the order of the names: "a.py,b.py" gives the sum of a.py, a comma, then the sum
    // of b.py. The first bad name ends the item, since a partial list would no longer pair up with
    // the names. An empty ScriptName counts as one bad name.
    for (const std::string& name : SplitComma(item.scriptname())) {
      std::expected<std::string, std::string> sum =
          SafeName(name) ? FileMd5(dir + "/" + name)
                         : std::unexpected("\"" + name + "\" is not a plain file name");
      if (!sum) {
        warnings.push_back("plugin " + item.scriptname() + ": " + sum.error());
        ok = false;
        break;
      }
      if (!sums.empty()) sums += ',';
      sums += *sum;
    }
    if (ok) item.set_scriptmd5(sums);
  }
  return warnings;
}

PluginHttpServer::PluginHttpServer(std::string dir, Printer& printer)
    : dir_(std::move(dir)), printer_(printer) {}

PluginHttpServer::~PluginHttpServer() { Stop(); }

std::expected<int, std::string> PluginHttpServer::Start(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + Errno());
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
    // Taken before close, which may overwrite errno.
    std::string err = Errno();
    ::close(fd);
    return std::unexpected(host + ":" + service + ": " + err);
  }
  // With port 0 the system picks the port at bind, so the real one is read back for the URL and
  // the result.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int actual =
      ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  listen_fd_ = fd;
  base_url_ =
      fmt::format("http://{}:{}/", res->ai_family == AF_INET6 ? "[" + host + "]" : host, actual);
  // Started last, because Serve reads listen_fd_ without a lock.
  thread_ = std::thread([this] { Serve(); });
  return actual;
}

void PluginHttpServer::Stop() {
  if (listen_fd_ < 0) return;
  // The flag is set before the wake-up, so Serve finds it set when it tests again. The join comes
  // before close; otherwise the descriptor number could be reused while Serve still accepts on it.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void PluginHttpServer::Serve() {
  while (!stopping_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    Fd conn(fd);
    // A recv or send that waits five seconds fails, and Handle then gives up on it. Without the
    // limit one silent client would hold up every later one, and also the join in Stop.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Handle(fd, PeerText(peer));
  }
}

void PluginHttpServer::Handle(int fd, const std::string& peer) {
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < kMaxRequest) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  // Content-Length is the size of body even when send_body is false, so HEAD gets the same headers
  // as GET.
  auto answer = [&](int code, std::string_view reason, std::string_view body, bool send_body,
                    std::string_view what) {
    WriteAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n",
                             code, reason, code == 200 ? "application/octet-stream" : "text/plain",
                             body.size()));
    if (send_body) WriteAll(fd, body);
    printer_.Write(fmt::format("{} plugin {} from {} -> {}\n", Clock8(), what, peer, code));
  };

  const std::string line = req.substr(0, req.find("\r\n"));
  const size_t sp1 = line.find(' ');
  // When there is no first space, npos is passed on as it is; npos + 1 would wrap to 0. For "GET
  // /a.py HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from 4.
  const size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    answer(400, "Bad Request", "bad request\n", true, "?");
    return;
  }
  const std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Built before the query is cut off, so the printed line shows the target as the client sent it.
  const std::string what = method + " " + target;
  if (method != "GET" && method != "HEAD") {
    answer(405, "Method Not Allowed", "only GET and HEAD\n", true, what);
    return;
  }
  const bool send_body = method == "GET";
  if (size_t q = target.find('?'); q != std::string::npos) target.resize(q);
  const std::string_view name = std::string_view(target).substr(target.starts_with('/') ? 1 : 0);
  if (!target.starts_with('/') || !SafeName(name)) {
    answer(404, "Not Found", "not found\n", send_body, what);
    return;
  }
  Fd file(::open((dir_ + "/" + std::string(name)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // fstat looks at the open descriptor, not the path, so the test and the read below concern the
  // same file. Directories can be opened read-only too; S_ISREG refuses them.
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    answer(404, "Not Found", "not found\n", send_body, what);
    return;
  }
  std::string body;
  body.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < body.size()) {
    const ssize_t n = ::read(file.get(), body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // If the file shrank after fstat, body is cut to the bytes read, so Content-Length still matches
  // what is sent.
  body.resize(got);
  answer(200, "OK", body, send_body, what);
}

}  // namespace devserver
