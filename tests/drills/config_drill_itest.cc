// Hostile configuration files against the real binary: every one ends the agent with status 1
// and its load line on standard error, never by a signal, and quickly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include "drills/harness.h"
#include "support/poll.h"

namespace drills {
namespace {

struct Outcome {
  int raw_status = 0;
  bool ended = false;
  std::string err;
};

// Runs the agent on the configuration at path with standard error in a file; killed by its pid
// when it is still running after the wait (a file that was taken for a good one).
Outcome RunAgent(const fs::path& path, const fs::path& err_file) {
  Outcome r;
  // execv wants pointers to writable characters, so the arguments sit in local strings that
  // outlive the call.
  std::string exe = TELVAR3_AGENT_BIN, flag = "-c", cfg = path.string();
  char* argv[] = {exe.data(), flag.data(), cfg.data(), nullptr};
  // Opened before the fork so that the child only has to call dup2. O_TRUNC clears the text of the
  // case before, as the caller passes the same file each time. O_CLOEXEC closes this descriptor at
  // exec; the copy on 2 does not inherit the flag.
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err, 2);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(err);
  if (pid < 0) return r;
  // WNOHANG makes waitpid return 0 while the child runs and its pid once it is reaped, so
  // raw_status holds a real status only when ended is true.
  r.ended = support::PollUntil([&] { return ::waitpid(pid, &r.raw_status, WNOHANG) == pid; },
                               seconds(10), milliseconds(5));
  // The child is still unreaped here, so its pid cannot have passed to another process. The
  // blocking waitpid then collects it, so no zombie stays behind.
  if (!r.ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::ifstream in(err_file);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

// Depth 2 with brackets gives {"x": [[1]]}: valid JSON whose only unusual trait is its depth. The
// 16 spare bytes cover the six of the prefix, the 1 and the last brace.
std::string Nested(size_t depth, std::string_view open, std::string_view close) {
  std::string s = R"({"x": )";
  s.reserve(depth * (open.size() + close.size()) + 16);
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s + "}";
}

TEST(ConfigDrill, HostileFilesExitOneWithTheLoadLine) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Would start the agent if taken: the failures below must come from the file alone.
  const std::string good = R"({"zk": "127.0.0.1:1", "log": {"logdir": ")" +
                           (dir.path() / "log").string() +
                           R"("}, "package": {"size": 100, "frequency": 5, "queuelen": 1000}})";
  // The fixed seed gives the same 4096 bytes on every run, so a failure can be repeated.
  std::string junk(4096, '\0');
  std::mt19937 gen(17);
  for (char& c : junk) c = static_cast<char>(gen());

  // An empty text still writes an empty file; only nullopt leaves path in charge.
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: the path is given below
    std::string path;                 // used when there is no text
    std::string line;                 // part of the standard-error line after the prefix
  };
  // Cases built on good differ from it only by what is put around it, so the refusal must come
  // from that addition. Two numbers sit just outside a type's range: 9223372036854775808 is 2^63,
  // one above the largest signed 64-bit value, and 4294967296 is 2^32, one above the largest
  // unsigned 32-bit value. The NUL is added as a counted string because a plain literal would end
  // there.
  const std::vector<Case> cases = {
      {"empty file", "", "", "parse config file:"},
      {"white space only", " \n\t\r\n", "", "parse config file:"},
      {"truncated object", R"({"package": {"size": 100,)", "", "parse config file:"},
      {"lone brace", "{", "", "parse config file:"},
      {"unterminated string", R"({"ip": "10.0.)", "", "parse config file:"},
      {"trailing garbage", good + " x", "", "parse config file:"},
      {"comment", "// settings\n" + good, "", "parse config file:"},
      {"NaN literal", R"({"limit": {"cpu": NaN}})", "", "parse config file:"},
      {"1e400", R"({"package": {"size": 1e400}})", "", "parse config file:"},
      {"1e309 in a double field", R"({"limit": {"cpu": 1e309}})", "", "parse config file:"},
      {"-1e400 in an unknown key", R"({"unknown": -1e400})", "", "parse config file:"},
      {"400-digit integer", R"({"package": {"size": 1)" + std::string(399, '0') + "}}", "",
       "parse config file:"},
      {"60,000 nested arrays", Nested(60000, "[", "]"), "", "parse config file:"},
      {"60,000 nested objects", Nested(60000, R"({"a": )", "}"), "", "parse config file:"},
      {"NUL then garbage", good + std::string(1, '\0') + "garbage", "", "parse config file:"},
      {"binary junk", junk, "", "parse config file:"},
      {"byte order mark", "\xEF\xBB\xBF" + good, "", "parse config file:"},
      {"invalid UTF-8 in a text", "{\"ip\": \"\xff\xfe\"}", "", "parse config file:"},
      {"raw line feed in a text", "{\"ip\": \"a\nb\"}", "", "parse config file:"},
      {"array at the top", "[" + good + "]", "", "parse config file:"},
      {"null at the top", "null", "", "parse config file:"},
      {"integer as a string", R"({"package": {"size": "100"}})", "", "package.size"},
      {"switch as an integer", R"({"package": {"size": true}})", "", "package.size"},
      {"text as a number", R"({"ip": 5})", "", "parse config file:"},
      {"list as a text", R"({"collector": {"ifaceprefix": "eth"}})", "", "ifaceprefix"},
      {"integer past 64 bits", R"({"package": {"frequency": 9223372036854775808}})", "",
       "package.frequency"},
      {"memory past 32 bits", R"({"limit": {"memory": 4294967296}})", "", "limit.memory"},
      {"negative flush period", R"({"package": {"size": 100, "frequency": -5, "queuelen": 1}})", "",
       "refused: package.frequency must be greater than 0"},
      {"negative queue length", R"({"package": {"size": 100, "frequency": 1, "queuelen": -1}})", "",
       "refused: package.queuelen must not be negative"},
      {"missing package section", R"({"zk": "127.0.0.1:1"})", "", "refused:"},
      {"missing file", std::nullopt, (dir.path() / "absent.json").string(), "is not existent"},
      {"a directory", std::nullopt, dir.path().string(), "read config file:"},
      {"endless device", std::nullopt, "/dev/zero", "read config file:"},
  };
  ASSERT_GE(cases.size(), 20u);

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (c.text) {
      path = (dir.path() / ("cfg" + std::to_string(n++) + ".json")).string();
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the agent starts. Binary mode and the string's own length keep NULs and line ends as they
      // are.
      std::ofstream(path, std::ios::binary) << *c.text;
    }
    const Outcome r = RunAgent(path, dir.path() / "stderr");
    ASSERT_TRUE(r.ended) << "still running after 10 s: the file was taken\n" << r.err;
    EXPECT_FALSE(WIFSIGNALED(r.raw_status)) << "ended by signal " << WTERMSIG(r.raw_status);
    // WEXITSTATUS has a meaning only when WIFEXITED holds, so this must stop the test before the
    // comparison.
    ASSERT_TRUE(WIFEXITED(r.raw_status));
    EXPECT_EQ(WEXITSTATUS(r.raw_status), 1) << r.err;
    const size_t at = r.err.find("[ERROR][config][LoadConfig] ");
    ASSERT_NE(at, std::string::npos) << r.err.substr(0, 2000);
    // Without a line feed find gives npos, and npos minus at is still more than what remains, so
    // substr takes the rest of the text.
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find(c.line), std::string::npos) << line.substr(0, 2000);
    // One line, not the whole of a hostile file.
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 300);
    // The directory is shared by all cases, so a log left by one case would fail the later ones
    // too.
    EXPECT_FALSE(fs::exists(dir.path() / "log" / "fatal.log")) << "the agent got as far as its log";
  }
}

}  // namespace
}  // namespace drills
