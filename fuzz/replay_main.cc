// Runs a fuzz target without libFuzzer, so that any compiler (and the sanitizer build of the
// unit tests) can exercise it: every given corpus file once, then a fixed number of mutants of
// each, drawn from a seeded generator so that a run is the same every time. A crash is the
// failure; the input that caused it is written to a file first, ready to become a corpus file.
//
//   <target>_replay [--mutants=N] [--seed=S] [--max-len=BYTES] [--timeout=SECONDS]
//                   [--artifact-dir=DIR] PATH...
//
// PATH is a corpus directory or a single input (a reproducer: `--mutants=0 FILE` reruns it).
// One input running past the time-out (10 s, 0 for none) counts as a crash, as a hang would.
// TELVAR3_REPLAY_MUTANTS and TELVAR3_REPLAY_SEED give N and S when the flags do not.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional in a target, as with libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present only in sanitizer builds: called when a sanitizer ends the process after its report.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

// An undefined-behaviour report ends the run like a crash unless UBSAN_OPTIONS says otherwise;
// a report that only prints would pass the test. It ends by abort: g++ links the UBSan runtime
// apart from ASan's, and its plain exit skips the death callback set through ASan.
extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}

namespace {

constexpr uint64_t kDefaultMutants = 300;
constexpr uint64_t kDefaultSeed = 1;
// As scripts/fuzz.sh: room to grow past the parsers' nesting and length bounds.
constexpr uint64_t kDefaultMaxLen = 65536;
constexpr uint64_t kDefaultTimeoutSeconds = 10;

struct Options {
  uint64_t mutants = kDefaultMutants;
  uint64_t seed = kDefaultSeed;
  uint64_t max_len = kDefaultMaxLen;
  uint64_t timeout_s = kDefaultTimeoutSeconds;
  std::string artifact_dir = ".";
  std::vector<std::string> paths;
};

struct Input {
  std::string name;
  std::string bytes;
};

// The input under test, for the crash handlers: they may only read plain memory, so the path of
// the reproducer is also prepared before each run. Process-wide because signal handlers and the
// sanitizers' death callback take no argument.
struct Current {
  const char* data = nullptr;
  size_t size = 0;
  char artifact[4096] = {};
  char origin[512] = {};
};
Current g_current;

// splitmix64: small, fast and the same on every platform and standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); n > 0.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }

 private:
  uint64_t state_;
};

uint64_t Fnv1a(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteText(int fd, const char* text) { WriteAll(fd, text, std::strlen(text)); }

// Async-signal-safe: open, write and close only.
void SaveCurrentInput() {
  static volatile sig_atomic_t saved = 0;
  if (saved || g_current.data == nullptr) return;
  saved = 1;
  const int fd = ::open(g_current.artifact, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    WriteText(2, "replay: could not write the failing input to ");
  } else {
    WriteAll(fd, g_current.data, g_current.size);
    ::close(fd);
    WriteText(2, "replay: failing input written to ");
  }
  WriteText(2, g_current.artifact);
  WriteText(2, " (");
  WriteText(2, g_current.origin);
  WriteText(2, ")\n");
}

void OnFatalSignal(int sig) {
  SaveCurrentInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void OnTimeout(int) {
  WriteText(2, "replay: one input ran past the time-out\n");
  SaveCurrentInput();
  ::_exit(1);
}

void InstallCrashHandlers() {
  ::signal(SIGALRM, OnTimeout);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(SaveCurrentInput);
  // Under the address sanitizer SIGSEGV and SIGBUS stay with it (its report, then the death
  // callback); a failed property check aborts, which it leaves to us.
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
        current.sa_handler != SIG_IGN) {
      continue;
    }
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, nullptr);
  }
}

void CopyTruncated(char* dst, size_t cap, std::string_view src) {
  const size_t n = std::min(cap - 1, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Runs one input from an allocation of exactly its size, so that the address sanitizer sees a
// read one byte past the end.
void RunOne(const Options& opt, std::string_view bytes, std::string_view origin) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(bytes)));
  const std::string artifact = opt.artifact_dir + "/crash-" + hex;
  CopyTruncated(g_current.artifact, sizeof g_current.artifact, artifact);
  CopyTruncated(g_current.origin, sizeof g_current.origin, origin);

  auto copy = std::make_unique_for_overwrite<uint8_t[]>(bytes.size());
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  g_current.data = reinterpret_cast<const char*>(copy.get());
  g_current.size = bytes.size();
  ::alarm(static_cast<unsigned>(opt.timeout_s));
  (void)LLVMFuzzerTestOneInput(copy.get(), bytes.size());
  ::alarm(0);
  g_current.data = nullptr;
}

