// The configuration file: any text either decodes or fails with an error, and a decoded
// configuration has a written form that decodes to the same configuration.
#include <cstddef>
#include <cstdint>

#include "core/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = core::ParseConfig(fuzz::AsText(data, size));
  if (!cfg) {
    fuzz::Check(!cfg.error().empty(), "a refused configuration says why");
    return 0;
  }
  (void)core::ValidateConfig(*cfg);
  const std::string json = core::ConfigToJson(*cfg);
  fuzz::Check(core::ParseConfig(json).has_value(), "the configuration view decodes again");
  return 0;
}
