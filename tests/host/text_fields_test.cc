// Field splitting shared by the host readers and the open-file collector:
// every white-space character the kernel or an editor may write separates
// fields, and no field is lost when a line has more than the caller asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/sys_metrics.h"
#include "host/host_readers_internal.h"

namespace host {
namespace {

namespace ri = readers_internal;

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
  EXPECT_EQ(collect::ParseSysOpenFileStat("1 2 3 4 5 6 7 8 9 10 11\n", 0),
            (Fields{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
  // An indented limit line qualifies; a star glued to its neighbour does not.
  EXPECT_EQ(collect::ParseSysOpenFileStat("*hard nofile 1\n \t* hard nofile 8192\n", 1),
            (Fields{"*", "hard", "nofile", "8192"}));
  auto none = collect::ParseSysOpenFileStat("  *\n*hard nofile 1\n", 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), collect::kLimitUnable);
}

}  // namespace
}  // namespace host
