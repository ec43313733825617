/*
 * Runs a real agent against controlled surroundings and reads back what it did. A drill enters
 * endpoints in ZooKeeper through Registry, renders an AgentConfig and hands it to AgentProcess,
 * which writes the file and starts the agent. What the agent sends reaches SupportServer, which
 * keeps the samples behind a mutex. The readers then recover the other side from disk and /proc:
 * ticks from the agent's stderr, samples still in the spool, and processes it started. Comparing
 * ticks with received stamps shows what was lost. The ZooKeeper server should outlive the
 * Registry, whose destructor deletes its nodes there.
 */
#include "drills/harness.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "discovery/name_container.h"
#include "support/zk_server.h"

namespace drills {
namespace {

// A file that can't be opened gives an empty string, and callers rely on that: a process that has
// just exited simply reads as empty. Reading to the end of the stream also suits /proc, whose
// files report a size of zero.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Tail(const std::string& s, size_t n) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// "[2024-01-05 12:34:56.42] [INFO]..." -> Unix seconds; the digits after the dot are
// microseconds without leading zeros. Local time, as the agent writes it.
std::optional<double> LineTime(std::string_view line) {
  std::tm tm{};
  int usec = 0;
  // Seven conversions are required, so a line without this prefix is turned down. The copy gives
  // sscanf the terminating zero a string_view lacks, and the cut at 40 characters keeps long lines
  // cheap.
  if (std::sscanf(std::string(line.substr(0, 40)).c_str(), "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year,
                  &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &usec) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving applies; the zero from the initializer would
  // claim that it does not and shift summer times by an hour.
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  // In the example above, .42 means 42 microseconds, so 0.000042 s is added and not 0.42 s.
  return static_cast<double>(t) + usec / 1e6;
}

std::optional<ProcEntry> ReadProc(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  const std::string stat = ReadAll(dir / "stat");
  // "pid (comm) S ppid ...": comm may hold spaces and parentheses, so look from the last ')'.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  // After the last ')' come a space, the state, a space and the parent pid. For "7 (a b) S 1" the
  // state is at close + 2 and the parent starts at close + 4, so a text that ends sooner is
  // refused.
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
    return std::nullopt;
  }
  ProcEntry e;
  e.pid = pid;
  e.comm = stat.substr(open + 1, close - open - 1);
  e.state = stat[close + 2];
  e.ppid = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
  e.cmdline = ReadAll(dir / "cmdline");
  // The kernel separates arguments with zero bytes. Spaces make the line printable and let a
  // marker that spans several arguments match.
  for (char& c : e.cmdline) {
    if (c == '\0') c = ' ';
  }
  return e;
}

std::vector<ProcEntry> AllProcs() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    // Only names made up entirely of digits are processes; /proc holds other entries too.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit between the listing and this read; it is then left out without an error.
    if (auto e = ReadProc(static_cast<pid_t>(std::stol(name)))) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// ---- SupportServer ----

SupportServer::SupportServer() {
  // The handler keeps a pointer to this object and can run on gRPC's threads, hence the lock.
  // Samples are stored before OK is returned, so whatever the agent sees acknowledged is already
  // in the set. A sample sent twice collapses into one entry, while the call count still grows.
  transfer().update.Handle([this](const telvar3::TransferRequest& req, telvar3::TransferResponse*) {
    std::lock_guard lock(mu_);
    ++answered_calls_;
    for (const auto& mv : req.metricvalues()) {
      delivered_.insert(SampleKey{mv.metric(), mv.tags(), mv.timestamp()});
    }
    return grpc::Status::OK;
  });
}

std::set<SampleKey> SupportServer::Delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

std::set<int64_t> SupportServer::Stamps(const std::string& metric, const std::string& tags) const {
  std::lock_guard lock(mu_);
  std::set<int64_t> out;
  // Starts at the smallest possible stamp for this metric and tags and walks on until either
  // changes. This relies on SampleKey ordering by metric, then tags, then timestamp, which keeps
  // the wanted keys next to each other.
  for (auto it = delivered_.lower_bound(SampleKey{metric, tags, INT64_MIN});
       it != delivered_.end() && it->metric == metric && it->tags == tags; ++it) {
    out.insert(it->timestamp);
  }
  return out;
}

int64_t SupportServer::answered_calls() const {
  std::lock_guard lock(mu_);
  return answered_calls_;
}

// ---- Registry ----

Registry::Registry(std::string zk) : zk_(std::move(zk)) {}

// Cleans up as far as it can: an unreachable server or a failed delete is ignored. The namespace
// nodes above the entries stay.
Registry::~Registry() {
  auto conn = pool_.GetZkInstance(zk_);
  if (!conn) return;
  for (const std::string& node : nodes_) (void)(*conn)->Delete(node);
}

::testing::AssertionResult Registry::Add(const std::string& ns, int port) {
  auto conn = pool_.GetZkInstance(zk_);
  if (!conn) return ::testing::AssertionFailure() << conn.error();
  if (auto made = (*conn)->CreateAll(ns); !made) {
    return ::testing::AssertionFailure() << "create " << ns << ": " << made.error();
  }
  discovery::NameNodeContent rec;
  rec.set_ip("127.0.0.1");
  rec.set_port(static_cast<uint32_t>(port));
  const std::string node = fmt::format("{}/127.0.0.1:{}", ns, port);
  if (auto made = (*conn)->Create(node, rec.SerializeAsString()); !made) {
    return ::testing::AssertionFailure() << "create " << node << ": " << made.error();
  }
  // Recorded only after the create succeeded, so the destructor doesn't delete a node that
  // somebody else had made.
  nodes_.insert(node);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Registry::Remove(const std::string& ns, int port) {
  auto conn = pool_.GetZkInstance(zk_);
  if (!conn) return ::testing::AssertionFailure() << conn.error();
  const std::string node = fmt::format("{}/127.0.0.1:{}", ns, port);
  // On failure the node stays in nodes_, so the destructor tries once more.
  if (auto gone = (*conn)->Delete(node); !gone) {
    return ::testing::AssertionFailure() << "delete " << node << ": " << gone.error();
  }
  nodes_.erase(node);
  return ::testing::AssertionSuccess();
}

// The run counter separates calls made within the same second, as in
// /drills/Name-4242-1700000000-0/transfer. It is a plain int, so call this from one thread.
std::string UniqueNamespace(const std::string& what) {
  static int run = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("/drills/{}-{}-{}-{}/{}", info != nullptr ? info->name() : "x", ::getpid(),
                     UnixNow(), run++, what);
}

// ---- AgentConfig ----

std::string AgentConfig::Json() const {
  // Doubled braces stand for literal ones in fmt. Values are pasted in without JSON escaping, so
  // paths and namespaces must not contain quotes or backslashes. An http_port of 0 turns the
  // listener off, yet listen_port still gets a free port, so the field holds a usable number
  // either way.
  return fmt::format(
      R"({{
  "ip": "127.0.0.2",
  "zk": "{zk}",
  "plugin": {{"dir": "{plugin}", "wget": ""}},
  "heartbeat": {{"addr": "", "ns": "{hb}", "enabled": true, "interval": {hbi}, "timeout": 2,
                "alive_interval": 60}},
  "transfer": {{"addr": "", "ns": "{tr}", "gray": "", "enabled": true, "interval": 1,
               "timeout": {trt}, "token": ""}},
  "interval": {{"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1}},
  "log": {{"logdir": "{log}", "logprefix": "agent_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800}},
  "limit": {{"cpu_disable": true, "memory_disable": true, "cpu": 20, "memory": 200}},
  "collector": {{
    "ifaceprefix": ["drill-no-such-interface"],
    "diskstats": {{"deviceName": {{"whitelist": [], "blacklist": []}}}},
    "filesys": {{"fileSystem": {{"whitelist": [], "blacklist": []}},
                "mountDevice": {{"whitelist": [], "blacklist": []}},
                "mountPoint": {{"whitelist": [], "blacklist": []}}}}
  }},
  "http": {{"enabled": {http_on}, "listen_port": {http}}},
  "package": {{"size": {size}, "frequency": {freq}, "queuelen": {queuelen}}},
  "resend": {{"enabled": true, "splittime": {split}, "retentiontime": 86400,
             "datadir": "{spool}", "datadirgray": "{dir}/resend-gray", "maxsize": {maxsize}}}
}}
)",
      fmt::arg("zk", zk), fmt::arg("plugin", PluginDir().string()), fmt::arg("hb", heartbeat_ns),
      fmt::arg("hbi", heartbeat_interval), fmt::arg("tr", transfer_ns),
      fmt::arg("trt", transfer_timeout), fmt::arg("log", LogDir().string()),
      fmt::arg("http_on", http_port != 0),
      fmt::arg("http", http_port != 0 ? http_port : support::FreeLoopbackPort()),
      fmt::arg("size", package_size), fmt::arg("freq", package_frequency),
      fmt::arg("queuelen", queuelen), fmt::arg("split", splittime),
      fmt::arg("spool", SpoolDir().string()), fmt::arg("dir", dir.string()), fmt::arg("maxsize", maxsize));
}

// ---- AgentProcess ----

AgentProcess::AgentProcess(const AgentConfig& cfg) : dir_(cfg.dir) {
  const fs::path path = dir_ / "cfg.json";
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the agent is started.
  std::ofstream(path) << cfg.Json();
  // A numbered pair of output files per start, so a restarted agent keeps the first one's.
  static int starts = 0;
  const std::string n = std::to_string(starts++);
  stdout_ = dir_ / ("stdout." + n);
  child_.Spawn({TELVAR3_AGENT_BIN, "-c", path.string()}, stdout_.string(),
               (dir_ / ("stderr." + n)).string());
}

// Looks only at the output file of this start, so the start line of an earlier agent in the same
// directory does not count.
bool AgentProcess::Ready() const {
  return ReadAll(stdout_).find(support::kAgentStarted) != std::string::npos;
}

// Signal 0 only probes a process and a zero wait doesn't block. An exit status coming back means
// the agent has ended.
bool AgentProcess::Running() {
  return child_.pid() > 0 && !child_.Stop(0, milliseconds(0)).has_value();
}

std::optional<int> AgentProcess::Terminate() {
  // Before its start line the agent does not handle SIGTERM yet.
  (void)child_.WaitForStdout(support::kAgentStarted, seconds(90));
  return child_.Stop(SIGTERM, seconds(10));
}

std::string AgentProcess::Output() const {
  std::string out;
  std::error_code ec;
  // Takes the output of every start in this directory, each cut to its last 1500 bytes, so a
  // failure message also shows what came before a restart.
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("stdout.") || name.starts_with("stderr.")) {
      out += "== " + name + "\n" + Tail(ReadAll(e.path()), 1500) + "\n";
    }
  }
  out += "== agent log (tail)\n" + Tail(AgentLog(dir_ / "log"), 3000);
  return out;
}

// ---- Readers ----

std::string AgentLog(const fs::path& log_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(log_dir, ec)) {
    if (e.path().filename().string().starts_with("agent_")) files.push_back(e.path());
  }
  // Directory order is unspecified; sorting by path makes the joined text the same on each read.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += ReadAll(f);
  return all;
}

std::vector<double> LoggedCpuTicks(const fs::path& dir) {
  const std::string needle = fmt::format("Metric: \"{}\"", kIdleMetric);
  std::string err;
  std::error_code ec;
  // Reads the stderr of every start, so ticks from before and after a restart end up in one list,
  // which is sorted at the end because the files come in no fixed order.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("stderr.")) err += ReadAll(e.path());
  }
  std::vector<double> ticks;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) == std::string::npos) continue;
    if (auto t = LineTime(line)) ticks.push_back(*t);
  }
  std::sort(ticks.begin(), ticks.end());
  return ticks;
}

