// Runs the real agent binary: command line, configuration failures, the start lines, fatal.log,
// the host address at start, and the orderly stop on each stop signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/http_server.h"
#include "core/http_client.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/zk_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// The agent as a child process with its standard output and error captured.
class Agent {
 public:
  struct Options {
    std::vector<std::string> args;
    std::string exe = TELVAR3_AGENT_BIN;
    std::string argv0 = TELVAR3_AGENT_BIN;
    std::string cwd;
    std::map<std::string, std::string> env;  // overrides; an empty value unsets
  };

  explicit Agent(const Options& o) {
    std::vector<std::string> argv{o.argv0};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::map<std::string, std::string> env_map;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env_map[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env_map.erase("TELVAR3_TRANSFER_TOKEN");
    env_map.erase("HOST_ETC");
    for (const auto& [k, v] : o.env) {
      if (v.empty()) {
        env_map.erase(k);
      } else {
        env_map[k] = v;
      }
    }
    std::vector<std::string> env;
    for (const auto& [k, v] : env_map) env.push_back(k + "=" + v);
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);

    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
      ::execve(o.exe.c_str(), argv_c.data(), env_c.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Agent() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads output until stdout holds needle; false at the deadline or at the end of output.
  bool WaitForStdout(std::string_view needle, milliseconds limit = milliseconds(20000)) {
    const auto deadline = steady_clock::now() + limit;
    while (out_.find(needle) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }
  bool WaitForStderr(std::string_view needle, milliseconds limit = milliseconds(20000)) {
    const auto deadline = steady_clock::now() + limit;
    while (err_.find(needle) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Reads everything up to the end of output and reaps the process (killing it, by its pid,
  // at the deadline).
  Outcome Finish(milliseconds limit = milliseconds(20000)) {
    const auto deadline = steady_clock::now() + limit;
    while (ReadSome(deadline)) {
    }
    if (steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    Outcome o;
    if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
    o.out = out_;
    o.err = err_;
    return o;
  }

 private:
  // One round of reading; false when both pipes are at their end or the deadline passed.
  bool ReadSome(steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = (out_fd_ >= 0) + (err_fd_ >= 0);
    if (open == 0) return false;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

Outcome RunAgent(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Agent a({.args = std::move(args), .env = std::move(env)});
  return a.Finish();
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// All agent log files of a directory, concatenated.
std::string AgentLog(const fs::path& dir, const std::string& prefix) {
  std::string all;
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) all += ReadFile(e.path());
  }
  return all;
}

int CountLines(const std::string& text, std::string_view start) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.starts_with(start);
  return n;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("agent_itest_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");  // an empty HOST_ETC: no sshd_config
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A complete configuration with the log under the test directory.
  // The start sequence reads the name service before anything else, so every run gets a real
  // ZooKeeper; an unreachable one would hold the start for the name service's retries.
  static std::string SharedZk() {
    auto addr = support::SharedZkAddress();
    EXPECT_TRUE(addr.has_value()) << addr.error();
    return addr.value_or("127.0.0.1:1");
  }

  // extra: more top-level members, each followed by a comma.
  std::string WriteConfig(const std::string& ip, const std::string& zk = SharedZk(),
                          const std::string& name = "cfg.json", const std::string& extra = "") {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << R"({)" << extra << R"("ip": ")" << ip << R"(", "zk": ")" << zk << R"(",
      "log": {"logdir": ")"
                        << (dir_ / "log").string() << R"(", "logprefix": "agent_",
              "logsuffix": ".log", "logsize": 10, "loglevel": "DEBUG"},
      "limit": {"cpu_disable": true, "memory_disable": true},
      "package": {"size": 100, "frequency": 5, "queuelen": 1000}})";
    return path;
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOST_ETC", (dir_ / "etc").string()}, {"http_proxy", ""}, {"https_proxy", ""}};
  }

  fs::path dir_;
};

TEST(CommandLine, FormsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // exact standard output, or nullptr to skip
    const char* err;  // part of standard error, or nullptr
  };
  const Case cases[] = {
      {{"-v"}, 0, "2.4.8\n", nullptr},
      {{"-v", "-c", "/nonexistent/cfg.json"}, 0, "2.4.8\n", nullptr},  // config never read
      {{"-c=/nonexistent/cfg.json", "-v=true"}, 0, "2.4.8\n", nullptr},
      {{"--v"}, 0, "2.4.8\n", nullptr},
      {{"-h"}, 0, "", "configuration file, json format"},
      {{"-help"}, 0, "", "  -v\tshow version"},
      {{"-x"}, 2, "", "flag provided but not defined: -x"},
      {{"-c"}, 2, "", "flag needs an argument: -c"},
      {{"-v=maybe"}, 2, "", "invalid boolean value \"maybe\" for -v"},
      {{"stray"}, 2, "", "unexpected argument: stray"},
      {{"-v", "stray"}, 2, "", "Usage of "},
      {{"---v"}, 2, "", "bad flag syntax: ---v"},
      {{"-c", "/nonexistent/cfg.json"}, 1, "", "is not existent"},
      {{"-c=/nonexistent/cfg.json"}, 1, "", "config file: /nonexistent/cfg.json is not"},
      {{"-u", "-c", "/nonexistent/cfg.json", "-d", "[]"}, 1, "", "is not existent"},
      {{"-c", ""}, 1, "", "use -c to specify configuration file"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    Outcome o = RunAgent(c.args);
    EXPECT_EQ(o.status, c.status) << joined << "\n" << o.err;
    if (c.out != nullptr) {
      EXPECT_EQ(o.out, c.out) << joined;
    }
    if (c.err != nullptr) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << joined << o.err;
    }
  }
}

TEST_F(AgentTest, DefaultConfigPathIsTheGrandParentEtc) {
  fs::create_directories(dir_ / "opt/agent/bin");
  fs::create_symlink(TELVAR3_AGENT_BIN, dir_ / "opt/agent/bin/agent");
  const std::string want = (dir_ / "opt/agent/etc/cfg.json").string();
  struct Case {
    std::string argv0;
    std::string cwd;
  };
  const Case cases[] = {
      {(dir_ / "opt/agent/bin/agent").string(), ""},
      {"bin/agent", (dir_ / "opt/agent").string()},
      {"./bin//agent", (dir_ / "opt/agent").string()},
      {"../agent/bin/agent", (dir_ / "opt/agent").string()},
  };
  for (const Case& c : cases) {
    Agent a({.exe = (dir_ / "opt/agent/bin/agent").string(), .argv0 = c.argv0, .cwd = c.cwd});
    Outcome o = a.Finish();
    EXPECT_EQ(o.status, 1) << c.argv0;
    EXPECT_NE(o.err.find("config file: " + want + " is not existent"), std::string::npos)
        << c.argv0 << "\n"
        << o.err;
  }
}

TEST_F(AgentTest, ConfigurationFailuresEndWithStatusOne) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {R"({"package": {"size": "100", "frequency": 5}})",
       "[ERROR][config][LoadConfig] parse config file: PATH fail: package.size: expected an "
       "integer, got a string"},
      {R"({"package": {"size": 1.5}})", "fail: package.size: expected an integer"},
      {R"({"limit": {"memory": 4294967296}})", "limit.memory: 4294967296 is out of range"},
      {R"({"package": {"size": 1, "frequency": 0, "queuelen": 1}})",
       "[ERROR][config][LoadConfig] config file: PATH refused: package.frequency must be "
       "greater than 0 (got 0)"},
      {"not json", "[ERROR][config][LoadConfig] parse config file: PATH fail: "},
      // Refused at the load, before any task starts, rather than by the listener at the end.
      {R"({"http": {"enabled": true, "listen_port": 70000}, "package": {"frequency": 5}})",
       "[ERROR][config][LoadConfig] config file: PATH refused: http.listen_port out of range: "
       "70000 (must be 0 to 65535)"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_ / "bad.json").string();
    std::ofstream(path) << c.text;
    Outcome o = RunAgent({"-c", path});
    EXPECT_EQ(o.status, 1) << c.text;
    std::string line = c.line;
    if (size_t at = line.find("PATH"); at != std::string::npos) line.replace(at, 4, path);
    EXPECT_NE(o.err.find(line), std::string::npos) << c.text << "\n" << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "log" / "fatal.log"));
    // -t refuses the same file with the same line.
    Outcome check = RunAgent({"-t", "-c", path});
    EXPECT_EQ(check.status, 1) << c.text;
    EXPECT_NE(check.err.find(line), std::string::npos) << c.text << "\n" << check.err;
  }
}

