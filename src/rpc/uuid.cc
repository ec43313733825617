#include "rpc/uuid.h"

#include <random>

namespace rpc {
namespace {

// xoshiro256**: fast, 256 bits of state, good enough statistical quality for
// ids that must be unique, not secret.
class Xoshiro256 {
 public:
  Xoshiro256() {
    std::random_device rd;
    for (auto& w : s_) w = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the all-zero state is a fixed point
  }
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

void PutHex(uint64_t v, int nibbles, char*& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = nibbles - 1; i >= 0; --i) *out++ = kDigits[(v >> (4 * i)) & 0xf];
}

}  // namespace

void FormatUuidV4(uint64_t hi, uint64_t lo, char out[kUuidLength]) {
  hi = (hi & ~uint64_t{0xf000}) | uint64_t{0x4000};            // version 4
  lo = (lo & ~(uint64_t{0xc} << 60)) | (uint64_t{0x8} << 60);  // variant 10xx
  char* p = out;
  PutHex(hi >> 32, 8, p);
  *p++ = '-';
  PutHex(hi >> 16, 4, p);
  *p++ = '-';
  PutHex(hi, 4, p);
  *p++ = '-';
  PutHex(lo >> 48, 4, p);
  *p++ = '-';
  PutHex(lo, 12, p);
}

std::string NewUuid() {
  thread_local Xoshiro256 gen;
  const uint64_t hi = gen.Next();
  const uint64_t lo = gen.Next();
  std::string s(kUuidLength, '\0');
  FormatUuidV4(hi, lo, s.data());
  return s;
}

}  // namespace rpc
