#include "control/md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/unique_fd.h"

namespace control {

namespace {

// RFC 1321, kept in the agent so that one hash does not map a whole crypto library.
class Md5 {
 public:
  // Tops up a partly filled buffer first, then hashes whole blocks straight from the input and
  // keeps the tail. With 60 bytes buffered and 10 arriving, 4 complete the block and 6 stay, so
  // `buffered_` is below 64 on return.
  void Update(const unsigned char* data, size_t len) {
    total_bytes_ += len;
    if (buffered_ > 0) {
      const size_t take = std::min(len, kBlock - buffered_);
      std::memcpy(buffer_.data() + buffered_, data, take);
      buffered_ += take;
      data += take;
      len -= take;
      if (buffered_ < kBlock) return;
      Transform(buffer_.data());
      buffered_ = 0;
    }
    for (; len >= kBlock; data += kBlock, len -= kBlock) Transform(data);
    std::memcpy(buffer_.data(), data, len);
    buffered_ = len;
  }

  std::string FinishHex() {
    // Taken before padding, because Update adds the padding to `total_bytes_` as well.
    const uint64_t bits = total_bytes_ * 8;
    static constexpr unsigned char kPad[kBlock] = {0x80};
    // The padding ends eight bytes short of a block boundary, leaving room for the length.
    const size_t pad = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
    // At least one byte, 0x80, goes in: 55 buffered bytes get 1, while 56 get 64 and spill into
    // another block.
    Update(kPad, pad);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
    // These eight bytes fill the last block exactly, so Update transforms it and nothing remains
    // buffered.
    Update(length, sizeof length);

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const uint32_t word : state_) {
      for (int i = 0; i < 4; ++i) {
        // Low byte first, so a word 0x67452301 prints as 01234567.
        const unsigned byte = (word >> (8 * i)) & 0xff;
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0f];
      }
    }
    return out;
  }

 private:
  static constexpr size_t kBlock = 64;

  void Transform(const unsigned char* block) {
    static constexpr uint32_t kSine[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      m[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
             static_cast<uint32_t>(block[4 * i + 2]) << 16 |
             static_cast<uint32_t>(block[4 * i + 3]) << 24;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        // Each later round walks the sixteen words in another order: here 1, 6, 11, then 0, with
        // the index wrapping at 16.
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const uint32_t rotated = std::rotl(a + f + kSine[i] + m[g], kShift[i]);
      // `b` must be copied to `c` before it is raised below; the sum above already used the old
      // values.
      a = d;
      d = c;
      c = b;
      b += rotated;
    }
    // Adding to the earlier state, not replacing it, makes the digest depend on all blocks so far.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }

  std::array<uint32_t, 4> state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::array<unsigned char, kBlock> buffer_{};
  size_t buffered_ = 0;
  uint64_t total_bytes_ = 0;
};

}  // namespace

std::string Md5Hex(std::string_view bytes) {
  Md5 md5;
  md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return md5.FinishHex();
}

std::expected<std::string, std::string> FileMd5Hex(const std::string& path) {
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(core::ErrnoText("open", path, errno));
  Md5 md5;
  unsigned char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::ErrnoText("read", path, errno));
    }
    md5.Update(buf, static_cast<size_t>(n));
  }
  return md5.FinishHex();
}

}  // namespace control
