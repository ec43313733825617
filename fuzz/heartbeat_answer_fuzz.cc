// The heartbeat server's answers as wire bytes (the first byte picks the message), taken the
// way the control tasks take them: logged as text, keyword rules cached and compiled, plugin
// items keyed and their script names checked before any becomes a path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/heartbeat_tasks.h"
#include "control/kernel_log.h"
#include "control/klog_conf.h"
#include "control/plugin_runner.h"
#include "core/watch_lists.h"
#include "fuzz_support.h"
#include "rpc/proto_text.h"
#include "telvar3.pb.h"

// Decodes arbitrary bytes as one of three protobuf responses and passes a message that parses on
// to the code that consumes it. The log is redirected once, before the first input. Each input
// then builds its own cache, matcher or watch list as locals. Bytes that do not parse end the run
// quietly, while a broken property aborts through fuzz::Check.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder maps every byte value to a case: 0x04 gives 1, a MonitorItemsResponse.
  switch (data[0] % 3) {
    case 0: {
      telvar3::KernelLogConfResponse resp;
      if (!resp.ParseFromString(wire)) return 0;
      (void)rpc::RequestText(resp);
      control::KlogConfCache cache;
      const size_t stored = cache.UpdateKlogConfCache(resp);
      // A return of 0 passes whatever the cache holds; any other count must equal the number of
      // rules.
      fuzz::Check(stored == cache.Rules()->size() || stored == 0, "the cache holds what it took");
      control::KlogMatcher matcher;
      (void)matcher.Match(cache.Rules(), "Out of memory: Killed process 1234 (java)");
      // Rule names serve as messages too, so the patterns also run over text the input controls.
      for (const auto& rule : *cache.Rules()) (void)matcher.Match(cache.Rules(), rule.name);
      break;
    }
    case 1: {
      telvar3::MonitorItemsResponse resp;
      if (!resp.ParseFromString(wire)) return 0;
      (void)rpc::RequestText(resp);
      core::WatchLists watch;
      core::MonitorProcessList processes;
      for (const auto& p : resp.monitorprocesses()) {
        processes.push_back(core::MonitorProcess{p.processname(), p.processtype()});
      }
      watch.Replace(std::move(processes),
                    core::PortList(resp.monitorports().begin(), resp.monitorports().end()));
      const control::MonitorItemMap items = control::MonitorItemMapOf(resp);
      for (const auto& [md5, item] : items) {
        fuzz::Check(!md5.empty(), "items are keyed by their sum");
        const std::string& name = item.scriptname();
        // The path property is claimed only for accepted names, so refused ones are skipped.
        if (!control::IsPlainScriptName(name)) continue;
        const std::string path = control::ScriptPath("/plugins", name);
        // "/plugins/" fills indexes 0 to 8, so the search from 9 covers just the name: "a.sh"
        // passes, while "a/b" would have a slash at 10.
        fuzz::Check(path.rfind("/plugins/", 0) == 0 && path.find("/..") == std::string::npos &&
                        path.find('/', 9) == std::string::npos,
                    "a plain script name stays in the plugin directory");
      }
      break;
    }
    case 2: {
      telvar3::HeartbeatAliveResponse resp;
      if (!resp.ParseFromString(wire)) return 0;
      (void)rpc::RequestText(resp);
      break;
    }
  }
  return 0;
}
