// The bodies of the update and upload routes, decoded the way the routes do: numeric samples
// first, text samples when a value was a string; the upload body as a TransferRequest whose
// JSON form decodes again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "sample/metric_value.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  auto numeric = sample::ParseMetricValuesJson(body);
  if (!numeric && sample::IsStringValueError(numeric.error())) {
    (void)sample::ParseStringMetricValuesJson(body);
  }

  auto request = sample::ParseTransferRequestJson(body);
  if (!request) return 0;
  std::string out;
  core::JsonWriter w(out);
  sample::WriteTransferRequestJson(w, *request, true);
  if (!w.ok()) return 0;  // a non-finite value has no JSON form
  fuzz::Check(sample::ParseTransferRequestJson(out).has_value(), "a written request decodes");
  return 0;
}