std::vector<double> UndeliveredTicks(const std::vector<double>& ticks,
                                     const std::set<int64_t>& stamps) {
  // The collectors of a tick run within a few milliseconds of its stamp; a quarter second
  // leaves room for a loaded machine.
  constexpr double kLag = 0.25;
  std::vector<double> missing;
  for (double t : ticks) {
    const auto second = static_cast<int64_t>(std::floor(t));
    // A tick logged at 100.10 may belong to stamp 100 or, since 99.85 rounds down, to 99; either
    // one counts as delivered. One logged at 100.60 gives 100 both times, so only that stamp will
    // do.
    const auto earlier = static_cast<int64_t>(std::floor(t - kLag));
    if (!stamps.contains(second) && !stamps.contains(earlier)) missing.push_back(t);
  }
  return missing;
}

SpoolContent ReadSpool(const fs::path& dir) {
  SpoolContent out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    ++out.files;
    const std::string text = ReadAll(e.path());
    // A last line without its line feed means that a write was cut short. An empty file does not
    // count as torn.
    if (!text.empty() && text.back() != '\n') out.whole = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;  // a store that found a partial line starts with a line feed
      SpoolLine sl;
      // With exceptions off, broken JSON yields a value that is not an object. The line is still
      // added below without ok being set, so a caller can count damaged lines as well as good
      // ones.
      const auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (j.is_object() && j.contains("Metric") && j["Metric"].is_string() &&
          j.contains("Timestamp") && j["Timestamp"].is_number_integer()) {
        sl.key.metric = j["Metric"].get<std::string>();
        // Tags are optional: without them the key keeps its default tags and the line is still
        // accepted.
        if (j.contains("Tags") && j["Tags"].is_string()) sl.key.tags = j["Tags"].get<std::string>();
        sl.key.timestamp = j["Timestamp"].get<int64_t>();
        sl.ok = true;
      }
      out.lines.push_back(std::move(sl));
    }
  }
  return out;
}

