// ZooKeeper sessions over the multi-threaded C client: one live session per
// connect string, node reads and child lists, one-shot child watches.
#pragma once

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/mutex.h"

namespace discovery {

// Errors are core::Error: the text that is logged or handed to callers, and a code (kNotFound
// for a missing node, kUnavailable for a lost or unreachable session, kTimeout).
using core::Error;

struct ZkOptions {
  // The client pings every third of it: a longer one wakes its I/O thread less often.
  std::chrono::milliseconds session_timeout{std::chrono::seconds(core::kDefaultZkSessionTimeout)};
  // How long a new session may take to reach the connected state.
  std::chrono::milliseconds connect_wait{10000};
};

// The agent's session options: zk_session_timeout of cfg, 0 keeping the default.
ZkOptions SessionOptions(const core::GlobalConfig& cfg);

// Session state as this module reasons about it. The C client has no
// disconnected state of its own: a session that lost its server goes back to
// connecting while it retries, and that is what kDisconnected means here.
enum class ZkState { kUnknown, kConnecting, kConnected, kDisconnected, kExpired, kAuthFailed };

// Names in the form operators know from the session logs ("StateExpired").
std::string_view ZkStateName(ZkState state);

// The one event a child watch delivers.
struct ZkEvent {
  enum class Type { kChildrenChanged, kNodeDeleted, kNotWatching };
  Type type = Type::kNotWatching;
  ZkState state = ZkState::kUnknown;
  std::string path;

  // "{Type:EventNodeChildrenChanged State:StateConnected Path:/ns}"
  std::string ToString() const;
};

// A one-shot child watch: delivers exactly one event (a change of the children,
// or the end of the watch when its session is lost or closed). Thread-safe.
class ChildWatch {
 public:
  // Blocks until the event arrives; nothing when stop is requested first.
  std::optional<ZkEvent> Wait(std::stop_token stop);
  // The first delivery wins; later ones are ignored.
  void Deliver(ZkEvent event);
  bool Fired() const;
  // Calls fire once, on the delivering thread, when the event arrives (at once when it has
  // already). fire must not call back into the watch. Once.
  void OnFire(std::function<void()> fire);

 private:
  mutable core::Mutex mu_;  // guards event_ and fire_
  std::condition_variable_any cv_;
  std::optional<ZkEvent> event_ ABSL_GUARDED_BY(mu_);
  std::function<void()> fire_ ABSL_GUARDED_BY(mu_);
};

struct WatchedChildren {
  std::vector<std::string> children;
  std::shared_ptr<ChildWatch> watch;
};

class ZkConnPool;

// One session (`ZkConn`). Shared by the pool and by callers that are using it;
// the handle is closed when the last holder lets go, which ends any child
// watches still armed on it.
class ZkConn {
 public:
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;
  ~ZkConn();

  ZkState State() const;

  // Children of path in the server's order. A disconnected session is swapped
  // for a fresh one of the same connect string before the call.
  [[nodiscard]] std::expected<std::vector<std::string>, Error> ListChildren(
      const std::string& path);
  // Data of the node at path, with the same re-resolution as ListChildren.
  [[nodiscard]] std::expected<std::string, Error> GetNode(const std::string& path);
  // Children of path plus a child watch armed with them. Goes to the library
  // directly; when it fails no watch is armed.
  [[nodiscard]] std::expected<WatchedChildren, Error> ListChildrenWatched(const std::string& path);

  // Writes, for the registration tool and tests. flags are ZOO_EPHEMERAL etc.
  [[nodiscard]] std::expected<void, Error> Create(const std::string& path, std::string_view data,
                                                  int flags = 0);
  // Creates path and every missing parent as empty persistent nodes.
  [[nodiscard]] std::expected<void, Error> CreateAll(const std::string& path);
  [[nodiscard]] std::expected<void, Error> Set(const std::string& path, std::string_view data);
  [[nodiscard]] std::expected<void, Error> Delete(const std::string& path);
  [[nodiscard]] std::expected<bool, Error> Exists(const std::string& path);

  int64_t SessionId() const;
  // The session time-out the server granted, in milliseconds.
  int NegotiatedTimeoutMs() const;

 private:
  friend class ZkConnPool;
  ZkConn(ZkConnPool* pool);

  static void SessionWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);
  static void ChildWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);

  // Waits for the session to connect. Returns the last state seen: kConnected,
  // a failure state, or kConnecting when the wait ran out.
  ZkState AwaitConnected(std::chrono::milliseconds wait);
  // The session to use for a read: this one, or a replacement when this one
  // is disconnected.
  std::expected<std::shared_ptr<ZkConn>, Error> ForRead();
  std::expected<std::vector<std::string>, Error> ListChildrenDirect(const std::string& path);
  std::expected<std::string, Error> GetNodeDirect(const std::string& path);

  ZkConnPool* const pool_;
  zhandle_t* zh_ = nullptr;  // set once in ZkConnPool::Open, closed in ~ZkConn

  mutable core::Mutex mu_;  // State below is protected by mu_
  core::CondVar cv_;
  std::deque<int> session_events_
      ABSL_GUARDED_BY(mu_);  // states of session events not yet consumed
  bool ever_connected_ ABSL_GUARDED_BY(mu_) = false;
  // Contexts of watches the C client may still call back; it holds raw
  // pointers to them, so they stay here until it has let go (a change event,
  // or the close of the handle).
  struct WatchCtx;
  std::map<WatchCtx*, std::unique_ptr<WatchCtx>> watch_ctxs_ ABSL_GUARDED_BY(mu_);
};

// `ZkConnPool`: sessions by connect string, guarded by one mutex that is never
// held across a network call, so two callers may open a session for the same
// connect string at once; the later one stays.
class ZkConnPool {
 public:
  explicit ZkConnPool(ZkOptions options = {});
  ~ZkConnPool();
  ZkConnPool(const ZkConnPool&) = delete;
  ZkConnPool& operator=(const ZkConnPool&) = delete;

  // A live session for conn_str: the stored one unless it is disconnected,
  // expired or dead, else a newly opened one that replaces it.
  [[nodiscard]] std::expected<std::shared_ptr<ZkConn>, Error> GetZkInstance(
      const std::string& conn_str);

  // The connect string under which conn is stored, if it still is.
  std::optional<std::string> ConnStrOf(const ZkConn* conn) const;
  // The stored session, without any checks (for tests and statistics).
  std::shared_ptr<ZkConn> Stored(const std::string& conn_str) const;

  const ZkOptions& options() const { return options_; }

 private:
  std::expected<std::shared_ptr<ZkConn>, Error> Open(const std::string& conn_str);

  const ZkOptions options_;
  mutable core::Mutex mu_;  // guards conns_
  std::map<std::string, std::shared_ptr<ZkConn>> conns_ ABSL_GUARDED_BY(mu_);
};

// Splits a connect string at commas and gives every server without a port the
// client's default port 2181, in the form the C client takes.
std::string NormalizeConnStr(std::string_view conn_str);

}  // namespace discovery
