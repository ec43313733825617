// Readiness and state changes for a service manager that asked for them (a unit of
// Type=notify): one datagram per change on the socket named by NOTIFY_SOCKET, the protocol that
// libsystemd's sd_notify speaks, written here so that the agent links no libsystemd.
#pragma once

#include <string>
#include <string_view>

namespace core {

class ServiceNotifier {
 public:
  // Notifies on the socket at path: a file system path, or an abstract one when it begins with
  // '@'. An empty path makes every Notify a no-op (no service manager is listening).
  explicit ServiceNotifier(std::string path) : path_(std::move(path)) {}

  // The socket of NOTIFY_SOCKET. The variable is removed from the environment, so that no
  // command or plugin the agent starts later speaks for the agent. Call before threads exist.
  static ServiceNotifier FromEnvironment();

  // Sends state ("READY=1", "STOPPING=1", ...; several assignments one per line). False when
  // there is a socket and the datagram could not be sent; the agent runs on regardless.
  bool Notify(std::string_view state) const;

  // "RELOADING=1" with the monotonic time of the request, as newer service managers expect.
  bool NotifyReloading() const;

  bool enabled() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace core
