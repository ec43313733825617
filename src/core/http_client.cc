#include "core/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/mutex.h"
#include "core/unique_fd.h"

namespace core {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Larger heads are refused rather than buffered without bound.
constexpr size_t kMaxHeadBytes = 100 * 1024;

// ---------------------------------------------------------------------------------------------
// URLs

struct Url {
  std::string scheme;  // lower case; "http" when the text had none
  // Only the fact is kept; the text before the '@' is dropped. BuiltIn sends such a URL to curl,
  // which gets the full original text.
  bool has_userinfo = false;
  std::string host;       // without the brackets of an IPv6 literal
  std::string authority;  // host and port as written, without user information
  bool ipv6 = false;
  // True only for a valid, non-empty port in the text; "host:" leaves it false, with the scheme's
  // default in port.
  bool explicit_port = false;
  int port = 0;
  std::string target;  // path and query, at least "/"; the fragment is dropped
};

// A scheme is a letter, then letters, digits, '+', '-' or '.'. Empty text fails, so "://h" takes
// the http branch of ParseUrl and ends as an error for want of a host.
bool IsSchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::expected<Url, std::string> ParseUrl(std::string_view text) {
  const auto malformed = [&text](std::string_view why) {
    return std::unexpected("URL rejected: " + std::string(why) + ": " + std::string(text));
  };
  // Spaces and control bytes would end up in the request line or the Host header.
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return malformed("space or control character");
  }
  Url url;
  std::string_view rest = text;
  const size_t sep = text.find("://");
  if (sep != std::string_view::npos && IsSchemeText(text.substr(0, sep))) {
    url.scheme = AsciiLower(text.substr(0, sep));
    rest = text.substr(sep + 3);
  } else {
    // Without a scheme the text is taken as http, as curl guesses for a plain host name.
    url.scheme = "http";
  }
  // The authority is cut off first, so that an '@' or ':' in the path or query is not taken for
  // user information or a port.
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view remainder =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' counts: in "a@b@host" the host is "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  url.authority = std::string(authority);
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return malformed("unterminated IPv6 address");
    url.host = std::string(authority.substr(1, close - 1));
    url.ipv6 = true;
    in6_addr v6{};
    if (inet_pton(AF_INET6, url.host.c_str(), &v6) != 1) return malformed("bad IPv6 address");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return malformed("text after the IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // The first colon splits, so an IPv6 address needs its brackets: a bare "::1" leaves an empty
    // host and "fe80::1" leaves the port text ":1", and both are refused.
    const size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    const bool name_ok = std::all_of(url.host.begin(), url.host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
    if (!name_ok) return malformed("bad host name");
  }
  if (url.host.empty()) return malformed("no host");
  if (url.scheme == "http") url.port = 80;
  if (url.scheme == "https") url.port = 443;
  // An empty port ("host:/") means the default one.
  if (has_port && !port_text.empty()) {
    // At most five digits, checked before atoi so that the conversion cannot overflow. "99999"
    // passes here and fails the range test below, as does "0".
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
      return malformed("bad port number");
    }
    url.port = std::atoi(std::string(port_text).c_str());
    if (url.port < 1 || url.port > 65535) return malformed("bad port number");
    url.explicit_port = true;
  }
  remainder = remainder.substr(0, remainder.find('#'));
  url.target = std::string(remainder);
  if (url.target.empty() || url.target.front() != '/') url.target.insert(0, "/");
  return url;
}

bool IsLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  // inet_aton takes the short and numeric forms ("127.1") that the resolver takes too.
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// RFC 3986's removal of "." and ".." segments from the path of a merged reference.
std::string RemoveDotSegments(std::string_view path) {
  // Segments kept so far, as views into path. ".." drops the last one, or nothing at the root.
  // Example: "/a/b/../c" collects a and b, drops b, adds c and gives "/a/c".
  std::vector<std::string_view> out;
  size_t pos = 1;  // path starts with '/'
  // The "<=" lets a path that ends in '/' yield one last empty segment, which keeps the slash:
  // "/a/" stays "/a/".
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view seg = path.substr(pos, end - pos);
    const bool last = end == path.size();
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      // A final "." or ".." names a directory, so an empty segment is added to end the result in a
      // slash: "/a/b/.." becomes "/a/", not "/a".
      if (last) out.emplace_back();
    } else if (seg == ".") {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    pos = end + 1;
  }
  std::string result;
  for (const std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  return result.empty() ? "/" : result;
}

