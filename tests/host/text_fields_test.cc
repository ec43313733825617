// Field splitting shared by the host readers: every white-space character the kernel or an
// editor may write separates fields, and no field is lost when a line has more than the caller
// asked for. The open-file readings' lines, from text and from a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_readers.h"
#include "host/host_readers_internal.h"
#include "support/temp_dir.h"

namespace host {
namespace {

namespace ri = readers_internal;
using support::TempDir;
using ::testing::HasSubstr;

TEST(TextFieldsTest, SplitFieldsTable) {
  struct Case {
    std::string line;
    std::vector<std::string_view> want;  // all fields
  };
  const Case cases[] = {
      {"", {}},
      {" \t\v\f\r\n", {}},
      {"a", {"a"}},
      {"  a  b\tc\vd\fe\rf\ng  ", {"a", "b", "c", "d", "e", "f", "g"}},
      {"eth0: 1 2", {"eth0:", "1", "2"}},
      // Bytes above 0x7f and control characters other than white space stay
      // inside their field.
      {"caf\xc3\xa9 \x01x\x1f", {"caf\xc3\xa9", "\x01x\x1f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view got[16];
    const size_t n = ri::SplitFields(c.line, got);
    EXPECT_EQ(std::vector<std::string_view>(got, got + n), c.want);

    // Fewer slots than fields: the first ones are stored, all are counted.
    std::string_view two[2];
    EXPECT_EQ(ri::SplitFields(c.line, two), c.want.size());
    for (size_t i = 0; i < std::min<size_t>(2, c.want.size()); ++i) EXPECT_EQ(two[i], c.want[i]);
  }
}

TEST(TextFieldsTest, TrimTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"1000", "1000"},
      {"\v1 2\f", "1 2"},
      {"  0.52 0.58\n", "0.52 0.58"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ri::Trim(in), want) << in;
}

TEST(TextFieldsTest, OpenFileStatKeepsEveryFieldAndIndentedLimits) {
  using Fields = std::vector<std::string>;
  // Mode 0 returns the whole first line, however many fields it has.
  EXPECT_EQ(ParseSysOpenFileStat("1 2 3 4 5 6 7 8 9 10 11\n", 0),
            (Fields{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
  // An indented limit line qualifies; a star glued to its neighbour does not.
  EXPECT_EQ(ParseSysOpenFileStat("*hard nofile 1\n \t* hard nofile 8192\n", 1),
            (Fields{"*", "hard", "nofile", "8192"}));
  auto none = ParseSysOpenFileStat("  *\n*hard nofile 1\n", 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), kLimitUnable);
}

struct StatCase {
  std::string name;
  std::string text;
  int mode;
  std::expected<std::vector<std::string>, std::string> want;
};

TEST(GetSysOpenFileStatTest, Modes) {
  using Fields = std::vector<std::string>;
  auto err = [](std::string_view e) { return std::unexpected(std::string(e)); };
  const std::vector<StatCase> cases = {
      {"mode 0: first line", "1952\t0\t9223372036854775807\nignored\n", 0,
       Fields{"1952", "0", "9223372036854775807"}},
      {"mode 0: last line without line end", "  1000000  ", 0, Fields{"1000000"}},
      {"mode 0: empty first line has no fields", "\n42\n", 0, Fields{}},
      {"mode 0: no line at all", "", 0, err("bad mode")},
      {"mode 1: the hard limit for every user",
       "# comment\n*  soft nofile 1024\n*\thard\tnofile\t65535\n", 1,
       Fields{"*", "hard", "nofile", "65535"}},
      {"mode 1: the first qualifying line wins", "* hard nofile 100\n* hard nofile 200\n", 1,
       Fields{"*", "hard", "nofile", "100"}},
      {"mode 1: commented, named user, wrong item, extra field",
       "#* hard nofile 65535\n# * hard nofile 65535\nroot hard nofile 65535\n"
       "* hard nproc 65535\n* hard nofile 65535 extra\n",
       1, err(kLimitUnable)},
      {"mode 1: empty file", "", 1, err(kLimitUnable)},
      {"other mode", "1 2 3\n", 2, err("bad mode")},
      {"negative mode", "1 2 3\n", -1, err("bad mode")},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSysOpenFileStat(c.text, c.mode), c.want);
  }
}

TEST(GetSysOpenFileStatTest, ReadsTheFile) {
  TempDir dir;
  const std::string path = dir.Write("limits.conf", "* hard nofile 4096\n");
  auto got = GetSysOpenFileStat(path, 1);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)[3], "4096");
  // A file longer than one read of the small buffer.
  const std::string long_path =
      dir.Write("long.conf", std::string(3000, '#') + "\n* hard nofile 77\n");
  got = GetSysOpenFileStat(long_path, 1);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)[3], "77");

  auto missing = GetSysOpenFileStat(dir.str() + "/missing", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), HasSubstr("missing"));
}

}  // namespace
}  // namespace host