// Walks up from each process in one snapshot of the table until it meets the ancestor, which is
// not itself listed. A process whose parent has died is given a new parent and drops out of this
// result; WithMarker can still find it.
std::vector<ProcEntry> Descendants(pid_t ancestor) {
  const std::vector<ProcEntry> all = AllProcs();
  std::map<pid_t, pid_t> parent;
  for (const auto& e : all) parent[e.pid] = e.ppid;
  std::vector<ProcEntry> out;
  for (const auto& e : all) {
    // Parent chains end at pid 1 or 0; the depth bound guards against a table read mid-change.
    pid_t p = e.ppid;
    for (int depth = 0; p > 1 && depth < 64; ++depth) {
      if (p == ancestor) {
        out.push_back(e);
        break;
      }
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return out;
}

// Finds processes by a text in their arguments or starting environment, whatever their parent is.
// An environment that can't be read, as with another user's process, is empty and doesn't match.
// The calling process is listed too if it carries the marker itself.
std::vector<ProcEntry> WithMarker(const std::string& marker) {
  std::vector<ProcEntry> out;
  for (auto& e : AllProcs()) {
    const std::string env = ReadAll(fs::path("/proc") / std::to_string(e.pid) / "environ");
    if (e.cmdline.find(marker) != std::string::npos || env.find(marker) != std::string::npos) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::string Describe(const std::vector<ProcEntry>& procs) {
  std::string out;
  for (const auto& e : procs) {
    out += fmt::format("  {} {} ppid={} ({}) {}\n", e.pid, e.state, e.ppid, e.comm, e.cmdline);
  }
  return out;
}

}  // namespace drills