// The absolute URL a Location header names, relative to the URL that answered with it.
std::string ResolveLocation(const Url& base, std::string_view location) {
  const size_t colon = location.find(':');
  if (colon != std::string_view::npos && IsSchemeText(location.substr(0, colon)) &&
      location.find_first_of("/?#") > colon) {
    return std::string(location);
  }
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  const std::string origin = base.scheme + "://" + base.authority;
  location = location.substr(0, location.find('#'));
  // The query of the base takes no part in a merge: "/a/b?x" with the location "?y" gives
  // "/a/b?y".
  const std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  // A location that was only a fragment names the same URL again, query included. The redirect
  // count in HttpGet is what ends such a loop.
  if (location.empty()) return origin + base.target;
  if (location.front() == '?') return origin + std::string(base_path) + std::string(location);
  const size_t query = location.find('?');
  const std::string_view path = location.substr(0, query);
  const std::string_view suffix =
      query == std::string_view::npos ? std::string_view() : location.substr(query);
  std::string merged;
  if (path.front() == '/') {
    merged = std::string(path);
  } else {
    // A relative path replaces what follows the last slash: "/a/b" with "c" gives "/a/c". ParseUrl
    // makes each target start with '/', so rfind finds one and merged starts with the slash that
    // RemoveDotSegments expects.
    merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(path);
  }
  return origin + RemoveDotSegments(merged) + std::string(suffix);
}

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// curl alone reads the proxy variables (and no_proxy) once a request goes its way; a loopback
// URL never uses a proxy.
bool ProxyApplies(const Url& url) {
  if (IsLoopbackHost(url.host)) return false;
  if (EnvSet("ALL_PROXY") || EnvSet("all_proxy")) return true;
  // Like curl, the upper-case HTTP_PROXY is ignored: CGI programs get it from a request header.
  if (url.scheme == "http") return EnvSet("http_proxy");
  return EnvSet("https_proxy") || EnvSet("HTTPS_PROXY");
}

// ---------------------------------------------------------------------------------------------
// The one deadline of a request

class Deadline {
 public:
  // Zero or less means no deadline. The end is fixed once, on the steady clock, so later waits
  // share one span instead of each getting the full time-out, and a change of the wall clock does
  // not move it.
  explicit Deadline(std::chrono::milliseconds timeout) : timeout_(timeout) {
    if (timeout.count() > 0) end_ = SteadyClock::now() + timeout;
  }

  bool limited() const { return end_.has_value(); }
  std::optional<SteadyClock::time_point> end() const { return end_; }

  // For poll(): -1 without a deadline, 0 once it has passed.
  int PollMs() const {
    if (!end_) return -1;
    // Rounded up, because 0 makes WaitFor report a time-out: with 0.4 ms left, poll gets 1 and
    // sleeps. Once the deadline has passed the count is negative and is clamped to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - SteadyClock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
  }

  // For curl: 0 without a deadline, else at least 1 (curl reads 0 as none).
  std::chrono::milliseconds Remaining() const {
    if (!end_) return std::chrono::milliseconds(0);
    return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(PollMs()));
  }

  std::string Expired(std::string_view during) const {
    return "Timeout was reached: " + std::string(during) + " (time-out " +
           std::to_string(timeout_.count()) + " ms)";
  }

 private:
  std::chrono::milliseconds timeout_;
  std::optional<SteadyClock::time_point> end_;
};

// ---------------------------------------------------------------------------------------------
// Resolving and connecting

// Shared by the request and its resolver thread, which may outlive the request.
struct Resolution {
  core::Mutex mu;
  core::CondVar done_cv;
  bool done ABSL_GUARDED_BY(mu) = false;
  // Written before done is set and read once it is seen, or before the thread starts.
  int rc = 0;
  addrinfo* list = nullptr;