// The jobs that share threads: signals on the main thread, the log's rotation on its writer,
// the name service's watches, refresh and the pools' sweeps on one task, the log sweep on the
// log's writer, the send queue's consumer and flush timer on the batcher.
TEST_F(AgentTest, MergedThreadsAreGoneOnceStarted) {
  Agent a({.args = {"-c", WriteConfig("10.1.2.3")}, .env = Env()});
  ASSERT_TRUE(a.WaitForStdout("[main] start agent success\n"));
  const std::multiset<std::string> names = support::ThreadNames(a.pid());
  for (const char* gone : {"signals", "log-rotate", "zk-refresh", "zk-watch", "sweep-transfer",
                           "sweep-hbs", "log-sweeper", "housekeeping", "consumer", "flush"}) {
    EXPECT_EQ(names.count(gone), 0u) << gone;
  }
  for (const char* kept : {"log-writer", "zk-names", "batcher"}) {
    EXPECT_EQ(names.count(kept), 1u) << kept;
  }
  a.Signal(SIGTERM);
  Outcome o = a.Finish();
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(AgentTest, StartWritesFatalLogAndEachSignalStopsWithStatusZero) {
  const std::string cfg = WriteConfig("10.1.2.3");
  struct Case {
    int sig;
    const char* desc;
  };
  const Case cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}};
  for (const Case& c : cases) {
    auto env = Env();
    env["http_proxy"] = "http://alice:s3cret@proxy.example:3128";
    env["https_proxy"] = "http://proxy.example:3129";
    Agent a({.args = {"-c", cfg}, .env = env});
    // From this line on a stop signal always gives the orderly stop.
    ASSERT_TRUE(a.WaitForStdout("[main] start agent success\n")) << c.desc;
    a.Signal(c.sig);
    Outcome o = a.Finish();
    EXPECT_EQ(o.status, 0) << c.desc << "\n" << o.err;
    // The send-queue consumer prints its own start line at a random moment of the first seconds.
    EXPECT_NE(o.out.find("http://***:***@proxy.example:3128\nhttp://proxy.example:3129\n"
                         "[main] start agent success\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("s3cret"), std::string::npos);
    EXPECT_NE(o.err.find("[INFO][config][LoadConfig] read config file: " + cfg + " success"),
              std::string::npos);
    EXPECT_EQ(o.err.find("ip is not configured"), std::string::npos);  // 10.1.2.3 is used as is
    const std::string begin = std::string("[main] stop begin.Signal: ") + c.desc + "\n";
    const size_t at = o.err.find(begin);
    ASSERT_NE(at, std::string::npos) << o.err;
    EXPECT_NE(o.err.find("[main] stopping agent ok\n", at), std::string::npos) << o.err;
    const std::string log = AgentLog(dir_ / "log", "agent_");
    EXPECT_NE(log.find("[INFO][main] start agent success\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("[INFO][main] stop agent.Signal: ") + c.desc + "\n"),
              std::string::npos)
        << log;
  }
  // One line per start; earlier lines stay.
  const std::string fatal = ReadFile(dir_ / "log" / "fatal.log");
  EXPECT_EQ(CountLines(fatal, "agent start time: "), 3) << fatal;
  EXPECT_EQ((fs::status(dir_ / "log" / "fatal.log").permissions() & fs::perms::others_all),
            fs::perms::none);
  // "agent start time: 2006-01-02 15:04:05[.fraction] -0700 ZONE m=+0.001234567"
  std::istringstream in(fatal);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.size() > 40 && line.find(" m=+") != std::string::npos && line[22] == '-' &&
              line[25] == '-' && line[28] == ' ' && line[31] == ':')
      << line;
}

// The process's descriptors less the /proc/<pid>/stat files its process walks keep open, whose
// number follows the host's processes.
size_t CountDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    const bool stat_file = target.starts_with("/proc/") && target.ends_with("/stat") &&
                           target.find_first_not_of("0123456789", 6) == target.size() - 5;
    if (!stat_file) ++n;
  }
  return n;
}

