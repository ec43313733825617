// The record a transfer or heartbeat instance stores in its ZooKeeper node: anyone who can
// write under the namespace path controls these bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/name_container.h"
#include "fmt/format.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = discovery::ParseNameNodeContent(fuzz::AsText(data, size));
  if (!record) return 0;
  fuzz::Check(record->has_ip() && record->has_port(), "a decoded record has ip and port");
  (void)fmt::format("{}:{}", record->ip(), record->port());
  return 0;
}