  ~Resolution() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

std::expected<std::shared_ptr<Resolution>, std::string> Resolve(const Url& url,
                                                                const Deadline& deadline) {
  auto res = std::make_shared<Resolution>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string port = std::to_string(url.port);
  // A literal address needs no resolver and no thread.
  addrinfo numeric_hints = hints;
  numeric_hints.ai_flags |= AI_NUMERICHOST;
  res->rc = getaddrinfo(url.host.c_str(), port.c_str(), &numeric_hints, &res->list);
  if (res->rc == EAI_NONAME && !url.ipv6) {
    res->list = nullptr;
    // The thread is left behind when the deadline passes first: a blocked getaddrinfo cannot
    // be cancelled, and the shared state outlives whichever side finishes last.
    try {
      std::thread([res, host = url.host, port, hints] {
        addrinfo* list = nullptr;
        const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        core::MutexLock lock(res->mu);
        res->rc = rc;
        res->list = list;
        res->done = true;
        res->done_cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("Couldn't start the resolver thread: ") + e.what());
    }
    core::MutexLock lock(res->mu);
    if (const auto end = deadline.end()) {
      if (!res->done_cv.wait_until(
              lock, *end, [&res]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(res->mu) { return res->done; })) {
        return std::unexpected(deadline.Expired("resolving host " + url.host));
      }
    } else {
      res->done_cv.wait(lock,
                        [&res]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(res->mu) { return res->done; });
    }
  }
  if (res->rc != 0) {
    return std::unexpected("Couldn't resolve host name: " + url.host + ": " +
                           gai_strerror(res->rc));
  }
  return res;
}

// Waits for events on fd until the deadline; false when it passed first.
std::expected<bool, std::string> WaitFor(int fd, short events, const Deadline& deadline) {
  while (true) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // The time is worked out anew in each round, so a wait restarted after EINTR gets only what is
    // left.
    const int n = ::poll(&p, 1, deadline.PollMs());
    // Errors and hang-ups count as ready too. The caller's next recv, send or SO_ERROR query tells
    // what happened.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return std::unexpected(std::string("poll: ") + std::strerror(errno));
  }
}

// Tries the addresses in the resolver's order and returns the first that connects. A refused one
// leads to the next, but a time-out ends the whole attempt, since the addresses share one
// deadline. The socket stays non-blocking, which SendAll and Reader need in order to keep that
// deadline. If all fail, the error gives the reason of the last.
std::expected<UniqueFd, std::string> Connect(const Url& url, const Deadline& deadline) {
  auto resolved = Resolve(url, deadline);
  if (!resolved) return std::unexpected(resolved.error());
  std::string last_error = "no address";
  for (const addrinfo* ai = (*resolved)->list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = std::strerror(errno);
        continue;
      }
      auto ready = WaitFor(fd.get(), POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) {
        return std::unexpected(
            deadline.Expired("connecting to " + url.host + " port " + std::to_string(url.port)));
      }
      // Writable does not mean connected: a non-blocking connect leaves its outcome in SO_ERROR,
      // where 0 is success. If getsockopt itself fails, its errno is used.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last_error = std::strerror(err);
        continue;
      }
    }
    return fd;
  }
  return std::unexpected("Couldn't connect to server: " + url.host + " port " +
                         std::to_string(url.port) + ": " + last_error);
}

