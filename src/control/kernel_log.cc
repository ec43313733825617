#include "control/kernel_log.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <errno.h>
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "core/error.h"
#include "core/file.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/unique_fd.h"
#include "host/kmsg.h"

namespace control {

namespace {

constexpr std::string_view kMetric = "sys.host.kernel.log";

// RE2 has no \C, and its $ matches only at the very end unless (?m) is given. UTF mode with
// invalid input allowed: kernel messages may carry any bytes.
constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
// Far above what a sane rule needs on a kernel message, far below what takes a visible pause.
constexpr uint32_t kMatchLimit = 200'000;
constexpr uint32_t kDepthLimit = 10'000;
// Counted in KiB, so a match may take at most 4 MiB of heap.
constexpr uint32_t kHeapLimitKib = 4096;

std::string PcreError(int code) {
  std::array<PCRE2_UCHAR, 256> buf{};
  // Negative for a code the library does not know; the bare number is reported then.
  if (pcre2_get_error_message(code, buf.data(), buf.size()) < 0)
    return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf.data()));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or two digits; -1 otherwise.
int SmallNumber(std::string_view s) {
  if (s.empty() || s.size() > 2) return -1;
  int n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Month 1-12 from an abbreviated English name in any letter case; 0 otherwise.
int MonthNumber(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // Checked on the view, so a long field is turned away before it is copied.
  if (s.size() != 3) return 0;
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (lower == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// The year is unknown, so 29 February is allowed.
bool ValidDate(std::string_view month, std::string_view day) {
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int m = MonthNumber(month);
  const int d = SmallNumber(day);
  // m > 0 has to come first, since month 0 would index before the table. "Feb" with "29" passes,
  // "Feb" with "30" does not.
  return m > 0 && d >= 1 && d <= kDays[m - 1];
}

bool TwoDigits(std::string_view s, int max) {
  // max itself is excluded: with 24, "23" passes and "24" fails.
  return s.size() == 2 && IsDigit(s[0]) && IsDigit(s[1]) && (s[0] - '0') * 10 + (s[1] - '0') < max;
}

// hh:mm:ss on a 24-hour clock.
bool ValidTime(std::string_view t) {
  // The length test comes first and keeps the fixed positions in range. A leap second such as
  // "23:59:60" is refused.
  return t.size() == 8 && t[2] == ':' && t[5] == ':' && TwoDigits(t.substr(0, 2), 24) &&
         TwoDigits(t.substr(3, 2), 60) && TwoDigits(t.substr(6, 2), 60);
}

// Holds "[digits.digits]" somewhere.
bool HasUptimeStamp(std::string_view field) {
  // A bracket that fails does not end the search; it resumes at the next one. "[12.345]" counts,
  // while "[12]" and "[.5]" do not, as digits are needed on both sides of the dot.
  for (size_t i = field.find('['); i != std::string_view::npos; i = field.find('[', i + 1)) {
    size_t j = i + 1;
    const size_t int_start = j;
    while (j < field.size() && IsDigit(field[j])) ++j;
    if (j == int_start || j >= field.size() || field[j] != '.') continue;
    const size_t frac_start = ++j;
    while (j < field.size() && IsDigit(field[j])) ++j;
    if (j > frac_start && j < field.size() && field[j] == ']') return true;
  }
  return false;
}

// Cuts only line feeds, not spaces or carriage returns. The result points into the caller's text
// and must not outlive it.
std::string_view TrimLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- parsing ----

std::optional<KernelRecord> ParseKernelLine(std::string_view line) {
  // Each single space ends a field, so two spaces in a row leave an empty field between them.
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      fields.push_back(line.substr(start));
      break;
    }
    fields.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
  // Six fields are enough for all reads up to the facility, even when k is 7, since k - 2 is then
  // 5.
  if (fields.size() < 6) return std::nullopt;
  // A one-digit day is padded with a second space, which shifts the rest by one. "Jan 15 10:00:00
  // host kernel: msg" has its message at index 5, "Jan  5 10:00:00 host kernel: msg" at index 6;
  // the offsets from k fit both.
  const size_t k = fields[1].empty() ? 7 : 6;
  // Without a colon, find gives npos and the whole field is compared, so "kernel" and "kernel:"
  // both pass.
  const std::string_view facility = fields[k - 2].substr(0, fields[k - 2].find(':'));
  if (facility != "kernel") return std::nullopt;
  if (!ValidDate(fields[0], fields[k - 5]) || !ValidTime(fields[k - 4])) return std::nullopt;
  // The padded form needs a seventh field, which must be known to exist before fields[k - 1] is
  // read.
  if (fields.size() < k) return std::nullopt;
  // Fields were cut at single spaces, so the message is the rest of the line from its first field.
  const size_t first = HasUptimeStamp(fields[k - 1]) ? k : k - 1;
  // Stays empty when the uptime stamp is the last field. Otherwise "kernel: [12.345] out  of
  // memory" gives "out  of memory", with its inner spaces kept.
  std::string message;
  if (first < fields.size()) message = line.substr(fields[first].data() - line.data());
  return KernelRecord{"kernel", std::move(message)};
}

// ---- position ----

LogScan ScanLog(const std::string& path, std::optional<std::string_view> recorded) {
  LogScan scan;
  // Only a regular file is scanned: a pipe or device at the path may block or never end.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return scan;
  core::BufReader reader(fd.get(), kMaxScanLine + 1);
  const bool seek = recorded.has_value();
  const std::string_view want = seek ? TrimLineFeeds(*recorded) : std::string_view();
  for (;;) {
    auto piece = reader.ReadSlice();
    if (!piece) {
      if (piece.error().code != core::Error::Code::kEnd) scan.error = piece.error().text;
      return scan;
    }
    if (piece->back() != '\n' && piece->size() > kMaxScanLine) {
      scan.error = "line " + std::to_string(scan.lines + 1) + " of " + path + " is longer than " +
                   std::to_string(kMaxScanLine) + " bytes";
      return scan;
    }
    ++scan.lines;
    if (seek && TrimLineFeeds(*piece) == want) {
      scan.found = scan.lines;
      return scan;
    }
  }
}

int64_t KernelLogPosition(const std::string& messages_path, const std::string& record_path) {
  auto record = core::ToString(record_path);
  if (!record) {
    core::ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: %v\n",
                 record.error().text);
    const LogScan scan = ScanLog(messages_path, std::nullopt);
    if (!scan.error.empty()) {
      core::ERRORF("[sys][CollectKernelLog] Count lines of messages, error: %v\n", scan.error);
    }
    core::INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
        "offset: %d\n",
        scan.lines);
    // Without a record the whole existing log is passed over, even if it holds a single line.
    return scan.lines;
  }
  const std::string_view text = TrimLineFeeds(*record);
  const LogScan scan = ScanLog(messages_path, text);
  // Only logged: the lines counted before the failure still decide the position, as if the log
  // ended there.
  if (!scan.error.empty()) {
    core::ERRORF("[sys][CollectKernelLog] Scan messages, error: %v\n", scan.error);
  }
  if (scan.found > 0) {
    core::INFOF(
        "[sys][CollectKernelLog] Tail file, firstopen or reopen, found [%s] in messages "
        "offset: %d\n",
        text, scan.found);
    return scan.found;
  }
  // A log of a single line was most likely just rotated in: its line is new, so handle it.
  const int64_t position = scan.lines == 1 ? 0 : scan.lines;
  core::INFOF(
      "[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [%s] in messages "
      "offset: %d\n",
      text, position);
  return position;
}

std::expected<void, std::string> WriteKernelRecord(const std::string& record_path,
                                                   std::string_view line) {
  // Not writable by others: whoever can write the record steers which lines are counted.
  core::UniqueFd fd(::open(record_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return std::unexpected(core::ErrnoText("open", record_path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 022) != 0) {
    (void)::fchmod(fd.get(), st.st_mode & 07755);  // a record left world-writable by an older agent
  }
  // Overwritten in place and cut to length rather than opened with O_TRUNC: on ext4 a truncation
  // to zero forces the file's data out at close, a few milliseconds per kernel line.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n =
        ::pwrite(fd.get(), line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return std::unexpected(core::ErrnoText("write", record_path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(line.size())) != 0) {
    const int err = errno;
    return std::unexpected(core::ErrnoText("truncate", record_path, err));
  }
  if (fd.Close() != 0) return std::unexpected(core::ErrnoText("close", record_path, errno));
  return {};
}

// ---- matching ----

struct KlogMatcher::Compiled {
  std::string name;
  pcre2_code* code = nullptr;  // owned; null when the pattern does not compile

  explicit Compiled(std::string n) : name(std::move(n)) {}
  // The vector needs a move to hold this type. The source is left with null, so the pattern is
  // freed once.
  Compiled(Compiled&& other) noexcept
      : name(std::move(other.name)), code(std::exchange(other.code, nullptr)) {}
  Compiled& operator=(Compiled&&) = delete;
  // Does nothing for a null code.
  ~Compiled() { pcre2_code_free(code); }
};

// Reused for each rule and message. A match writes into data, so one matcher must not run two
// matches at the same time.
struct KlogMatcher::MatchState {
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;  // one pair of offsets: only whether a rule matches counts

  MatchState()
      : context(pcre2_match_context_create(nullptr)), data(pcre2_match_data_create(1, nullptr)) {
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKib);
  }
  ~MatchState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
  }
};

KlogMatcher::KlogMatcher() : state_(std::make_unique<MatchState>()) {}
// Defined here, where the nested types are complete, as destroying them requires.
KlogMatcher::~KlogMatcher() = default;

// Replaces the compiled patterns with one entry per rule, in list order. A rule that does not
// compile keeps a null entry, which Match passes over.
void KlogMatcher::Compile(const std::shared_ptr<const KlogRuleList>& rules) {
  compiled_.clear();
  compiled_.reserve(rules->size());
  for (const KlogRule& rule : *rules) {
    Compiled& c = compiled_.emplace_back(rule.name);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The rule's name is itself the pattern.
    c.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.name.data()), rule.name.size(),
                           kCompileOptions, &error, &offset, nullptr);
    // The set outlives recompilation and is shared with Match, so a given rule name is logged at
    // most once, whichever way it fails.
    if (c.code == nullptr && reported_.insert(rule.name).second) {
      core::ERRORF("[sys][errorKeywordMatch] compile rule [%s] failed at offset %d, error: %s\n",
                   rule.name, static_cast<int64_t>(offset), PcreError(error));
    }
  }
  // Held, not just compared, so that a freed list's address cannot come back as a "new" one.
  compiled_for_ = rules;
  ++compilations_;
}

