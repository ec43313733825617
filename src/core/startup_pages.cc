#include "core/startup_pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace core {
namespace {

struct Collected {
  uintptr_t page = 4096;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
};

int CollectMainProgram(struct dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* collected = static_cast<Collected*>(data);
  const uintptr_t mask = ~(collected->page - 1);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Writable segments hold the program's data: paging those out would only move them to swap.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    const uintptr_t begin = (info->dlpi_addr + ph.p_vaddr) & mask;
    const uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + collected->page - 1) & mask;
    collected->ranges.emplace_back(begin, end);
  }
  return 1;  // the first object listed is the program; libraries are shared with others
}

}  // namespace

std::vector<std::pair<uintptr_t, uintptr_t>> StartupPageRanges() {
  Collected collected;
  if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) collected.page = page;
  ::dl_iterate_phdr(CollectMainProgram, &collected);
  return collected.ranges;
}

size_t ReleaseStartupPages() {
  size_t bytes = 0;
  for (const auto& [begin, end] : StartupPageRanges()) {
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT) == 0) {
      bytes += end - begin;
    }
  }
  return bytes;
}

}  // namespace core
