#include "registrar.h"

#include <cerrno>
#include <cstring>

#include "discovery/zk_conn.h"

namespace devserver {
namespace {

constexpr int kSessionTimeoutMs = 6000;

std::string ZkError(int rc) { return zerror(rc); }

// The client library logs every failed reconnect attempt, several a second
// while the server is away; the keeper reports the state changes instead.
void DropLibraryLog(const char*) {}

}  // namespace

ZkRegistrar::ZkRegistrar(std::string conn_str, std::vector<std::string> namespaces,
                         std::string child, std::string data, std::FILE* log)
    : conn_str_(std::move(conn_str)),
      namespaces_(std::move(namespaces)),
      child_(std::move(child)),
      data_(std::move(data)),
      log_(log) {}

ZkRegistrar::~ZkRegistrar() { Stop(); }

std::vector<std::string> ZkRegistrar::NodePaths() const {
  std::vector<std::string> out;
  for (const auto& ns : namespaces_) out.push_back(ns + "/" + child_);
  return out;
}

void ZkRegistrar::SessionWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  // Runs on the client's event thread: only note the state; the work (which
  // makes synchronous calls) happens on the keeper thread.
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* self = static_cast<ZkRegistrar*>(ctx);
  {
    std::lock_guard lock(self->mu_);
    self->state_ = state;
  }
  self->cv_.notify_all();
}

std::expected<void, std::string> ZkRegistrar::Connect(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu_);
    state_ = 0;
  }
  errno = 0;
  zh_ = zookeeper_init2(discovery::NormalizeConnStr(conn_str_).c_str(), &SessionWatcher,
                        kSessionTimeoutMs, nullptr, this, 0, &DropLibraryLog);
  if (zh_ == nullptr) {
    return std::unexpected("cannot open a ZooKeeper session for " + conn_str_ + ": " +
                           std::strerror(errno != 0 ? errno : EINVAL));
  }
  int state;
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] {
      return state_ == ZOO_CONNECTED_STATE || state_ == ZOO_EXPIRED_SESSION_STATE ||
             state_ == ZOO_AUTH_FAILED_STATE;
    });
    state = state_;
  }
  if (state != ZOO_CONNECTED_STATE) {
    Close();
    return std::unexpected("cannot connect to ZooKeeper at " + conn_str_ +
                           (state == 0 ? std::string(" within the wait")
                                       : " (session state " + std::to_string(state) + ")"));
  }
  return {};
}

void ZkRegistrar::Close() {
  if (zh_ != nullptr) zookeeper_close(zh_);
  zh_ = nullptr;
}

std::expected<void, std::string> ZkRegistrar::Register(const std::string& ns) {
  // Parents are plain persistent nodes; another instance may create them at
  // the same moment, so "exists" is success.
  for (size_t pos = 1; pos <= ns.size(); ++pos) {
    if (pos != ns.size() && ns[pos] != '/') continue;
    std::string prefix = ns.substr(0, pos);
    int rc = zoo_create(zh_, prefix.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) {
      return std::unexpected("create " + prefix + ": " + ZkError(rc));
    }
  }
  const std::string path = ns + "/" + child_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int rc = zoo_create(zh_, path.c_str(), data_.data(), static_cast<int>(data_.size()),
                        &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
    if (rc == ZOK) return {};
    if (rc != ZNODEEXISTS) return std::unexpected("create " + path + ": " + ZkError(rc));
    // Already there: ours (a retry), or left by an earlier run on the same
    // address whose session has not timed out yet. Only one server can
    // listen on an address, so the older node is stale and is replaced.
    Stat stat{};
    rc = zoo_exists(zh_, path.c_str(), 0, &stat);
    if (rc == ZOK && stat.ephemeralOwner == zoo_client_id(zh_)->client_id) return {};
    if (rc == ZOK) rc = zoo_delete(zh_, path.c_str(), -1);
    if (rc != ZOK && rc != ZNONODE) {
      return std::unexpected("replace stale " + path + ": " + ZkError(rc));
    }
  }
  return std::unexpected("create " + path + ": it keeps reappearing");
}

std::expected<void, std::string> ZkRegistrar::RegisterAll() {
  for (const auto& ns : namespaces_) {
    if (auto r = Register(ns); !r) return r;
  }
  return {};
}

std::expected<void, std::string> ZkRegistrar::Start(std::chrono::milliseconds connect_wait) {
  if (auto r = Connect(connect_wait); !r) return r;
  if (auto r = RegisterAll(); !r) {
    Close();  // ends the session, which takes any node already made with it
    return r;
  }
  keeper_ = std::jthread([this](std::stop_token stop) { Keep(stop); });
  return {};
}

void ZkRegistrar::Keep(std::stop_token stop) {
  int seen = ZOO_CONNECTED_STATE;  // the last state reported
  // When the session was last seen connected; checked only while it is not.
  auto connected_at = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    int state;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, std::chrono::seconds(1), [&] { return state_ != seen; });
      state = state_;
    }
    if (stop.stop_requested()) break;
    if (zh_ != nullptr && state != seen) {
      if (state == ZOO_CONNECTING_STATE) Report("lost the ZooKeeper connection; reconnecting");
      if (state == ZOO_CONNECTED_STATE) Report("reconnected to ZooKeeper");
      seen = state;
    }

    if (zh_ != nullptr) {
      const int now_state = zoo_state(zh_);
      const auto now = std::chrono::steady_clock::now();
      if (now_state == ZOO_CONNECTED_STATE) {
        connected_at = now;
        continue;
      }
      if (now_state != ZOO_EXPIRED_SESSION_STATE) {
        // A server that lost its data (a fresh demo instance on the same
        // port) refuses this session for ever instead of expiring it; past
        // the session time-out the nodes are gone anyway, so start over.
        if (now - connected_at < std::chrono::milliseconds(2 * kSessionTimeoutMs)) continue;
        Report("no ZooKeeper session for a while; opening a new one");
      } else {
        Report("ZooKeeper session expired; registering again");
      }
      Close();
    }
    auto r = Connect(std::chrono::seconds(10));
    if (r) r = RegisterAll();
    if (!r) {
      Report(r.error() + "; retrying");
      Close();
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      continue;
    }
    seen = ZOO_CONNECTED_STATE;
    connected_at = std::chrono::steady_clock::now();
    Report("registered again");
  }
}

void ZkRegistrar::Report(const std::string& text) {
  // Repeats (a retry every few seconds while ZooKeeper is away) say nothing new.
  if (text == last_report_) return;
  last_report_ = text;
  std::fprintf(log_, "devserver: %s\n", text.c_str());
  std::fflush(log_);
}

void ZkRegistrar::Stop() {
  if (keeper_.joinable()) {
    keeper_.request_stop();
    keeper_.join();
  }
  if (zh_ == nullptr) return;
  // Closing the session removes ephemeral nodes too; deleting first makes the
  // change visible at once even if the close is slow.
  for (const auto& path : NodePaths()) zoo_delete(zh_, path.c_str(), -1);
  Close();
}

}  // namespace devserver
