#include "core/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"

namespace core {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("filetest_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Put(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_;
};

template <typename Reader, typename Fn>
std::vector<std::string> AllLines(Reader& r, Fn read) {
  std::vector<std::string> out;
  for (;;) {
    auto line = read(r);
    if (!line) {
      EXPECT_EQ(line.error().code, Error::Code::kEnd) << line.error().text;
      return out;
    }
    out.push_back(*line);
  }
}

TEST_F(FileTest, ReadLine) {
  struct Row {
    std::string name, text;
    size_t buffer;
    std::vector<std::string> want;
  };
  const std::string long_line(10000, 'L');
  const std::vector<Row> rows = {
      {"plain", "a\nb\n", 4096, {"a", "b"}},
      {"crlf and last line without newline", "a\r\nb", 4096, {"a", "b"}},
      {"empty input", "", 4096, {}},
      {"empty lines", "\n\n", 4096, {"", ""}},
      {"line longer than the buffer", long_line + "\nend\n", 16, {long_line, "end"}},
      {"long last line without newline", "x\n" + long_line, 7, {"x", long_line}},
      {"crlf split across buffer fills", "abc\r\ndef\r\n", 4, {"abc", "def"}},
      {"lone cr stays", "x\ry\nz\r", 4096, {"x\ry", "z\r"}},
      {"one-byte buffer", "ab\r\nc", 1, {"ab", "c"}},
  };
  for (const Row& r : rows) {
    const std::string path = Put("in.txt", r.text);
    auto reader = BufReader::Open(path, r.buffer);
    ASSERT_TRUE(reader) << reader.error().text;
    EXPECT_EQ(AllLines(*reader, [](BufReader& b) { return ReadLine(b); }), r.want) << r.name;
    std::istringstream in(r.text);
    EXPECT_EQ(AllLines(in, [](std::istream& s) { return ReadLine(s); }), r.want) << r.name;
  }
}

TEST_F(FileTest, ReaderErrors) {
  auto missing = BufReader::Open((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Error::Code::kNotFound);
  EXPECT_EQ(missing.error().text,
            "open " + (dir_ / "missing").string() + ": No such file or directory");

  auto directory = BufReader::Open(dir_.string());  // opens, but read(2) fails
  ASSERT_TRUE(directory);
  auto line = ReadLine(*directory);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().code, Error::Code::kIo);
  EXPECT_NE(line.error().text.find("Is a directory"), std::string::npos) << line.error().text;
}

TEST_F(FileTest, ReaderOverAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "first\r\nsecond";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  {
    BufReader r(fds[0], 3);
    EXPECT_EQ(AllLines(r, [](BufReader& b) { return ReadLine(b); }),
              (std::vector<std::string>{"first", "second"}));
  }
  EXPECT_EQ(::close(fds[0]), 0);  // not owned: still open
}

TEST_F(FileTest, WholeFileHelpers) {
  const std::string spaced = Put("spaced", " \t 42 kB\n\n");
  const std::string missing = (dir_ / "missing").string();

  EXPECT_EQ(ToString(spaced).value(), " \t 42 kB\n\n");
  auto err = ToString(missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, "open " + missing + ": No such file or directory");
  // Files whose stated size is 0, as in /proc, are read to their end.
  EXPECT_NE(ToString("/proc/self/status").value_or("").find("Pid:"), std::string::npos);
}

TEST_F(FileTest, WholeFileStopsAtItsLimit) {
  const std::string ten = Put("ten", "0123456789");
  EXPECT_EQ(ToString(ten, 10).value(), "0123456789");
  auto over = ToString(ten, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "read " + ten + ": longer than 9 bytes");
  // A device that never ends is refused after the limit instead of filling memory.
  auto endless = ToString("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text, "read /dev/zero: longer than 1048576 bytes");
}

// The one whole-file reader: any chunk size reads the whole file into the caller's string, and
// each failure has the code callers branch on beside the logged text.
TEST_F(FileTest, WholeFileIntoAStringWithCodes) {
  const std::string text(10000, 'x');
  const std::string path = Put("big", text);
  std::string out = "left over";
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{8192}, size_t{20000}}) {
    ASSERT_TRUE(ReadWholeFile(path, &out, chunk)) << chunk;
    EXPECT_EQ(out, text) << chunk;
  }
  EXPECT_TRUE(ReadWholeFile(path, &out, 4096, 10000));
  struct Row {
    std::string path;
    size_t max_bytes;
    Error::Code code;
    std::string text;
  };
  const std::string missing = (dir_ / "missing").string();
  const Row rows[] = {
      {missing, 100, Error::Code::kNotFound, "open " + missing + ": No such file or directory"},
      {dir_.string(), 100, Error::Code::kIo, "read " + dir_.string() + ": Is a directory"},
      {path, 9999, Error::Code::kInvalid, "read " + path + ": longer than 9999 bytes"},
  };
  for (const Row& r : rows) {
    out = "left over";
    auto read = ReadWholeFile(r.path, &out, 4096, r.max_bytes);
    ASSERT_FALSE(read) << r.path;
    EXPECT_EQ(read.error().code, r.code) << r.path;
    EXPECT_EQ(read.error().text, r.text);
    EXPECT_EQ(out, "") << r.path;
  }
}

TEST(ErrnoTextTest, TextsAndCodes) {
  EXPECT_EQ(ErrnoText("pipe", EMFILE), "pipe: Too many open files");
  EXPECT_EQ(ErrnoText("open", "/x", ENOENT), "open /x: No such file or directory");
  const std::pair<int, Error::Code> codes[] = {
      {ENOENT, Error::Code::kNotFound},
      {ESRCH, Error::Code::kNotFound},
      {EACCES, Error::Code::kPermission},
      {EPERM, Error::Code::kPermission},
      {ETIMEDOUT, Error::Code::kTimeout},
      {EINVAL, Error::Code::kInvalid},
      {EIO, Error::Code::kIo},
      {ENOSPC, Error::Code::kIo},
  };
  for (const auto& [err, code] : codes) EXPECT_EQ(CodeOfErrno(err), code) << err;
  const Error e = ErrnoError("stat", "/y", EACCES);
  EXPECT_EQ(e.code, Error::Code::kPermission);
  EXPECT_EQ(e.text, "stat /y: Permission denied");
  // An error prints as its text wherever a log line or a test message shows it.
  EXPECT_EQ(fmt::format("[{}]", e), "[stat /y: Permission denied]");
  EXPECT_EQ(Sprintf("err:%s.", e), "err:stat /y: Permission denied.");
  std::ostringstream os;
  os << e;
  EXPECT_EQ(os.str(), e.text);
}

}  // namespace
}  // namespace core