// "Max open files            1024                 524288               files"
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Idle connections far past the per-listener bound keep the agent's descriptors bounded and
// its API answering; its soft open-file limit was raised to the hard one at start.
TEST_F(AgentTest, IdleConnectionsPastTheBoundLeaveDescriptorsAndTheApi) {
  const uint16_t port = FreeLoopbackPort();
  const std::string cfg =
      WriteConfig("127.0.0.2", SharedZk(), "cfg.json",
                  R"("http": {"enabled": true, "listen_port": )" + std::to_string(port) + "}, ");
  // The agent inherits a soft limit below the hard one, as under a usual login or unit.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit lowered = own;
  lowered.rlim_cur = std::min<rlim_t>(own.rlim_max / 2, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Agent a({.args = {"-c", cfg}, .env = Env()});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(a.WaitForStdout("[main] start agent success\n"));
  const auto [soft, hard] = OpenFileLimits(a.pid());
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);

  const size_t before = CountDescriptors(a.pid());
  constexpr size_t kIdle = api::kMaxConnections + 200;
  std::vector<int> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  apitest::Client client(port);
  auto version = client.Get("/api/version");
  ASSERT_TRUE(version) << client.error().message();
  EXPECT_EQ(version->status, 200);
  EXPECT_NE(version->body.find(R"("version":"2.4.8")"), std::string::npos);
  // The agent's own descriptors besides the connections move a little as it works.
  EXPECT_LE(CountDescriptors(a.pid()), before + api::kMaxConnections + 24);
  for (int fd : idle) ::close(fd);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Finish().status, 0);
}

