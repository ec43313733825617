#include "discovery/zk_conn.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/mutex.h"
#include "core/repeat_limiter.h"

namespace discovery {
namespace {

// The least time between two routine resolutions of the server names.
constexpr int kResolutionDelayMs = 60000;

std::vector<std::string> SplitServers(std::string_view conn_str) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = conn_str.find(',', start);
    out.emplace_back(conn_str.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Servers as the session log lines print them: "[a:1 b:2]".
std::string ServerList(const std::vector<std::string>& servers) {
  return fmt::format("[{}]", fmt::join(servers, " "));
}

bool HasPort(std::string_view server) {
  if (server.starts_with('[')) return server.find("]:") != std::string_view::npos;
  return server.find(':') != std::string_view::npos;
}

// The client's text of a result, with the code a caller can branch on.
Error ZkError(int rc) {
  Error::Code code = Error::Code::kIo;
  if (rc == ZNONODE) code = Error::Code::kNotFound;
  if (rc == ZNODEEXISTS) code = Error::Code::kExists;
  if (rc == ZOPERATIONTIMEOUT) code = Error::Code::kTimeout;
  if (rc == ZCONNECTIONLOSS || rc == ZSESSIONEXPIRED || rc == ZINVALIDSTATE) {
    code = Error::Code::kUnavailable;
  }
  if (rc == ZNOAUTH || rc == ZAUTHFAILED) code = Error::Code::kPermission;
  if (rc == ZBADARGUMENTS) code = Error::Code::kInvalid;
  return Error{code, zerror(rc)};
}

// The kind of a library line: its "ZOO_LEVEL@function@line" part, so that the reconnect loop's
// repeats count as one kind whatever addresses and error numbers they carry.
std::string_view LibraryLineKind(std::string_view text) {
  const size_t start = text.find("ZOO_");
  if (start == std::string_view::npos) return text.substr(0, 64);
  const size_t end = text.find(':', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The library's own lines are for developers: they go to the agent log at DEBUG instead of
// standard error. While a server is down the client repeats the same few lines tens of times a
// second, so each kind passes once per 10 s with a count of those left out. The library's
// callback carries no context, hence the one limiter for the process.
void LibraryLog(const char* message) {
  static core::RepeatLimiter limiter(std::chrono::seconds(10));
  std::string_view text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  core::LogLimited(limiter, LibraryLineKind(text), std::chrono::steady_clock::now(),
                   core::Level::kDebug, "[zk][client] " + std::string(text));
}

void QuietLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
}

ZkState MapState(int state, bool ever_connected) {
  if (state == ZOO_CONNECTED_STATE || state == ZOO_READONLY_STATE) return ZkState::kConnected;
  if (state == ZOO_CONNECTING_STATE || state == ZOO_ASSOCIATING_STATE) {
    return ever_connected ? ZkState::kDisconnected : ZkState::kConnecting;
  }
  if (state == ZOO_EXPIRED_SESSION_STATE) return ZkState::kExpired;
  if (state == ZOO_AUTH_FAILED_STATE) return ZkState::kAuthFailed;
  if (state == ZOO_NOTCONNECTED_STATE) return ZkState::kDisconnected;
  // The client sets 0 when it closes a lost connection and keeps it until its next try: for a
  // session that was connected that is a disconnection (a read must go to a new session), and
  // under load it is most of the time between tries.
  if (state == 0 && ever_connected) return ZkState::kDisconnected;
  return ZkState::kUnknown;
}

// Whole seconds print as "10s", as in the session time-out texts.
std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

// Watch context handed to the C client: which session and which watch.
struct ZkConn::WatchCtx {
  ZkConn* conn;
  std::shared_ptr<ChildWatch> watch;
  std::string path;
};

std::string_view ZkStateName(ZkState state) {
  switch (state) {
    case ZkState::kConnecting:
      return "StateConnecting";
    case ZkState::kConnected:
      return "StateConnected";
    case ZkState::kDisconnected:
      return "StateDisconnected";
    case ZkState::kExpired:
      return "StateExpired";
    case ZkState::kAuthFailed:
      return "StateAuthFailed";
    case ZkState::kUnknown:
      break;
  }
  return "StateUnknown";
}

std::string ZkEvent::ToString() const {
  std::string_view type_name = "EventNotWatching";
  if (type == Type::kChildrenChanged) type_name = "EventNodeChildrenChanged";
  if (type == Type::kNodeDeleted) type_name = "EventNodeDeleted";
  return fmt::format("{{Type:{} State:{} Path:{}}}", type_name, ZkStateName(state), path);
}

std::optional<ZkEvent> ChildWatch::Wait(std::stop_token stop) {
  core::MutexLock lock(mu_);
  cv_.wait(lock, stop, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return event_.has_value(); });
  return event_;
}

void ChildWatch::Deliver(ZkEvent event) {
  std::function<void()> fire;
  {
    core::MutexLock lock(mu_);
    if (event_) return;
    event_ = std::move(event);
    fire = std::move(fire_);
  }
  cv_.notify_all();
  if (fire) fire();
}

void ChildWatch::OnFire(std::function<void()> fire) {
  {
    core::MutexLock lock(mu_);
    if (!event_) {
      fire_ = std::move(fire);
      return;
    }
  }
  fire();
}

bool ChildWatch::Fired() const {
  core::MutexLock lock(mu_);
  return event_.has_value();
}

std::string NormalizeConnStr(std::string_view conn_str) {
  std::string out;
  for (const std::string& server : SplitServers(conn_str)) {
    if (!out.empty()) out += ',';
    out += server;
    if (!HasPort(server)) out += ":2181";
  }
  return out;
}

// ---- ZkConn ----

ZkConn::ZkConn(ZkConnPool* pool) : pool_(pool) {}

ZkConn::~ZkConn() {
  // After zookeeper_close returns the client calls nothing back, so the watch
  // contexts can be ended and freed.
  if (zh_ != nullptr) zookeeper_close(zh_);
  core::MutexLock lock(mu_);
  for (auto& [key, ctx] : watch_ctxs_) {
    ctx->watch->Deliver({ZkEvent::Type::kNotWatching, ZkState::kUnknown, ctx->path});
  }
  watch_ctxs_.clear();
}

void ZkConn::SessionWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* self = static_cast<ZkConn*>(ctx);
  {
    core::MutexLock lock(self->mu_);
    // Only the first connection is awaited; later reconnects are not queued.
    if (self->ever_connected_) return;
    if (state == ZOO_CONNECTED_STATE || state == ZOO_READONLY_STATE) self->ever_connected_ = true;
    self->session_events_.push_back(state);
  }
  self->cv_.notify_all();
}

void ZkConn::ChildWatcher(zhandle_t*, int type, int state, const char* path, void* ctx) {
  auto* wctx = static_cast<WatchCtx*>(ctx);
  ZkConn* self = wctx->conn;
  if (type == ZOO_SESSION_EVENT) {
    // The client re-arms watches itself after a reconnect, so only a session
    // that is gone for good ends the watch. The context stays registered: the
    // client keeps its pointer until the handle is closed.
    if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) {
      wctx->watch->Deliver({ZkEvent::Type::kNotWatching, MapState(state, true), wctx->path});
    }
    return;
  }
  ZkEvent event;
  event.type = type == ZOO_CHILD_EVENT     ? ZkEvent::Type::kChildrenChanged
               : type == ZOO_DELETED_EVENT ? ZkEvent::Type::kNodeDeleted
                                           : ZkEvent::Type::kNotWatching;
  event.state = MapState(state, true);
  event.path = path != nullptr ? path : wctx->path;
  std::shared_ptr<ChildWatch> watch = wctx->watch;
  {
    // A node event removes the watch from the client's tables: the context is
    // ours to free.
    core::MutexLock lock(self->mu_);
    self->watch_ctxs_.erase(wctx);
  }
  watch->Deliver(std::move(event));
}

ZkState ZkConn::State() const {
  bool ever;
  {
    core::MutexLock lock(mu_);
    ever = ever_connected_;
  }
  return MapState(zoo_state(zh_), ever);
}

int64_t ZkConn::SessionId() const {
  const clientid_t* id = zoo_client_id(zh_);
  return id != nullptr ? id->client_id : 0;
}

int ZkConn::NegotiatedTimeoutMs() const { return zoo_recv_timeout(zh_); }

ZkState ZkConn::AwaitConnected(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  core::MutexLock lock(mu_);
  while (true) {
    while (!session_events_.empty()) {
      int state = session_events_.front();
      session_events_.pop_front();
      ZkState mapped = MapState(state, false);
      if (mapped != ZkState::kConnecting) return mapped;
    }
    if (!cv_.wait_until(lock, deadline, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return !session_events_.empty();
        })) {
      return ZkState::kConnecting;
    }
  }
}