// Sends first and waits only when the socket takes no more; a short send drops the sent part and
// goes round again. Empty data, such as the body of a GET, returns at once.
std::expected<void, std::string> SendAll(int fd, std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a peer that has closed gives EPIPE here, instead of a SIGPIPE that by
    // default ends the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(std::string("Failed sending data to the peer: ") +
                             std::strerror(errno));
    }
    auto ready = WaitFor(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(deadline.Expired("sending the request"));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading the answer

class Reader {
 public:
  // Owns neither argument; the descriptor and the deadline must both outlive the reader.
  Reader(int fd, const Deadline& deadline) : fd_(fd), deadline_(deadline) {}

  bool Eof() const { return eof_ && pos_ == buf_.size(); }
  size_t received() const { return received_; }

  // One line without its CR LF (a bare LF ends it too). The text is at most limit bytes;
  // nullopt when the stream ends before any byte of it.
  std::expected<std::optional<std::string>, std::string> ReadLine(size_t limit) {
    while (true) {
      const size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        // The CR is still counted here, so ReadChunked's limit of 2 leaves room for a bare "\r\n".
        if (lf - pos_ > limit) break;
        std::string line = buf_.substr(pos_, lf - pos_);
        pos_ = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // No line end yet and already more than limit bytes: without this stop, a peer that never
      // sends a newline would make buf_ grow without end.
      if (buf_.size() - pos_ > limit) break;
      if (eof_) {
        // A clean end is not an error at this level. The callers decide whether the stream may
        // stop here: ReadHead refuses it, the trailer loop of ReadChunked accepts it.
        if (pos_ == buf_.size()) return std::nullopt;
        return std::unexpected(std::string("Weird server reply: the answer ends inside a line"));
      }
      if (auto filled = Fill(); !filled) return std::unexpected(filled.error());
    }
    return std::unexpected(std::string("Weird server reply: a header line is too long"));
  }

  // Appends up to n bytes to out (all of them unless the stream ends first) and returns how
  // many; the body limit applies to out as a whole.
  std::expected<size_t, std::string> Read(size_t n, std::string& out, size_t limit) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == buf_.size()) {
        // Not an error either: a result below n tells the caller, and the chunked and
        // Content-Length cases report it as a partial file.
        if (eof_) break;
        if (auto filled = Fill(); !filled) return std::unexpected(filled.error());
        continue;
      }
      const size_t take = std::min(n - got, buf_.size() - pos_);
      // Checked before the append, so this call never takes out past limit. With a limit of 10 and
      // 8 bytes in out, a take of 3 fails and out stays at 8.
      if (out.size() + take > limit) {
        return std::unexpected("response body exceeds " + std::to_string(limit) + " bytes");
      }
      out.append(buf_, pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

 private:
  // Does one successful recv or marks the end of the stream. At the end it succeeds without adding
  // bytes, so callers must loop and look at eof_ again.
  std::expected<void, std::string> Fill() {
    // Space is given back only when all is used up; until then new bytes go behind a half-read
    // line and pos_ stays valid.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char chunk[16 * 1024];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        received_ += static_cast<size_t>(n);
        return {};
      }
      if (n == 0) {
        eof_ = true;
        return {};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(std::string("Failure when receiving data from the peer: ") +
                               std::strerror(errno));
      }
      auto ready = WaitFor(fd_, POLLIN, deadline_);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) {
        return std::unexpected(deadline_.Expired(
            received_ == 0 ? "no answer" : std::to_string(received_) + " bytes received"));
      }
    }
  }

  const int fd_;
  const Deadline& deadline_;
  std::string buf_;
  size_t pos_ = 0;
  size_t received_ = 0;
  bool eof_ = false;
};

struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case

  // The views point into fields, so the Head must outlive them. The name must be given in lower
  // case, and repeated fields come back in order of arrival.
  std::vector<std::string_view> Values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The outer loop takes one answer per round, the inner one a field line per round up to the empty
// line. head_bytes runs on across interim answers, so an endless row of them meets the size limit
// too.
std::expected<Head, std::string> ReadHead(Reader& reader) {
  size_t head_bytes = 0;
  while (true) {
    auto status_line = reader.ReadLine(kMaxHeadBytes);
    if (!status_line) return std::unexpected(status_line.error());
    if (!*status_line) {
      return std::unexpected(reader.received() == 0
                                 ? "Server returned nothing (no headers, no data)"
                                 : "Weird server reply: the answer ends inside its header");
    }
    const std::string& line = **status_line;
    // "HTTP/1.x NNN reason"
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>(line[9])) ||
        !std::isdigit(static_cast<unsigned char>(line[10])) ||
        !std::isdigit(static_cast<unsigned char>(line[11])) ||
        (line.size() > 12 && line[12] != ' ')) {
      return std::unexpected("Weird server reply: " + line.substr(0, 80));
    }
    Head head;
    head.status = std::atol(line.substr(9, 3).c_str());
    head_bytes += line.size();
    while (true) {
      auto field = reader.ReadLine(kMaxHeadBytes);
      if (!field) return std::unexpected(field.error());
      if (!*field) return std::unexpected("Weird server reply: the answer ends inside its header");
      const std::string& text = **field;
      head_bytes += text.size();
      if (head_bytes > kMaxHeadBytes) {
        return std::unexpected(std::string("Weird server reply: the header is too large"));
      }
      if (text.empty()) break;
      // A line that starts with a blank continues the field before it, joined by one space: "a: x"
      // and then "  y" give "x y". Before the first field there is nothing to continue, so the
      // line is read as a field itself.
      if ((text.front() == ' ' || text.front() == '\t') && !head.fields.empty()) {
        head.fields.back().second += ' ';
        head.fields.back().second += Trim(text);
        continue;
      }
      const size_t colon = text.find(':');
      if (colon == std::string::npos || colon == 0) {
        return std::unexpected("Weird server reply: bad header line " + text.substr(0, 80));
      }
      head.fields.emplace_back(AsciiLower(Trim(std::string_view(text).substr(0, colon))),
                               std::string(Trim(std::string_view(text).substr(colon + 1))));
    }
    // An interim answer (100 Continue and the like) precedes the real one.
    if (head.status >= 100 && head.status < 200 && head.status != 101) continue;
    // 101 comes back as final too: after it the connection speaks another protocol, and a second
    // status line may never come.
    return head;
  }
}

