// System-log lines: the kernel-line parser, then the keyword rules' matcher over what it kept.
// Any program on the host can write such lines.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "control/kernel_log.h"
#include "fuzz_support.h"

namespace {

std::shared_ptr<const control::KlogRuleList> Rules() {
  static const auto rules = std::make_shared<const control::KlogRuleList>(control::KlogRuleList{
      {1, "Out of memory", "", "oom"},
      {2, "I/O error.*sector \\d+", "", "io_error"},
      {3, "(a+)+$", "", "backtrack"},
  });
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static control::KlogMatcher matcher;
  auto record = control::ParseKernelLine(fuzz::AsText(data, size));
  if (!record) return 0;
  fuzz::Check(record->facility == "kernel", "a kernel record's facility");
  fuzz::Check(record->message.size() <= size, "the message comes from the line");
  (void)matcher.Match(Rules(), record->message);
  return 0;
}