std::expected<std::shared_ptr<ZkConn>, Error> ZkConn::ForRead() {
  if (State() != ZkState::kDisconnected) return std::shared_ptr<ZkConn>();
  std::optional<std::string> conn_str = pool_->ConnStrOf(this);
  if (!conn_str)
    return std::unexpected(Error{Error::Code::kUnavailable, "get connstr fail, conn is Invalid"});
  return pool_->GetZkInstance(*conn_str);
}

std::expected<std::vector<std::string>, Error> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return std::unexpected(Error{Error::Code::kInvalid, "Invalid Path"});
  auto other = ForRead();
  if (!other) return std::unexpected(other.error());
  if (*other) return (*other)->ListChildrenDirect(path);
  return ListChildrenDirect(path);
}

std::expected<std::string, Error> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return std::unexpected(Error{Error::Code::kInvalid, "Invalid Path"});
  auto other = ForRead();
  if (!other) return std::unexpected(other.error());
  if (*other) return (*other)->GetNodeDirect(path);
  return GetNodeDirect(path);
}

std::expected<std::vector<std::string>, Error> ZkConn::ListChildrenDirect(const std::string& path) {
  String_vector children{};
  int rc = zoo_get_children(zh_, path.c_str(), 0, &children);
  if (rc != ZOK) return std::unexpected(ZkError(rc));
  std::vector<std::string> out(children.data, children.data + children.count);
  deallocate_String_vector(&children);
  return out;
}

