// Returns the pages of the agent's own binary that only the start needed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace core {

// Asks the kernel to reclaim the resident pages of this program's read-only segments (headers,
// code, constants). Most of a statically linked RPC runtime runs once, at the start, and the
// kernel maps code in 64 KiB runs around every page touched, so several MiB stay resident that
// the steady state never uses; pages still used come back on their next touch, from the page
// cache or the file. Pages shared with another process (two agents on one file) are left alone
// by the kernel. Returns the bytes of the ranges advised; 0 where the kernel refuses (before
// 5.4, or a seccomp filter), which costs nothing but the memory.
size_t ReleaseStartupPages();

// The page-aligned [begin, end) ranges ReleaseStartupPages advises: the program's loaded
// segments that are not writable.
std::vector<std::pair<uintptr_t, uintptr_t>> StartupPageRanges();

}  // namespace core