// Takes digits only; a sign, a blank or empty text gives nullopt. Eighteen digits stay below
// 10^18, which fits in 64 bits, so the sum cannot wrap.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Each round takes a size line, that many bytes and the line end behind them, until a size of 0.
// Example: "5;x\r\nhello\r\n0\r\n\r\n" appends "hello"; what follows the ';' is ignored.
std::expected<void, std::string> ReadChunked(Reader& reader, std::string& body, size_t limit) {
  while (true) {
    auto line = reader.ReadLine(1024);
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::unexpected(std::string("Transferred a partial file: chunked body"));
    std::string_view size_text = Trim(std::string_view(**line).substr(0, (*line)->find(';')));
    // Fifteen hex digits make at most 2^60 - 1, so size cannot overflow. Example: "1a" gives 1,
    // then 1 * 16 + 10 = 26.
    if (size_text.empty() || size_text.size() > 15) {
      return std::unexpected("Weird server reply: bad chunk size " + (*line)->substr(0, 40));
    }
    uint64_t size = 0;
    for (const char c : size_text) {
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
      if (digit < 0) {
        return std::unexpected("Weird server reply: bad chunk size " + (*line)->substr(0, 40));
      }
      size = size * 16 + static_cast<uint64_t>(digit);
    }
    if (size == 0) break;
    // Refuses a chunk that cannot fit before reading it: with a limit of 100 and 60 bytes in body,
    // 40 passes and 41 fails. Subtracting from the limit avoids an overflow of the sum, and min
    // keeps the unsigned difference from wrapping.
    if (size > limit - std::min(limit, body.size())) {
      return std::unexpected("response body exceeds " + std::to_string(limit) + " bytes");
    }
    auto got = reader.Read(static_cast<size_t>(size), body, limit);
    if (!got) return std::unexpected(got.error());
    if (*got < size) return std::unexpected(std::string("Transferred a partial file: chunk"));
    // The line end after the data is not part of the chunk size. Any other text here means that
    // size and data disagree.
    auto end = reader.ReadLine(2);
    if (!end) return std::unexpected(end.error());
    if (!*end || !(*end)->empty()) {
      return std::unexpected(std::string("Weird server reply: a chunk does not end its line"));
    }
  }
  // Trailer fields are read and dropped; a server that closes instead of ending them has
  // still sent the whole body.
  size_t trailer_bytes = 0;
  while (true) {
    auto line = reader.ReadLine(kMaxHeadBytes);
    if (!line) return std::unexpected(line.error());
    if (!*line || (*line)->empty()) return {};
    trailer_bytes += (*line)->size();
    if (trailer_bytes > kMaxHeadBytes) {
      return std::unexpected(std::string("Weird server reply: the trailer is too large"));
    }
  }
}

// What Exchange hands to its callers. location is the first Location value as sent, still
// unresolved, or empty when there was none; only HttpGet uses it.
struct Answer {
  HttpResponse response;
  std::string location;
};