// The five control tasks share the "hbs" thread, and their calls the "hbs-calls" thread.
TEST_F(AgentTest, ControlTasksRunOnTwoThreads) {
  Agent a({.args = {"-c", WriteConfig("10.1.2.3")}, .env = Env()});
  ASSERT_TRUE(a.WaitForStdout("[main] start agent success\n"));
  const std::multiset<std::string> names = support::ThreadNames(a.pid());
  std::string shown;
  for (const auto& n : names) shown += n + " ";
  for (const char* gone :
       {"hbs-klog", "hbs-plugins", "hbs-plug-gauge", "hbs-version", "hbs-alive"}) {
    EXPECT_EQ(names.count(gone), 0u) << gone << " in " << shown;
  }
  EXPECT_EQ(names.count("hbs"), 1u) << shown;
  EXPECT_EQ(names.count("hbs-calls"), 1u) << shown;
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Finish().status, 0);
}

// With every collector group running, the process samplers share the samplers task, the process
// groups one task and the df and filled groups another: the threads they had of their own are
// gone.
TEST_F(AgentTest, CollectorsShareTheirThreads) {
  const std::string cfg = WriteConfig("127.0.0.2", SharedZk(), "cfg.json",
                                      R"("transfer": {"enabled": true, "interval": 1},
         "interval": {"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1}, )");
  Agent a({.args = {"-c", cfg}, .env = Env()});
  ASSERT_TRUE(a.WaitForStdout("[main] start agent success\n"));
  // Each task names its thread as it begins.
  const std::vector<std::string> kept = {"samplers", "grp-procs", "grp-quick", "grp-df",
                                         "grp-addr"};
  std::multiset<std::string> names;
  EXPECT_TRUE(support::PollUntil([&] {
    names = support::ThreadNames(a.pid());
    return std::ranges::all_of(kept, [&](const std::string& k) { return names.contains(k); });
  })) << ::testing::PrintToString(names);
  for (const char* gone :
       {"smp-agent", "smp-proc", "grp-proc", "grp-top", "grp-agent", "grp-filled"}) {
    EXPECT_EQ(names.count(gone), 0u) << gone;
  }
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Finish().status, 0);
}

TEST_F(AgentTest, FatalLogThatCannotBeOpenedDoesNotStopTheAgent) {
  const std::string cfg = WriteConfig("10.1.2.3");
  fs::create_directories(dir_ / "log" / "fatal.log");  // a directory in its place
  Agent a({.args = {"-c", cfg}, .env = Env()});
  ASSERT_TRUE(a.WaitForStdout("[main] open fatal path err: "));
  ASSERT_TRUE(a.WaitForStdout("[main] start agent success\n"));
  a.Signal(SIGTERM);
  Outcome o = a.Finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("[main] open fatal path err: open " + (dir_ / "log/fatal.log").string() +
                       ": Is a directory \n"),
            std::string::npos)
      << o.out;
}

TEST_F(AgentTest, AddressWithoutADottedQuadIsResolvedFromSshdConfig) {
  const std::string cfg = WriteConfig("abc");
  auto env = Env();
  env["HOST_ETC"] = std::string(TELVAR3_SOURCE_DIR) + "/tests/fixtures/etc";
  Agent a({.args = {"-c", cfg}, .env = env});
  ASSERT_TRUE(a.WaitForStdout("[main] start agent success\n"));
  a.Signal(SIGTERM);
  Outcome o = a.Finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("[INFO][main][main] ip is not configured,resolve it\n"), std::string::npos);
  EXPECT_NE(AgentLog(dir_ / "log", "agent_")
                .find("[INFO][config][InitLocalIp] Get ssh "
                      "Addr:10.0.0.5\n"),
            std::string::npos);
}