// Returns the name of the first rule in list order that matches, so one message yields at most one
// hit.
std::optional<std::string> KlogMatcher::Match(const std::shared_ptr<const KlogRuleList>& rules,
                                              std::string_view message) {
  if (rules == nullptr || rules->empty()) {
    core::ERRORF("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return std::nullopt;
  }
  // Lists are compared by pointer, not content: a changed set of rules is noticed only if it comes
  // as a new list object.
  if (rules != compiled_for_) Compile(rules);
  for (const Compiled& c : compiled_) {
    if (c.code == nullptr) continue;
    const int rc = pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(),
                               0, 0, state_->data, state_->context);
    // Zero is a match too: it means the pattern has more groups than the single offset pair can
    // hold.
    if (rc >= 0) return c.name;
    // A rule that runs into a limit counts as not matching this message; the remaining rules are
    // still tried.
    if (rc != PCRE2_ERROR_NOMATCH && reported_.insert(c.name).second) {
      core::ERRORF("[sys][errorKeywordMatch] rule [%s] gave up on a message, error: %s\n", c.name,
                   PcreError(rc));
    }
  }
  return std::nullopt;
}

// ---- watcher and collector ----

CollectKernelLog::CollectKernelLog(const host::HostFs& host, std::string log_dir,
                                   core::Clock& clock, KlogRuleSource rules,
                                   std::function<bool()> inited, Options options,
                                   std::function<bool(std::stop_token)> wait_inited)
    : messages_path_(host.Var("log/messages")),
      record_path_(log_dir + "/kernel.record"),
      kmsg_record_path_(log_dir + "/kernel.kmsg.record"),
      host_(host),
      clock_(clock),
      rules_(std::move(rules)),
      inited_(std::move(inited)),
      options_(options),
      wait_inited_(std::move(wait_inited)) {}