std::expected<std::string, Error> ZkConn::GetNodeDirect(const std::string& path) {
  std::string data(4096, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    int len = static_cast<int>(data.size());
    Stat stat{};
    int rc = zoo_get(zh_, path.c_str(), 0, data.data(), &len, &stat);
    if (rc != ZOK) return std::unexpected(ZkError(rc));
    // The client truncates to the buffer; stat tells the whole size.
    if (stat.dataLength <= static_cast<int>(data.size())) {
      data.resize(len < 0 ? 0 : static_cast<size_t>(len));
      return data;
    }
    data.assign(static_cast<size_t>(stat.dataLength), '\0');
  }
  return std::unexpected(Error{Error::Code::kIo, "node data keeps changing size"});
}

std::expected<WatchedChildren, Error> ZkConn::ListChildrenWatched(const std::string& path) {
  auto owned = std::make_unique<WatchCtx>(WatchCtx{this, std::make_shared<ChildWatch>(), path});
  WatchCtx* ctx = owned.get();
  std::shared_ptr<ChildWatch> watch = ctx->watch;
  {
    core::MutexLock lock(mu_);
    watch_ctxs_.emplace(ctx, std::move(owned));
  }
  String_vector children{};
  int rc = zoo_wget_children(zh_, path.c_str(), &ZkConn::ChildWatcher, ctx, &children);
  if (rc != ZOK) {
    // The client arms a child watch only with a successful answer.
    core::MutexLock lock(mu_);
    watch_ctxs_.erase(ctx);
    return std::unexpected(ZkError(rc));
  }
  WatchedChildren out{{children.data, children.data + children.count}, std::move(watch)};
  deallocate_String_vector(&children);
  return out;
}

std::expected<void, Error> ZkConn::Create(const std::string& path, std::string_view data,
                                          int flags) {
  int rc = zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, flags, nullptr, 0);
  if (rc != ZOK) return std::unexpected(ZkError(rc));
  return {};
}

std::expected<void, Error> ZkConn::CreateAll(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return std::unexpected(Error{Error::Code::kInvalid, "Invalid Path"});
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    int rc = zoo_create(zh_, prefix.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return std::unexpected(ZkError(rc));
  }
  return {};
}

std::expected<void, Error> ZkConn::Set(const std::string& path, std::string_view data) {
  int rc = zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  if (rc != ZOK) return std::unexpected(ZkError(rc));
  return {};
}

std::expected<void, Error> ZkConn::Delete(const std::string& path) {
  int rc = zoo_delete(zh_, path.c_str(), -1);
  if (rc != ZOK) return std::unexpected(ZkError(rc));
  return {};
}

std::expected<bool, Error> ZkConn::Exists(const std::string& path) {
  Stat stat{};
  int rc = zoo_exists(zh_, path.c_str(), 0, &stat);
  if (rc == ZNONODE) return false;
  if (rc != ZOK) return std::unexpected(ZkError(rc));
  return true;
}

// ---- ZkConnPool ----

ZkConnPool::ZkConnPool(ZkOptions options) : options_(options) {}

