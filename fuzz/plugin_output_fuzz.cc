// What a plugin prints, decoded for both report types: never throws, and a refused output
// carries no samples.
#include <cstddef>
#include <cstdint>

#include "control/plugin_output.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output = fuzz::AsText(data, size);
  auto numeric = control::DecodeNumericOutput(output);
  fuzz::Check(!numeric.error || numeric.samples.empty(), "refused numeric output has no samples");
  auto text = control::DecodeStringOutput(output);
  fuzz::Check(!text.error || text.samples.empty(), "refused text output has no samples");
  return 0;
}