// The task uses this object's members, so it is stopped before they are destroyed.
CollectKernelLog::~CollectKernelLog() { Stop(); }

void CollectKernelLog::Start() {
  (void)tasks_.Start("klog-watch", [this](std::stop_token stop) { Run(stop); });
}

void CollectKernelLog::Stop() { tasks_.Stop(); }

void CollectKernelLog::Run(std::stop_token stop) {
  const core::SteadyTime began = clock_.SteadyNow();
  while (!(inited_ && inited_())) {
    if (!wait_inited_) {
      if (!clock_.SleepFor(stop, options_.init_poll)) return;
      continue;
    }
    if (!wait_inited_(stop)) return;
    // The look every init_poll that would have found the rules first: the start stays where
    // polling put it, without the wake-ups of the looks before it.
    const std::chrono::nanoseconds poll = options_.init_poll;
    const auto looks = (clock_.SteadyNow() - began + poll - std::chrono::nanoseconds(1)) / poll;
    if (!clock_.SleepUntil(stop, began + looks * poll)) return;
  }
  core::INFOF("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  if (!MessagesFileExists()) {
    core::WARNF(
        "[sys][CollectKernelLog] %s not found, reading kernel messages from %s until it "
        "appears\n",
        messages_path_, options_.kmsg_path);
    if (!FollowKmsg(stop)) return;
  }
  auto follower = host::FileFollower::Create(messages_path_, clock_, options_.follow);
  if (!follower) {
    core::ERRORF("[sys][CollectKernelLog] Tail file, error: %v\n", follower.error());
    return;
  }
  while (auto line = follower->Next(stop)) HandleLine(*line);
}