// Bytes that parsers treat specially, and tokens of the texts they read.
constexpr unsigned char kInterestingBytes[] = {0x00, 0xff, 0x7f, 0x80, '{',  '}', '[',  ']', '"',
                                               '\\', ',',  ':',  '\n', '\r', ' ', '\t', '0', '1',
                                               '9',  '-',  '+',  '.',  'e',  '/', '(',  ')', '%'};
constexpr std::string_view kInterestingTokens[] = {"1e400",
                                                   "-1e309",
                                                   "18446744073709551616",
                                                   "-9223372036854775809",
                                                   "NaN",
                                                   "-0",
                                                   "0x",
                                                   "true",
                                                   "null",
                                                   "\\u0000",
                                                   "\\ud800",
                                                   "\"\":",
                                                   "{}",
                                                   "[]",
                                                   "..",
                                                   "/../",
                                                   "%s%n"};

unsigned char InterestingByte(Rng& rng) {
  return kInterestingBytes[rng.Below(std::size(kInterestingBytes))];
}

// One change to `s`; the result never exceeds max_len.
void MutateOnce(std::string& s, const std::vector<Input>& corpus, size_t max_len, Rng& rng) {
  const size_t pos = s.empty() ? 0 : rng.Below(s.size() + 1);
  switch (rng.Below(10)) {
    case 0:  // flip one bit
      if (!s.empty()) s[rng.Below(s.size())] ^= static_cast<char>(1u << rng.Below(8));
      break;
    case 1:  // overwrite with a random byte
      if (!s.empty()) s[rng.Below(s.size())] = static_cast<char>(rng.Below(256));
      break;
    case 2: {  // insert random bytes
      const size_t n = 1 + rng.Below(8);
      std::string bytes(n, '\0');
      for (char& c : bytes) c = static_cast<char>(rng.Below(256));
      s.insert(pos, bytes);
      break;
    }
    case 3:  // erase a range
      if (!s.empty()) {
        const size_t at = rng.Below(s.size());
        s.erase(at, 1 + rng.Below(std::min<size_t>(s.size() - at, 64)));
      }
      break;
    case 4:  // truncate
      s.resize(s.empty() ? 0 : rng.Below(s.size()));
      break;
    case 5:  // duplicate a slice, possibly many times
      if (!s.empty()) {
        const size_t from = rng.Below(s.size());
        const std::string slice = s.substr(from, 1 + rng.Below(s.size() - from));
        const size_t times = rng.OneIn(4) ? 1 + rng.Below(64) : 1;
        std::string copies;
        for (size_t i = 0; i < times; ++i) copies += slice;
        s.insert(pos, copies);
      }
      break;
    case 6: {  // splice: a prefix of this input, a suffix of another
      const std::string& other = corpus[rng.Below(corpus.size())].bytes;
      const size_t from = other.empty() ? 0 : rng.Below(other.size());
      s = s.substr(0, pos) + other.substr(from);
      break;
    }
    case 7:  // an interesting byte, inserted or overwriting
      if (!s.empty() && rng.OneIn(2)) {
        s[rng.Below(s.size())] = static_cast<char>(InterestingByte(rng));
      } else {
        s.insert(pos, 1, static_cast<char>(InterestingByte(rng)));
      }
      break;
    case 8:  // an interesting token
      s.insert(pos, kInterestingTokens[rng.Below(std::size(kInterestingTokens))]);
      break;
    case 9: {  // a very long run of one interesting byte (deep nesting, long lines and numbers)
      const size_t room = max_len > s.size() ? max_len - s.size() : 0;
      if (room == 0) break;
      const size_t n = 1 + rng.Below(std::min<size_t>(room, rng.OneIn(2) ? 256 : max_len));
      s.insert(pos, n, static_cast<char>(InterestingByte(rng)));
      break;
    }
  }
  if (s.size() > max_len) s.resize(max_len);
}

[[nodiscard]] std::expected<uint64_t, std::string> ParseCount(std::string_view what,
                                                              std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(std::string(what) +
                           ": not a non-negative integer: " + std::string(text));
  }
  return v;
}