ZkConnPool::~ZkConnPool() {
  std::map<std::string, std::shared_ptr<ZkConn>> conns;
  {
    core::MutexLock lock(mu_);
    conns.swap(conns_);
  }
}

std::expected<std::shared_ptr<ZkConn>, Error> ZkConnPool::GetZkInstance(
    const std::string& conn_str) {
  {
    core::MutexLock lock(mu_);
    auto it = conns_.find(conn_str);
    if (it != conns_.end()) {
      ZkState state = it->second->State();
      if (state == ZkState::kConnected || state == ZkState::kConnecting) return it->second;
    }
  }
  return Open(conn_str);
}

ZkOptions SessionOptions(const core::GlobalConfig& cfg) {
  ZkOptions options;
  if (cfg.zk_session_timeout != 0) {
    options.session_timeout = std::chrono::seconds(cfg.zk_session_timeout);
  }
  return options;
}

std::expected<std::shared_ptr<ZkConn>, Error> ZkConnPool::Open(const std::string& conn_str) {
  if (conn_str.empty()) {
    core::ERROR("connect zk server failed:connection string is empty");
    return std::unexpected(Error{Error::Code::kInvalid, "connection string is empty"});
  }
  QuietLibraryOnce();
  const std::string servers = ServerList(SplitServers(conn_str));
  std::shared_ptr<ZkConn> conn(new ZkConn(this));
  errno = 0;
  conn->zh_ = zookeeper_init2(NormalizeConnStr(conn_str).c_str(), &ZkConn::SessionWatcher,
                              static_cast<int>(options_.session_timeout.count()), nullptr,
                              conn.get(), 0, &LibraryLog);
  if (conn->zh_ == nullptr) {
    // The client reports a name that does not resolve as ENOENT.
    Error err{Error::Code::kUnavailable, errno == ENOENT
                                             ? "server name does not resolve"
                                             : std::strerror(errno != 0 ? errno : EINVAL)};
    core::ERRORF("connect zk server[\"%s\"] failed:%s", servers, err.text);
    return std::unexpected(err);
  }
  // By default the client resolves the server list on every pass of its I/O loop (several a
  // second with the short session time-out), which cost more CPU than the rest of the loop;
  // a change of the names' addresses is still picked up within a minute, and at once after a
  // lost connection.
  (void)zoo_set_servers_resolution_delay(conn->zh_, kResolutionDelayMs);
  ZkState state = conn->AwaitConnected(options_.connect_wait);
  switch (state) {
    case ZkState::kConnected: {
      std::shared_ptr<ZkConn> replaced;
      {
        core::MutexLock lock(mu_);
        std::swap(replaced, conns_[conn_str]);
        conns_[conn_str] = conn;
      }
      // A replaced session is closed once its last user lets go (outside the
      // lock: closing talks to the server). Its watches end then, and their
      // tasks re-arm on the new session.
      replaced.reset();
      return conn;
    }
    case ZkState::kConnecting: {
      conn.reset();
      std::string wait = Seconds(options_.connect_wait);
      core::ERRORF("connect zk server:[\"%s\"] timeout %s", servers, wait);
      return std::unexpected(
          Error{Error::Code::kTimeout,
                fmt::format("connect zk server[\"{}\"] timeout {}", servers, wait)});
    }
    case ZkState::kDisconnected:
      core::ERRORF("connect zk server:[\"%s\"] failed:%s", servers, "");
      return std::unexpected(Error{Error::Code::kUnavailable,
                                   fmt::format("connect zk server[\"{}\"] failed", servers)});
    default: {
      std::string name =
          state == ZkState::kUnknown ? "unknown state" : std::string(ZkStateName(state));
      std::string text =
          fmt::format("connect zk server:[\"{}\"] failed, state [\"{}\"]", servers, name);
      core::ERROR(text);
      return std::unexpected(Error{Error::Code::kUnavailable, std::move(text)});
    }
  }
}

std::optional<std::string> ZkConnPool::ConnStrOf(const ZkConn* conn) const {
  core::MutexLock lock(mu_);
  for (const auto& [conn_str, stored] : conns_) {
    if (stored.get() == conn) return conn_str;
  }
  return std::nullopt;
}

std::shared_ptr<ZkConn> ZkConnPool::Stored(const std::string& conn_str) const {
  core::MutexLock lock(mu_);
  auto it = conns_.find(conn_str);
  return it != conns_.end() ? it->second : nullptr;
}

}  // namespace discovery