void CollectKernelLog::HandleLine(const host::FollowedLine& line) {
  if (line.number == 1) {
    core::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen\n");
    position_ = KernelLogPosition(messages_path_, record_path_);
  }
  if (line.number <= position_) return;
  const std::optional<KernelRecord> record = ParseKernelLine(line.text);
  if (!record) return;
  MatchMessage(record->message, line.text);
  if (auto saved = WriteKernelRecord(record_path_, line.text); !saved) {
    core::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", saved.error());
  }
}

void CollectKernelLog::MatchMessage(std::string_view message, std::string_view line) {
  if (auto hit = matcher_.Match(rules_ ? rules_() : nullptr, message)) {
    core::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", line);
    core::MutexLock lock(hits_mu_);
    hits_.push_back(std::move(*hit));
  }
}

bool CollectKernelLog::MessagesFileExists() const {
  struct stat st {};
  return ::stat(messages_path_.c_str(), &st) == 0 || errno != ENOENT;
}

bool CollectKernelLog::FollowKmsg(std::stop_token stop) {
  // Without a record (a first start) the messages already in the buffer are not counted, as
  // with the file; a record of another boot counts everything this boot's buffer holds.
  const auto boot = host::BootId(host_);
  host::KmsgStart start = host::KmsgStart::AtEnd();
  if (auto kept = core::ToString(kmsg_record_path_); kept) {
    const size_t blank = kept->find(' ');
    uint64_t seq = 0;
    const std::string_view number =
        blank == std::string::npos ? std::string_view() : std::string_view(*kept).substr(blank + 1);
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seq);
    const bool valid = ec == std::errc() && end == number.data() + number.size();
    if (valid && boot && kept->substr(0, blank) == *boot) {
      start = host::KmsgStart::After(seq);
    } else if (valid) {
      start = host::KmsgStart::After(std::nullopt);
    }
  }
  auto reader = host::KmsgReader::Open(options_.kmsg_path, start);
  if (!reader) {
    core::ERRORF("[sys][CollectKernelLog] read kernel messages failed, error: %v\n",
                 reader.error());
  }
  for (;;) {
    std::vector<host::KmsgRecord> records;
    if (reader) records = reader->Read(options_.kmsg_max_reads);
    for (const host::KmsgRecord& r : records) {
      if (r.facility != 0) continue;  // written by a program, not the kernel
      MatchMessage(r.message, r.message);
      if (!boot) continue;
      const std::string kept = *boot + " " + std::to_string(r.seq);
      if (auto saved = WriteKernelRecord(kmsg_record_path_, kept); !saved) {
        core::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", saved.error());
      }
    }
    if (stop.stop_requested()) return false;
    if (!records.empty()) continue;
    if (!clock_.SleepFor(stop, options_.follow.poll)) return false;
    if (MessagesFileExists()) return true;
  }
}

std::vector<sample::MetricValue> CollectKernelLog::KernelLog() {
  const std::shared_ptr<const KlogRuleList> rules = rules_ ? rules_() : nullptr;
  std::vector<sample::MetricValue> out;
  core::MutexLock lock(hits_mu_);
  if (rules != nullptr) {
    std::unordered_map<std::string_view, int64_t> counts;
    for (const std::string& hit : hits_) ++counts[hit];
    for (const KlogRule& rule : *rules) {
      const std::string tag = "type=" + rule.short_name;
      const auto it = counts.find(rule.name);
      const int64_t n = it == counts.end() ? 0 : it->second;
      if (n == 0) out.push_back(sample::NewMetricValue(kMetric, "gauge", {tag}, 0));
      for (int64_t i = 0; i < n; ++i) {
        out.push_back(sample::NewMetricValue(kMetric, "gauge", {tag}, 1));
      }
    }
  }
  hits_.clear();
  return out;
}

}  // namespace control
