// A spool line: decodes or fails; a decoded sample written back decodes again and writes the
// same text the second time (the writer's output is a fixed point of the reader).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "fuzz_support.h"
#include "sample/metric_value.h"
#include "upload/spool.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = fuzz::AsText(data, size);
  fuzz::Check(core::LogExcerpt(line).size() <= core::kLogExcerptBytes + 32,
              "a log excerpt is bounded");
  upload::Sample mv;
  if (!upload::ParseSpoolLine(line, mv)) return 0;
  std::string once;
  if (!sample::AppendMetricValueJson(once, mv)) {
    fuzz::Check(!std::isfinite(mv.value), "only a non-finite value has no JSON form");
    return 0;
  }
  upload::Sample again;
  fuzz::Check(upload::ParseSpoolLine(once, again).has_value(), "a written sample decodes");
  std::string twice;
  fuzz::Check(sample::AppendMetricValueJson(twice, again), "a decoded sample writes");
  fuzz::Check(once == twice, "writing is stable after one round");
  return 0;
}