// 304 is not in the list: it answers a conditional request and names no new place. HttpGet also
// wants a Location before it follows.
bool IsRedirect(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// One request on a new connection, by the built-in client.
std::expected<Answer, std::string> Exchange(const Url& url, std::string_view method,
                                            std::string_view content_type, std::string_view body,
                                            const Deadline& deadline, size_t max_body_bytes,
                                            bool read_body = true) {
  std::string host_field = url.ipv6 ? "[" + url.host + "]" : url.host;
  if (url.explicit_port && url.port != 80) host_field += ":" + std::to_string(url.port);
  std::string request = std::string(method) + " " + url.target +
                        " HTTP/1.1\r\nHost: " + host_field +
                        "\r\nAccept: */*\r\nConnection: close\r\n";
  if (method == "POST") {
    request += "Content-Type: " + std::string(content_type) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";

  auto fd = Connect(url, deadline);
  if (!fd) return std::unexpected(fd.error());
  if (auto sent = SendAll(fd->get(), request, deadline); !sent) {
    return std::unexpected(sent.error());
  }
  if (auto sent = SendAll(fd->get(), body, deadline); !sent) return std::unexpected(sent.error());

  Reader reader(fd->get(), deadline);
  auto head = ReadHead(reader);
  if (!head) return std::unexpected(head.error());
  Answer answer;
  answer.response.status = head->status;
  if (const auto locations = head->Values("location"); !locations.empty()) {
    answer.location = std::string(locations.front());
  }
  if (!read_body) return answer;
  std::string& out = answer.response.body;
  if (head->status == 204 || head->status == 304 || head->status == 101) return answer;

  const auto codings = head->Values("transfer-encoding");
  std::string last_coding;
  if (!codings.empty()) {
    const std::string_view all = codings.back();
    last_coding = AsciiLower(Trim(all.substr(all.rfind(',') + 1)));
  }
  if (last_coding == "chunked") {
    if (auto read = ReadChunked(reader, out, max_body_bytes); !read) {
      return std::unexpected(read.error());
    }
    return answer;
  }
  const auto lengths = head->Values("content-length");
  if (codings.empty() && !lengths.empty()) {
    const auto length = ParseDecimal(lengths.front());
    const bool agree = std::all_of(lengths.begin(), lengths.end(),
                                   [&lengths](std::string_view v) { return v == lengths.front(); });
    if (!length || !agree) {
      return std::unexpected("Weird server reply: bad Content-Length " +
                             std::string(lengths.front().substr(0, 40)));
    }
    if (*length > max_body_bytes) {
      return std::unexpected("response body exceeds " + std::to_string(max_body_bytes) + " bytes");
    }
    auto got = reader.Read(static_cast<size_t>(*length), out, max_body_bytes);
    if (!got) return std::unexpected(got.error());
    if (*got < *length) {
      return std::unexpected("Transferred a partial file: " + std::to_string(*got) + " of " +
                             std::to_string(*length) + " bytes");
    }
    return answer;
  }
  // Neither length nor chunks: the body is what comes before the server closes.
  while (!reader.Eof()) {
    auto got = reader.Read(16 * 1024, out, max_body_bytes);
    if (!got) return std::unexpected(got.error());
  }
  return answer;
}

// ---------------------------------------------------------------------------------------------
// libcurl, opened at run time

struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  // Variadic, so the compiler does not convert arguments to what curl expects: pass 1L rather than
  // 1 for a long option, and a curl_off_t for a _LARGE one.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

constexpr char kCurlLibrary[] = "libcurl.so.4";

std::expected<CurlApi, std::string> OpenCurl() {
  // Never closed: libcurl's global state lives as long as the process.
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(kCurlLibrary) +
                           " (needed for https and proxied requests) could not be loaded: " +
                           (why != nullptr ? why : "unknown error"));
  }
  CurlApi api{};
  std::string missing;
  // Collects missing names so that the error lists them all. Nothing may be called through api
  // before that list is known to be empty.
  const auto bind = [lib, &missing](auto& fn, const char* name) {
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) {
    return std::unexpected(std::string(kCurlLibrary) + " lacks " + missing);
  }
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return std::unexpected(std::string("curl_global_init failed: ") + api.easy_strerror(rc));
  }
  return api;
}

// The first caller opens and sets up libcurl; the outcome, success or not, is kept.
std::expected<const CurlApi*, std::string> Curl() {
  // The language guards this initialisation: threads that arrive together wait for the first, so
  // OpenCurl runs once. A failed load is not tried again.
  static const std::expected<CurlApi, std::string> api = OpenCurl();
  if (!api) return std::unexpected(api.error());
  return &*api;
}

struct Sink {
  std::string* body;
  size_t limit;
  bool read_body = true;
  bool overflow = false;
  bool stopped_at_body = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (!sink->read_body) {
    sink->stopped_at_body = true;
    return 0;  // the head is in: the transfer ends here
  }
  if (sink->body->size() + len > sink->limit) {
    sink->overflow = true;
    return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, len);
  return len;
}

