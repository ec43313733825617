// The processes and ports this host must watch, as the last plugin sync fetched them; read by
// the process and port collectors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace core {

// One watched process.
struct MonitorProcess {
  std::string process_name;
  int32_t process_type = 0;  // 1: match the command name, 2: match the arguments

  bool operator==(const MonitorProcess&) const = default;
};

using MonitorProcessList = std::vector<MonitorProcess>;
using PortList = std::vector<uint32_t>;

// The most processes and ports one heartbeat answer can have watched: every collection walks the
// process table once per watched name and logs a line per name, so a runaway answer of 100,000
// names would cost the host far more than its watching is worth.
inline constexpr size_t kMaxMonitorProcesses = 1000;
inline constexpr size_t kMaxPorts = 1000;

// `MonitorProcesses` and `Ports`, each published whole by one atomic pointer swap, so that a
// reader sees either the old or the new list, never a mix. Both start empty. Thread-safe;
// readers take no lock.
class WatchLists {
 public:
  // Never null; the list is never changed once published.
  std::shared_ptr<const MonitorProcessList> MonitorProcesses() const {
    return processes_.load(std::memory_order_acquire);
  }
  std::shared_ptr<const PortList> Ports() const { return ports_.load(std::memory_order_acquire); }

  // Replaces both, also by empty lists.
  void Replace(MonitorProcessList processes, PortList ports) {
    processes_.store(std::make_shared<const MonitorProcessList>(std::move(processes)),
                     std::memory_order_release);
    ports_.store(std::make_shared<const PortList>(std::move(ports)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const MonitorProcessList>> processes_{
      std::make_shared<const MonitorProcessList>()};
  std::atomic<std::shared_ptr<const PortList>> ports_{std::make_shared<const PortList>()};
};

}  // namespace core
