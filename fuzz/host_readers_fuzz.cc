// The pure parsers of /proc, /sys and the shell-outs' output. The first byte picks the parser;
// the rest is the file's text. None may crash, whatever the kernel or a tool prints.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "fuzz_support.h"
#include "host/host_readers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0: {
      core::CollectorConfig cfg;
      cfg.fs_type_blacklist = {"tmpfs"};
      (void)host::ParseMounts(text, cfg);
      (void)host::ParseMounts(text, core::CollectorConfig{});
      break;
    }
    case 1: {
      const std::string prefixes[] = {"eth", "en", "lo"};
      (void)host::ParseNetDev(text, prefixes);
      break;
    }
    case 2:
      fuzz::Check(host::ParseSpeed(text) >= 0, "a link speed is never negative");
      break;
    case 3: {
      // The kernel release on the first line, /proc/diskstats after it.
      const size_t nl = text.find('\n');
      const std::string_view release = text.substr(0, nl);
      const std::string_view stats =
          nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      (void)host::ParseDiskStats(stats, release, std::chrono::system_clock::time_point());
      (void)host::ParseDiskStats(stats, "5.10.0-21-amd64", std::chrono::system_clock::time_point());
      break;
    }
    case 4:
      (void)host::ParseLoadAvg(text);
      break;
    case 5:
      (void)host::ParseMemInfo(text);
      break;
    case 6:
      (void)host::ParseSocketSummary(text);
      break;
    case 7:
      (void)host::ParseKernelVersion(text);
      break;
    case 8: {
      host::TopTools tools;
      tools.count_fds = [](std::string_view) -> std::expected<std::string, std::string> {
        return std::string("7\n");
      };
      tools.process_name = [](const std::string& name, uint32_t) { return name; };
      (void)host::ParseTop(text, tools);
      break;
    }
  }
  return 0;
}