// A request through libcurl. Without post_body it is a GET, which follows up to max_redirects.
std::expected<HttpResponse, std::string> CurlRequest(const std::string& url,
                                                     std::optional<std::string_view> post_body,
                                                     std::string_view content_type,
                                                     const Deadline& deadline,
                                                     size_t max_body_bytes, int max_redirects,
                                                     bool read_body = true) {
  auto api = Curl();
  if (!api) return std::unexpected(api.error());
  const CurlApi& c = **api;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(c.easy_init(), c.easy_cleanup);
  if (!curl) return std::unexpected(std::string("curl_easy_init failed"));
  CURL* h = curl.get();
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, c.slist_free_all);
  if (post_body) {
    const std::string header = "Content-Type: " + std::string(content_type);
    headers.reset(c.slist_append(nullptr, header.c_str()));
    // A large body would otherwise wait a second for a "100 Continue" that small servers never
    // send.
    curl_slist* more = headers ? c.slist_append(headers.get(), "Expect:") : nullptr;
    if (more == nullptr) return std::unexpected(std::string("curl_slist_append failed"));
    c.easy_setopt(h, CURLOPT_POST, 1L);
    // A null pointer would make curl read the body from a callback instead.
    c.easy_setopt(h, CURLOPT_POSTFIELDS, post_body->empty() ? "" : post_body->data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  } else {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }

  HttpResponse resp;
  Sink sink{&resp.body, max_body_bytes, read_body};
  char errbuf[CURL_ERROR_SIZE] = {};
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  // Signals would hit whichever thread runs the agent's tasks; time-outs work without them.
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.Remaining().count()));
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (IsLoopbackUrl(url)) c.easy_setopt(h, CURLOPT_NOPROXY, "*");

  const CURLcode rc = c.easy_perform(h);
  if (rc != CURLE_OK && !sink.stopped_at_body) {
    if (sink.overflow) {
      return std::unexpected("response body exceeds " + std::to_string(max_body_bytes) + " bytes");
    }
    std::string text = c.easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    return std::unexpected(std::move(text));
  }
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

// Whether the built-in client speaks for this URL; the rest goes to libcurl.
std::expected<bool, std::string> BuiltIn(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected("Unsupported protocol: " + url.scheme);
  }
  // User information would need an Authorization header; curl has that.
  return url.scheme == "http" && !url.has_userinfo && !ProxyApplies(url);
}

}  // namespace

bool IsLoopbackUrl(const std::string& url) {
  auto parsed = ParseUrl(url);
  return parsed && IsLoopbackHost(parsed->host);
}

std::expected<HttpResponse, std::string> HttpGet(const std::string& url,
                                                 const HttpGetOptions& options) {
  const Deadline deadline(options.timeout);
  std::string current = url;
  for (int followed = 0;; ++followed) {
    auto parsed = ParseUrl(current);
    if (!parsed) return std::unexpected(parsed.error());
    auto built_in = BuiltIn(*parsed);
    if (!built_in) return std::unexpected(built_in.error());
    if (!*built_in) {
      return CurlRequest(current, std::nullopt, {}, deadline, options.max_body_bytes,
                         kMaxRedirects - followed, options.read_body);
    }
    auto answer =
        Exchange(*parsed, "GET", {}, {}, deadline, options.max_body_bytes, options.read_body);
    if (!answer) return std::unexpected(answer.error());
    if (!IsRedirect(answer->response.status) || answer->location.empty()) {
      return std::move(answer->response);
    }
    if (followed == kMaxRedirects) {
      return std::unexpected("Number of redirects hit maximum amount: " +
                             std::to_string(kMaxRedirects) + " redirects followed");
    }
    current = ResolveLocation(*parsed, answer->location);
  }
}

std::expected<HttpResponse, std::string> HttpPost(const std::string& url,
                                                  std::string_view content_type,
                                                  std::string_view body,
                                                  const HttpPostOptions& options) {
  // The text is copied into the request head on both paths, where a line break would start another
  // header field. Refused before anything is sent.
  if (content_type.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("Content-Type must be one line"));
  }
  const Deadline deadline(options.timeout);
  auto parsed = ParseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto built_in = BuiltIn(*parsed);
  if (!built_in) return std::unexpected(built_in.error());
  if (!*built_in) {
    // The 0 has no effect, since CurlRequest reads max_redirects only for a GET. On both paths a
    // redirect is the caller's to handle.
    return CurlRequest(url, body, content_type, deadline, options.max_body_bytes, 0);
  }
  auto answer = Exchange(*parsed, "POST", content_type, body, deadline, options.max_body_bytes);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->response);
}

}  // namespace core
