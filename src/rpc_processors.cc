// Linked into the agent binary only, with -Wl,--wrap=sysconf: the statically linked gRPC runtime
// sizes its thread pools (event-engine workers, executors, timer threads) by the processor count
// it reads through sysconf, about one thread per core. The agent makes a few calls a second, so
// those pools only add idle threads, and the thread count would grow with the machine: the RPC
// runtime is shown at most kRpcProcessors. Other sysconf names, and every caller outside this
// binary's objects (the C library's own), are unaffected.
#include <unistd.h>

#include <algorithm>

extern "C" long __real_sysconf(int name);  // NOLINT: the linker's name for the real one

namespace {
constexpr long kRpcProcessors = 2;
}  // namespace

extern "C" long __wrap_sysconf(int name) {  // NOLINT: the linker's name for the wrapper
  const long value = __real_sysconf(name);
  if (name == _SC_NPROCESSORS_CONF || name == _SC_NPROCESSORS_ONLN) {
    return value < 1 ? value : std::min(value, kRpcProcessors);
  }
  return value;
}
