/*
 * Sends prepared bytes over a new loopback connection and collects the reply; the GET helper
 * builds its request on that and cuts out the body.
 */
#include "support/raw_http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "core/unique_fd.h"

namespace support {

std::string RawHttpExchange(int port, const std::string& request) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return "";
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string out;
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  // A close, an error and the receive timeout end the loop alike, so out holds whatever came
  // before.
  return out;
}

std::string RawHttpGetBody(int port, const std::string& target) {
  // HTTP/1.0 without keep-alive has the server close after its answer, which ends the receive loop
  // without waiting for the timeout.
  const std::string out =
      RawHttpExchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const size_t body = out.find("\r\n\r\n");
  if (out.find(" 200 ") != 8 || body == std::string::npos) return "";  // "HTTP/1.x 200 OK"
  return out.substr(body + 4);
}

}  // namespace support
