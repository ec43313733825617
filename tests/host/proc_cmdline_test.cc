#include "host/proc_cmdline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/host_fixture.h"

namespace host {
namespace {

using namespace std::string_literals;

// A fixture /proc: each process's cmdline (arguments ending in NULs, empty for a kernel thread
// or a zombie) and comm.
void WriteProcess(const support::TempHost& t, const std::string& pid, const std::string& cmdline,
                  const std::string& comm) {
  t.Write("proc/" + pid + "/cmdline", cmdline);
  t.Write("proc/" + pid + "/comm", comm + "\n");
}

TEST(ProcDirTest, FullLineHasAsPgrepFullMatches) {
  support::TempHost t;
  WriteProcess(t, "7", "/usr/bin/agent-update\0--config\0x\0"s, "agent-update");
  WriteProcess(t, "12", "", "agent-update");
  WriteProcess(t, "13", "", "kworker/0:1");
  // Longer than one read of the file.
  WriteProcess(t, "20", std::string(70000, 'a') + "\0agent-update"s, "a");
  WriteProcess(t, "21", "agent\0update"s, "agent-update");
  const std::string given_comm = "kworker/1:2";
  struct Case {
    const char* pid;
    std::string_view literal;
    const std::string* comm;
    bool want;
  };
  const Case cases[] = {
      {"7", "agent-update --config x", nullptr, true},  // arguments joined by spaces
      {"7", "x ", nullptr, false},                      // trailing NULs are no argument
      {"21", "agent-update", nullptr, false},           // the line, not the short name
      {"21", "agent update", nullptr, true},
      {"12", "agent-update", nullptr, true},  // no line: the comm file
      {"13", "agent-update", nullptr, false},
      {"13", "kworker/1", &given_comm, true},  // no line: the given short name, not the file
      {"13", "kworker/0", &given_comm, false},
      {"12", "agent-update/bin", nullptr, false},  // longer than any short name
      {"20", "agent-update", nullptr, true},
      {"99", "agent-update", nullptr, false},  // gone
  };
  const ProcDir dir(t.fs().Proc(""));
  ASSERT_TRUE(dir.is_open());
  for (const Case& c : cases) {
    EXPECT_EQ(dir.FullLineHas(c.pid, c.literal, c.comm), c.want) << c.pid << " " << c.literal;
  }
  EXPECT_FALSE(ProcDir(t.fs().Proc("missing")).is_open());
}

TEST(PgrepFullLikeUnderTest, ListsTheNumericEntriesThatMatch) {
  support::TempHost t;
  WriteProcess(t, "7", "/usr/bin/agent-update\0"s, "agent-update");
  WriteProcess(t, "8", "/bin/sh\0"s, "sh");
  WriteProcess(t, "12", "", "agent-update");
  WriteProcess(t, "self", "agent-update", "agent-update");
  std::string out = PgrepFullLikeUnder("agent-update", t.fs().Proc(""));
  // A fixture directory lists in no fixed order, unlike /proc.
  std::vector<std::string> ids;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    ids.push_back(out.substr(start, end - start));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"12", "7"}));
  EXPECT_EQ(PgrepFullLikeUnder("agent-update", t.fs().Proc("missing")), "");
}

}  // namespace
}  // namespace host