TEST_F(AgentTest, EmptyAddressIsResolvedThroughZooKeeperDial) {
  // The local address of a connection to the ZooKeeper server becomes the host address.
  const std::string cfg = WriteConfig("");
  Agent a({.args = {"-c", cfg}, .env = Env()});
  ASSERT_TRUE(a.WaitForStdout("[main] start agent success\n"));
  a.Signal(SIGTERM);
  Outcome o = a.Finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("ip is not configured,resolve it\n"), std::string::npos);
  EXPECT_NE(o.err.find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"),
            std::string::npos)
      << o.err;
}

TEST_F(AgentTest, StopSignalDuringStartEndsTheProcessAtOnce) {
  // Port 1 on loopback refuses, so the address dial sits in its 6-second pause between tries;
  // the name service reaches the real server behind it.
  const std::string cfg = WriteConfig("", "127.0.0.1:1," + SharedZk());
  Agent a({.args = {"-c", cfg}, .env = Env()});
  ASSERT_TRUE(a.WaitForStderr("dial count: 0"));
  const auto t0 = steady_clock::now();
  a.Signal(SIGTERM);
  Outcome o = a.Finish(milliseconds(5000));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(3000));
  EXPECT_EQ(o.signal, SIGTERM);
  EXPECT_EQ(o.err.find("stop begin"), std::string::npos);
}

// A service manager's notification socket: a datagram socket the agent's messages arrive on.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The next message, or "" when none came in time.
  std::string Next(milliseconds limit = milliseconds(60000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Readiness, a reload on SIGHUP (one during the start waits for its end; a refused file keeps
// the running configuration) and the stop, as a service manager of a Type=notify unit sees them.
TEST_F(AgentTest, NotifiesReadinessReloadsOnHangupAndNotifiesTheStop) {
  // A loopback address of its own: the API listens on it.
  const std::string cfg = WriteConfig("127.0.0.2");
  const int port = support::FreeLoopbackPort();
  {
    std::string text = ReadFile(cfg);
    text.replace(text.find("\"package\""), 0,
                 "\"http\": {\"enabled\": true, \"listen_port\": " + std::to_string(port) + "}, ");
    std::ofstream(cfg) << text;
  }
  NotifySocket notify(dir_ / "notify.sock");
  auto env = Env();
  env["NOTIFY_SOCKET"] = notify.path();
  Agent a({.args = {"-c", cfg}, .env = env});
  // The signals are the agent's from its first step on; this SIGHUP comes during the start.
  ASSERT_TRUE(a.WaitForStderr("[INFO][config][LoadConfig] read config file: "));
  a.Signal(SIGHUP);
  ASSERT_TRUE(a.WaitForStdout("[main] start agent success\n"));
  EXPECT_EQ(notify.Next(), "READY=1");
  std::string reloading = notify.Next();
  EXPECT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
  EXPECT_EQ(notify.Next(), "READY=1");
  // The reload route announces itself the same way.
  auto routed = core::HttpGet("http://127.0.0.1:" + std::to_string(port) + "/api/reload");
  ASSERT_TRUE(routed) << routed.error();
  EXPECT_EQ(routed->status, 200);
  reloading = notify.Next();
  EXPECT_TRUE(reloading.starts_with("RELOADING=1\n")) << reloading;
  EXPECT_EQ(notify.Next(), "READY=1");

  // A file the start would refuse: the running configuration stays, and so does the agent.
  std::ofstream(cfg) << R"({"zk": "x", "package": {"frequency": 0}})";
  a.Signal(SIGHUP);
  reloading = notify.Next();
  EXPECT_TRUE(reloading.starts_with("RELOADING=1\n")) << reloading;
  EXPECT_EQ(notify.Next(), "READY=1");
  ASSERT_TRUE(a.WaitForStderr("refused: package.frequency"));

  a.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  Outcome o = a.Finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("[main] stopping agent ok\n"), std::string::npos) << o.err;
  const std::string log = AgentLog(dir_ / "log", "agent_");
  EXPECT_EQ(CountLines(log, "[INFO][http][router] reload config,set the loglevel to DEBUG"), 0)
      << "the line carries the level after the date header";
  EXPECT_NE(log.find("[http][router] reload config,set the loglevel to DEBUG\n"), std::string::npos)
      << log;
}

}  // namespace
