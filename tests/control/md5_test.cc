#include "control/md5.h"

#include <gtest/gtest.h>

#include "plugin_test_util.h"

namespace control {
namespace {

TEST(Md5Test, Rfc1321Vectors) {
  struct Case {
    const char* input;
    const char* sum;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The quotes make the empty input visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.input), c.sum) << '"' << c.input << '"';
}

// Lengths around the 64-byte block, the 56-byte padding limit and the 64 KiB read buffer, so
// both the in-memory and the streaming file sums cross every boundary. Sums from md5sum(1).
TEST(Md5Test, BlockAndReadBoundaries) {
  struct Case {
    size_t size;
    const char* sum;
  };
  const Case cases[] = {
      {55, "030157be00035d098644cfc70e5deaea"},     {56, "8e758df1ec8681fc06daa64253668f13"},
      {57, "7cc4dbe44c422ac3e98466e4ff92bb95"},     {63, "4a805576b511a836fefee199fb797ae5"},
      {64, "7a0cbe2eab91195c56eae7f83588d243"},     {65, "940b4e909b09d4828b0eebe642613192"},
      {119, "c78b1987e67f5f382adb7de5fed3e55e"},    {120, "4bebaf2293f8b2e434f1a4f024eea593"},
      {128, "087b965e51e4b1200ebfd13e9761caa5"},    {65535, "0842e5b8048d717092b8b86212e5bfe5"},
      {65536, "107fb79b1f489d6dc1aa22523e4c659a"},  {65537, "aee9cb2207b1e3a628184d48fb50882b"},
      {200003, "4916881159a304c864a36b6969853deb"},
  };
  const support::TempDir dir("md5_blocks");
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
    EXPECT_EQ(Md5Hex(bytes), c.sum) << c.size;
    const fs::path file = dir / std::to_string(c.size);
    WriteFile(file, bytes);
    auto sum = FileMd5Hex(file.string());
    ASSERT_TRUE(sum) << sum.error();
    EXPECT_EQ(*sum, c.sum) << c.size;
  }
  auto missing = FileMd5Hex((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("open "), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace control