[[nodiscard]] std::expected<Options, std::string> ParseOptions(int argc, char** argv) {
  Options opt;
  for (const char* env : {"TELVAR3_REPLAY_MUTANTS", "TELVAR3_REPLAY_SEED"}) {
    const char* value = std::getenv(env);
    if (value == nullptr || *value == '\0') continue;
    auto v = ParseCount(env, value);
    if (!v) return std::unexpected(v.error());
    (std::strcmp(env, "TELVAR3_REPLAY_SEED") == 0 ? opt.seed : opt.mutants) = *v;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value_of = [&](std::string_view flag) -> std::string_view {
      return arg.starts_with(flag) ? arg.substr(flag.size()) : std::string_view();
    };
    if (arg.starts_with("--mutants=")) {
      auto v = ParseCount("--mutants", value_of("--mutants="));
      if (!v) return std::unexpected(v.error());
      opt.mutants = *v;
    } else if (arg.starts_with("--seed=")) {
      auto v = ParseCount("--seed", value_of("--seed="));
      if (!v) return std::unexpected(v.error());
      opt.seed = *v;
    } else if (arg.starts_with("--max-len=")) {
      auto v = ParseCount("--max-len", value_of("--max-len="));
      if (!v) return std::unexpected(v.error());
      if (*v == 0) return std::unexpected(std::string("--max-len: must be positive"));
      opt.max_len = *v;
    } else if (arg.starts_with("--timeout=")) {
      auto v = ParseCount("--timeout", value_of("--timeout="));
      if (!v) return std::unexpected(v.error());
      if (*v > 86400) return std::unexpected(std::string("--timeout: at most a day"));
      opt.timeout_s = *v;
    } else if (arg.starts_with("--artifact-dir=")) {
      opt.artifact_dir = std::string(value_of("--artifact-dir="));
    } else if (arg.starts_with("-")) {
      return std::unexpected("unknown flag " + std::string(arg));
    } else {
      opt.paths.emplace_back(arg);
    }
  }
  if (opt.paths.empty()) return std::unexpected(std::string("no corpus directory or input given"));
  if (opt.artifact_dir.empty()) opt.artifact_dir = ".";
  return opt;
}

[[nodiscard]] std::expected<std::string, std::string> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + p.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + p.string());
  return bytes;
}

// Every regular file under the given paths, in name order so that runs are repeatable.
[[nodiscard]] std::expected<std::vector<Input>, std::string> LoadCorpus(const Options& opt) {
  std::vector<std::filesystem::path> files;
  for (const std::string& path : opt.paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
      }
      if (ec) return std::unexpected("cannot list " + path + ": " + ec.message());
    } else if (std::filesystem::is_regular_file(path, ec)) {
      files.emplace_back(path);
    } else {
      return std::unexpected("no such file or directory: " + path);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Input> corpus;
  for (const auto& f : files) {
    auto bytes = ReadFile(f);
    if (!bytes) return std::unexpected(bytes.error());
    corpus.push_back({f.string(), std::move(*bytes)});
  }
  if (corpus.empty()) return std::unexpected(std::string("the corpus holds no file"));
  return corpus;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = ParseOptions(argc, argv);
  if (!opt) {
    std::fprintf(stderr,
                 "replay: %s\nusage: %s [--mutants=N] [--seed=S] [--max-len=BYTES] "
                 "[--timeout=SECONDS] [--artifact-dir=DIR] PATH...\n",
                 opt.error().c_str(), argv[0]);
    return 2;
  }
  auto corpus = LoadCorpus(*opt);
  if (!corpus) {
    std::fprintf(stderr, "replay: %s\n", corpus.error().c_str());
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(opt->artifact_dir, ec);
  if (ec) {
    std::fprintf(stderr, "replay: cannot create %s: %s\n", opt->artifact_dir.c_str(),
                 ec.message().c_str());
    return 2;
  }
  InstallCrashHandlers();
  if (LLVMFuzzerInitialize != nullptr) (void)LLVMFuzzerInitialize(&argc, &argv);

  uint64_t runs = 0;
  for (const Input& in : *corpus) {
    RunOne(*opt, in.bytes, in.name);
    ++runs;
  }
  for (size_t i = 0; i < corpus->size(); ++i) {
    const Input& in = (*corpus)[i];
    // Seeded by the input's name, not its place, so that a new corpus file leaves the mutants
    // of the others as they were.
    Rng rng(opt->seed ^ Fnv1a(std::filesystem::path(in.name).filename().string()));
    for (uint64_t m = 0; m < opt->mutants; ++m) {
      std::string s = in.bytes;
      const size_t steps = 1 + rng.Below(4);
      for (size_t k = 0; k < steps; ++k) MutateOnce(s, *corpus, opt->max_len, rng);
      char origin[64];
      std::snprintf(origin, sizeof origin, " mutant %llu, seed %llu",
                    static_cast<unsigned long long>(m), static_cast<unsigned long long>(opt->seed));
      RunOne(*opt, s, in.name + origin);
      ++runs;
    }
  }
  std::printf("replay: %llu inputs run (%zu files, %llu mutants each, seed %llu), no crash\n",
              static_cast<unsigned long long>(runs), corpus->size(),
              static_cast<unsigned long long>(opt->mutants),
              static_cast<unsigned long long>(opt->seed));
  return 0;
}
