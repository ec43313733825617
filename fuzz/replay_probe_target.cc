// A target that fails on purpose, for the replay driver's own test (replay_driver_test.sh):
// "abort" aborts, "segv" writes through a null pointer, "hang" never returns, "oob" reads one
// byte past the input (found by the address sanitizer only), and any input past 4 KiB aborts,
// which only the mutation pass reaches from a small corpus.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) std::abort();
  if (size >= 5 && std::memcmp(data, "abort", 5) == 0) std::abort();
  if (size >= 4 && std::memcmp(data, "segv", 4) == 0) {
    volatile int* volatile null = nullptr;
    *null = 1;
  }
  if (size >= 3 && std::memcmp(data, "oob", 3) == 0) {
    volatile uint8_t past = data[size];
    (void)past;
  }
  if (size >= 4 && std::memcmp(data, "hang", 4) == 0) {
    for (;;) ::pause();
  }
  return 0;
}
