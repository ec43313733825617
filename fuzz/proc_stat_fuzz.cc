// /proc/<pid>/stat, /proc/<pid>/cmdline and the btime line of /proc/stat. A process controls
// its own command name and command line, so these texts are hostile by nature.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "host/proc_stat.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto st = host::ParsePidStat(text)) {
    (void)host::RssBytes(*st);
    (void)host::CreateTimeMs(*st, 1700000000);
  }
  size_t words = 0;
  for (const std::string& w : host::ParseCmdline(text)) words += w.size() + 1;
  fuzz::Check(words <= text.size() + 1, "command-line words come from the text");
  (void)host::ParseBootTime(text);
  return 0;
}
