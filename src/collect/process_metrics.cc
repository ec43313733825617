/*
 * Turns readings of /proc, the memory total, the socket tables and a few commands into gauge
 * samples about processes and ports. Two paths meet in the CPU table: the sampler step reads the
 * matching pids twice, about a second apart, and stores their percentages, and the collection of
 * watched processes later looks them up by pid. That collection also keeps a history per watched
 * name, which decides whether samples carry the real pid or -1. Where the shared process table
 * cannot be had, most readers fall back to single stat files or a command. A CPU window is
 * started, waited for and finished, in that order.
 */
#include "collect/process_metrics.h"

#include <algorithm>

#include "core/clock.h"
#include "core/file.h"
#include "core/log.h"
#include "core/mutex.h"
#include "host/cmd_runner.h"
#include "host/host_readers.h"
#include "host/host_readers_internal.h"
#include "host/inet_sockets.h"
#include "sample/define.h"

namespace collect {
namespace d = sample::define;
namespace ri = host::readers_internal;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kGauge = "gauge";
// More new process ids than this between two fetches puts a watched name to sleep.
constexpr int kNewThreadThreshold = 5;
// The shortest window over which the busiest processes are measured: top's first frame takes
// about as long.
constexpr auto kTopWindow = 200ms;
// The longest window taken from an earlier table instead of waiting kTopWindow: top's own
// delay between frames.
constexpr auto kTopWindowMax = 3s;
// How long after the last sleep marking a name's samples keep pid -1.
constexpr int64_t kSleepTagSeconds = 180;

sample::MetricValue Sample(std::string_view metric, const std::string& tag, double value) {
  return sample::NewMetricValue(metric, kGauge, {tag}, value);
}

// A list in the default text form of the log lines: [a b c].
std::string ListText(const std::vector<std::string>& words, size_t from = 0) {
  // With from = 1 the program itself is left out: {java, -jar, a.jar} gives "[-jar a.jar]". A from
  // at or past the end gives "[]".
  std::string out = "[";
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out + "]";
}

std::string WatchText(const core::MonitorProcess& p) {
  return core::Sprintf("{%s %d}", p.process_name, p.process_type);
}

// Runs the command to its end or the time-out and blocks the caller meanwhile. A command that
// cannot start returns with the error set, no output and timed_out false. Otherwise whatever was
// written to stdout is handed back even when the run failed, so callers must look at the error
// before they use the output.
ProcessCollectors::ShellResult RunShell(const std::string& command, std::chrono::seconds timeout,
                                        core::Clock& clock) {
  host::Cmd cmd = host::Cmd::Shell(command);
  ProcessCollectors::ShellResult out;
  if (auto started = cmd.Start(); !started) {
    out.error = std::unexpected(started.error());
    return out;
  }
  host::CmdRunResult run = host::CmdRunWithTimeout(cmd, timeout, host::RandomJobId(clock));
  out.error = std::move(run.error);
  out.timed_out = run.timed_out;
  out.output = cmd.TakeStdout();
  return out;
}

}  // namespace

// ---- CPU table ----

void ProcessCpuTable::AddProcessStat(int32_t pid, double percent) {
  core::WriterMutexLock lock(mu_);
  table_[pid] = percent;
}

std::expected<double, std::string> ProcessCpuTable::GetProcessStat(int32_t pid,
                                                                   core::SteadyTime now) const {
  {
    // The lock covers the lookup alone and is released at the end of this block, so the logging
    // below does not hold up AddProcessStat.
    core::ReaderMutexLock lock(mu_);
    if (auto it = table_.find(pid); it != table_.end()) return it->second;
  }
  core::LogLimited(repeats_, "getProcessStat", now, core::Level::kError,
                   "[funcs][getProcessStat] Pid is not existed.\n");
  return std::unexpected("[getProcessStat] GProcessCPUMap no this pid");
}

// ---- matching ----

std::string_view ProcessTypeText(int type) {
  switch (type) {
    case 1:
      return "cmd";
    case 2:
      return "arg";
    default:
      return "";
  }
}

// This first tag has no pid, for example "process=nginx,type=cmd" for type 1. It labels the
// samples of a name until SetProcRecord writes a tag for a matched process.
ProcHistoryWithName::ProcHistoryWithName(std::string n, int t)
    : name(std::move(n)), type(t), threads_map(1h, 2h) {
  tag = core::Sprintf("process=%s,type=%s", name, ProcessTypeText(type));
}

// A command line of several words, or of one word without a space, comes back unchanged, and so
// does the empty one of a kernel thread. The single word "nginx: worker process" becomes
// {"nginx:", "worker", "process"}, so a type 1 entry has to be named "nginx:" to match it. Two
// spaces in a row yield an empty word between them.
std::vector<std::string> MatchWords(std::vector<std::string> cmdline) {
  if (cmdline.size() != 1 || cmdline[0].find(' ') == std::string::npos) return cmdline;
  std::vector<std::string> parts;
  std::string_view rest = cmdline[0];
  for (;;) {
    const size_t sp = rest.find(' ');
    parts.emplace_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (parts.size() > 1) return parts;
  return cmdline;
}

// Trailing slashes are dropped before the last element is taken: "/usr/sbin/nginx/" gives "nginx",
// "nginx" gives itself and "///" shrinks to "/". The result is a view into path, so the caller's
// string must outlive it.
std::string_view PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Type 1 needs the exact base name, so "nginx" does not match "/usr/sbin/nginx-debug". Type 2 is a
// substring search that leaves out the program and needs at least one argument. Any other type
// matches nothing.
bool MatchesWatched(const std::vector<std::string>& words, std::string_view name, int type) {
  if (words.empty()) return false;
  if (type == 1) {
    const std::string_view target = PathBase(words[0]);
    core::DEBUG("getInfoByProcName cmd target", target);
    return target == name;
  }
  if (type == 2 && words.size() >= 2) {
    std::string target = words[1];
    // Joining the arguments lets a name span several of them: {java, -jar, app.jar} becomes "-jar
    // app.jar", which the name "-jar app" matches.
    for (size_t i = 2; i < words.size(); ++i) (target += ' ') += words[i];
    core::DEBUG("getInfoByProcName arg target", target);
    return target.find(name) != std::string::npos;
  }
  return false;
}

// ---- collectors ----

ProcessCollectors::ProcessCollectors(const host::HostFs& fs, metrics::Registry& registry,
                                     core::Clock& clock, const core::WatchLists& watch,
                                     ProcessCpuTable& cpu_table, ShellFn shell, CmdOutFn cmd_out,
                                     PortsInUseFn ports_in_use)
    : fs_(fs),
      gauges_(registry),
      clock_(clock),
      watch_(watch),
      cpu_table_(cpu_table),
      shell_(shell ? std::move(shell)
                   : ShellFn([&clock](const std::string& command, std::chrono::seconds timeout) {
                       // Stands in when no shell function was passed; a passed one replaces it
                       // entirely. The capture refers to the caller's clock object, not to a copy.
                       return RunShell(command, timeout, clock);
                     })),
      cmd_out_(cmd_out ? std::move(cmd_out) : CmdOutFn([&clock](std::string_view command) {
        return host::GetCmdOutBytes(command, clock);
      })),
      ports_in_use_(ports_in_use ? std::move(ports_in_use)
                                 : PortsInUseFn([](std::span<const uint32_t> ports) {
                                     return host::PortsInUse(ports);
                                   })),
      process_data_map_(8h, 24h),
      tables_(fs, clock) {}

// Sets the series first and then stamps it in alive_seen_, which is what ExpireAliveSeries goes
// by. An empty pid stands for "no process matched" and is a series of its own next to those of the
// real pids.
void ProcessCollectors::SetAlive(const std::string& name, const std::string& pid, double value) {
  gauges_.process_alive.WithLabelValues({name, pid}).Set(value);
  auto key = std::make_pair(name, pid);
  auto it = alive_seen_.find(key);
  if (it != alive_seen_.end()) {
    it->second = clock_.SteadyNow();
  } else if (alive_seen_.size() < metrics::GaugeVec::kMaxSeries) {
    // The map of stamps stops growing at the gauge's own series limit, so a stream of new pids
    // cannot grow it without bound. Series already in the map are still refreshed when it is full.
    alive_seen_.emplace(std::move(key), clock_.SteadyNow());
  }
}

// Runs at the end of a collection, after SetAlive has stamped the series that are still in use. A
// series goes once it has not been set for kAliveSeriesGrace; one set again in time starts the
// hour anew. The gauge series and its stamp are removed together.
void ProcessCollectors::ExpireAliveSeries() {
  const core::SteadyTime now = clock_.SteadyNow();
  for (auto it = alive_seen_.begin(); it != alive_seen_.end();) {
    if (now - it->second < kAliveSeriesGrace) {
      ++it;
      continue;
    }
    (void)gauges_.process_alive.Remove({it->first.first, it->first.second});
    // erase returns the next element, which is why the loop header does not advance the iterator
    // itself.
    it = alive_seen_.erase(it);
  }
}

void ProcessCollectors::LogRepeat(std::string_view kind, core::Level level, std::string message) {
  core::LogLimited(repeats_, kind, clock_.SteadyNow(), level, std::move(message));
}

// Wall-clock seconds, comparable with boot and process start times. The caches, the repeat limiter
// and the CPU windows run on the steady clock instead, so the two kinds of time must not be mixed.
int64_t ProcessCollectors::UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
      .count();
}

// Returns the stored history of the name, or a fresh one that the caller stores once a process has
// matched. The stored record is shared, not copied, so changes made here or by SetProcRecord are
// at once changes to the stored one.
ProcessCollectors::Record ProcessCollectors::GetProcRecordByName(
    const core::MonitorProcess& entry) {
  const std::string& name = entry.process_name;
  if (auto stored = process_data_map_.Get(name, clock_.SteadyNow())) {
    Record rec = *stored;
    // A record found in the cache has been through an earlier collection, so from now on
    // SetProcRecord counts pids it does not know. In the first collection every pid is new and
    // none is counted.
    rec->new_create = false;
    // The count is zeroed by IsRecoveryProcState and nowhere else, so new pids add up over
    // collections: five leave the name awake, the sixth puts it to sleep at the next fetch. Until
    // it recovers, each fetch comes through here again and moves sleep_time forward.
    if (rec->new_thread_num > kNewThreadThreshold) {
      rec->tag = core::Sprintf("pid=%d,process=%s,type=%s", -1, name, ProcessTypeText(rec->type));
      rec->status = false;
      rec->sleep_time = UnixNow();
      core::INFOF(
          "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as "
          "-1, name: %s\n",
          kNewThreadThreshold, name);
    }
    return rec;
  }
  return std::make_shared<ProcHistoryWithName>(name, entry.process_type);
}

// Called once per matched process, before its samples are made, because it writes the tag they
// carry. An awake name counts unknown pids towards sleep; a sleeping one counts known pids in
// stable, towards recovery.
void ProcessCollectors::SetProcRecord(ProcHistoryWithName& rec, int& stable, int32_t pid) {
  const std::string_view type = ProcessTypeText(rec.type);
  if (rec.status) rec.tag = core::Sprintf("process=%s,pid=%d,type=%s", rec.name, pid, type);
  const auto now = clock_.SteadyNow();
  if (!rec.new_create) {
    // Must be asked before the Set below, which makes every pid known.
    const bool known = rec.threads_map.Contains(pid, now);
    if (rec.status && !known) ++rec.new_thread_num;
    if (!rec.status && known) ++stable;
  }
  rec.threads_map.Set(pid, true, now);
  // Overrides the tag written above, even when the name is awake again. With sleep_time 1000, a
  // collection at 1060 still reports pid -1, while one at 1180 reports the real pid, since 180 is
  // not less than 180. A name that never slept has sleep_time 0 and is far past the limit.
  if (UnixNow() - rec.sleep_time < kSleepTagSeconds) {
    rec.tag = core::Sprintf("process=%s,pid=%d,type=%s", rec.name, -1, type);
  }
}

// A sleeping name wakes when every process matched in this collection was already known, that is,
// when no new pid turned up. An awake name has stable 0 and the caller passes a total of at least
// 1, so nothing happens to it here. The marking, this check and the waking can all fall in one
// collection; the -1 tags then go on through sleep_time.
bool ProcessCollectors::IsRecoveryProcState(ProcHistoryWithName& rec, int stable, int total) {
  if (stable != total) return false;
  rec.status = true;
  rec.new_thread_num = 0;
  return true;
}

// The results point into table.procs, so the table must live as long as they are used. A command
// line that cannot be read does not end the loop: its error is kept with the process, and
// GetInfoByProcName decides what it means.
std::vector<ProcessCollectors::ProcWords> ProcessCollectors::ReadWords(
    const host::ProcTable& table) const {
  std::vector<ProcWords> out;
  out.reserve(table.procs.size());
  for (const host::PidStat& st : table.procs) {
    host::ProcHandle p = host::ProcHandle::Listed(fs_, st.pid);
    auto cmdline = p.Cmdline();
    if (!cmdline) {
      out.push_back(ProcWords{std::move(p), &st, {}, std::move(cmdline.error())});
    } else {
      out.push_back(ProcWords{std::move(p), &st, MatchWords(std::move(*cmdline)), std::nullopt});
    }
  }
  return out;
}

// Returns pointers into all, which must stay unchanged while they are in use. An empty result
// means that nothing matched, while an error means that the question could not be answered.
std::expected<std::vector<const ProcessCollectors::ProcWords*>, std::string>
ProcessCollectors::GetInfoByProcName(const core::MonitorProcess& entry,
                                     const std::vector<ProcWords>& all) {
  std::vector<const ProcWords*> matched;
  for (const ProcWords& p : all) {
    if (p.error) {
      // Not found means that the process ended between the table's reading and that of its command
      // line, which is ordinary, so it is passed over. Any other error gives up the whole name,
      // since reporting it as not running could be false.
      if (p.error->code != core::Error::Code::kNotFound) return std::unexpected(p.error->text);
      if (core::LogEnabled(core::Level::kInfo)) {
        LogRepeat("getInfoByProcName gone", core::Level::kInfo,
                  core::Sprintf("[funcs][getInfoByProcName] failed: %s\n", p.error->text));
      }
      continue;
    }
    if (p.words.empty()) continue;  // kernel thread
    if (core::LogEnabled(core::Level::kDebug)) {
      core::DEBUGF("getInfoByProcName pid:%d, cmdline:%s, cmd:%s, arg:%s", p.handle.pid(),
                   ListText(p.words), p.words[0], ListText(p.words, 1));
    }
    if (MatchesWatched(p.words, entry.process_name, entry.process_type)) matched.push_back(&p);
  }
  return matched;
}

// Makes the samples of each watched name: one for the name, then a set for every matching process.
// A reading that fails costs its own sample and leaves the others in place. Without the process
// table the result is an empty list, not nullopt as in ProcessStatus.
CollectorResult ProcessCollectors::ProcessMetricsSafe() {
  core::INFO("[ProcessMetricsSafe] start");
  std::vector<sample::MetricValue> out;
  auto all = tables_.Get();
  if (!all) {
    core::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", all.error());
    return out;
  }
  const auto watched = watch_.MonitorProcesses();
  // An empty list to refer to when none was published, so that list can be a reference in both
  // cases. Otherwise watched holds the published list for the whole collection.
  static const core::MonitorProcessList kNone;
  const auto& list = watched ? *watched : kNone;
  {
    std::string text = "[";
    for (const auto& p : list) text += (text.size() > 1 ? " " : "") + WatchText(p);
    core::INFO("MonitorProcesses", text + "]");
  }
  // Command lines are read once for all watched entries, not once per entry.
  const std::vector<ProcWords> words = list.empty() ? std::vector<ProcWords>{} : ReadWords(**all);
  // Without the memory total or the boot time only the samples made from them are left out.
  std::expected<uint64_t, std::string> mem_total = std::unexpected(std::string());
  if (auto mem = host::MemInfo(fs_); !mem) {
    mem_total = std::unexpected(std::move(mem.error()));
  } else if (mem->mem_total == 0) {
    mem_total = std::unexpected(std::string("no MemTotal in meminfo"));
  } else {
    // /proc/meminfo counts in KiB while the resident size below is in bytes, so both must be
    // brought to bytes before the percentage is taken.
    mem_total = mem->mem_total * 1024;
  }
  const auto boot = BootTime();
  const int64_t now = UnixNow();

  for (const auto& entry : list) {
    const std::string& name = entry.process_name;
    core::INFO("monitorProcess", WatchText(entry));
    Record rec = GetProcRecordByName(entry);
    auto matched = GetInfoByProcName(entry, words);
    // On an error the name gets neither an alive 0 nor a 1 in this collection, because its state
    // is unknown.
    if (!matched) {
      core::ERRORF("[funcs][getInfoByProcName] failed: %s\n", matched.error());
      continue;
    }
    if (matched->empty()) {
      // For a name that matched before, the tag is the one its history last held. The gauge gets
      // the 0 under an empty pid.
      out.push_back(Sample(d::ProcAlive.name, rec->tag, 0));
      SetAlive(name, "", 0);
      core::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", name);
      continue;
    }
    out.push_back(Sample(d::ProcAlive.name, rec->tag, 1));
    int stable = 0;
    int total = 0;
    for (const ProcWords* m : *matched) {
      const host::ProcHandle& p = m->handle;
      // Has to come before the samples, since tag below refers to rec->tag and each process
      // rewrites it.
      SetProcRecord(*rec, stable, p.pid());
      const std::string& tag = rec->tag;
      auto failed = [this](std::string_view what, std::string_view err) {
        LogRepeat(
            std::string("collect ") + std::string(what), core::Level::kError,
            core::Sprintf("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", what, err));
      };
      if (auto fds = p.NumFds()) {
        out.push_back(Sample(d::ProcOpenFile.name, tag, *fds));
      } else {
        failed(d::ProcOpenFile.annotation, fds.error().text);
      }
      const host::PidStat* const st = m->stat;
      if (boot) {
        // The start time comes in milliseconds since the epoch and is cut to seconds: started at
        // 1,000,500 ms and seen at 1060 s, a process has run for 60 s.
        const int64_t etime = now - host::CreateTimeMs(*st, *boot) / 1000;
        out.push_back(Sample(d::ProcETime.name, tag, static_cast<double>(etime)));
      } else {
        failed(d::ProcETime.annotation, boot.error());
      }
      // The percentage is what the sampler stored last. A process that started since then has no
      // entry yet and goes without this sample until the sampler has measured it.
      if (auto cpu = cpu_table_.GetProcessStat(p.pid(), clock_.SteadyNow())) {
        out.push_back(Sample(d::ProcCpuUsage.name, tag, *cpu));
      } else {
        failed(d::ProcCpuUsage.annotation, cpu.error());
      }
      const int64_t rss = host::RssBytes(*st);
      if (mem_total) {
        out.push_back(Sample(d::ProcMemUsage.name, tag, host::MemoryPercent(rss, *mem_total)));
      } else {
        failed(d::ProcMemUsage.name, mem_total.error());
      }
      out.push_back(Sample(d::ProcMemRss.name, tag, static_cast<double>(rss)));
      out.push_back(Sample(d::ProcAlive.name, tag, 1));
      SetAlive(name, std::to_string(p.pid()), 1);
      ++total;
    }
    if (IsRecoveryProcState(*rec, stable, total)) {
      core::INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
          "num %d, sleep %d\n",
          name, stable, rec->sleep_time);
    }
    // Reached only when at least one process matched. A new record for a name without a match is
    // dropped, so the first collection that does find the name still counts as its first.
    process_data_map_.Set(name, rec, clock_.SteadyNow());
  }
  ExpireAliveSeries();
  core::INFO("[ProcessMetricsSafe] end");
  return out;
}

// 0 marks a boot time not read yet. Relaxed order is enough because no other data hangs on the
// value, and two threads that both find 0 merely read the same file twice.
std::expected<int64_t, std::string> ProcessCollectors::BootTime() {
  // The boot time never changes while the agent runs: read it once.
  if (const int64_t known = boot_time_.load(std::memory_order_relaxed); known > 0) return known;
  auto boot = host::BootTime(fs_);
  // A failure is not stored, so the next call tries again.
  if (boot) boot_time_.store(*boot, std::memory_order_relaxed);
  return boot;
}

// Counts processes by their state letter. Unreadable ones are logged and missing from the counts;
// one bad process does not fail the collection.
CollectorResult ProcessCollectors::ProcessStatus() {
  auto all = tables_.Get();
  if (!all) {
    core::ERRORF("[ProcessStatus] get all process info failed, err: %s", all.error());
    return std::nullopt;
  }
  std::map<char, int> counts;
  for (const auto& [pid, error] : (*all)->failed) {
    LogRepeat("processStatus", core::Level::kError,
              core::Sprintf("[processStatus] get process status failed, err: %s", error));
  }
  for (const host::PidStat& st : (*all)->procs) {
    // On Linux pid 2 is kthreadd, the parent of the other kernel threads, so its children are left
    // out.
    if (st.ppid == 2) {
      core::DEBUGF("[processStatus] kernel process {\"pid\":%d}", st.pid);
      continue;
    }
    ++counts[st.state];
  }
  std::vector<sample::MetricValue> out;
  for (const auto& [letter, metric] :
       {std::pair{'R', d::ProcCountStatusR.name}, std::pair{'D', d::ProcCountStatusD.name},
        std::pair{'S', d::ProcCountStatusS.name}, std::pair{'Z', d::ProcCountStatusZ.name}}) {
    // Indexing the map adds a missing letter with 0, so all four samples are sent even when no
    // process is in that state. Other letters are counted but not sent.
    out.push_back(sample::NewMetricValue(metric, kGauge, {}, counts[letter]));
  }
  return out;
}

CollectorResult ProcessCollectors::ProcessPercent() {
  // The kernel's own count, one small read; else the threads field of the table's reading,
  // and the task listing only where /proc cannot be walked.
  std::optional<host::Process> kernel = host::ProcessPercentFromKernel(fs_);
  if (!kernel) {
    auto table = tables_.Get();
    auto got = host::ProcessPercentThread(fs_, table ? table->get() : nullptr);
    if (!got) {
      core::ERROR("[funcs][ProcessPercent] get process percent failed:", got.error());
      return std::nullopt;
    }
    // An empty optional is no failure: there is no figure to report, so nothing is logged.
    if (!got->has_value()) return std::nullopt;
    kernel = **got;
  }
  const host::Process& p = *kernel;
  return std::vector<sample::MetricValue>{
      sample::NewMetricValue(d::ProcCountUsedPercent.name, kGauge, {}, p.used_percent),
      sample::NewMetricValue(d::ProcTotalCount.name, kGauge, {}, static_cast<double>(p.count)),
  };
}

CollectorResult ProcessCollectors::PortMetrics() {
  std::vector<sample::MetricValue> out;
  const auto ports = watch_.Ports();
  if (!ports) return out;
  // The kernel's socket tables answer every port as the pipeline below would, without a shell,
  // ss, awk and wc per port and tick.
  if (auto used = ports_in_use_(*ports); used && used->size() == ports->size()) {
    for (size_t i = 0; i < ports->size(); ++i)
      out.push_back(sample::NewMetricValue("sys.host.port.alive", kGauge,
                                           {core::Sprintf("port=%d", (*ports)[i])},
                                           (*used)[i] ? 1 : 0));
    return out;
  }
  for (uint32_t port : *ports) {
    const std::string cmd = core::Sprintf("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:%d$/'|wc -l", port);
    ShellResult run = shell_(cmd, 5s);
    if (run.timed_out) core::ERRORF("[sys][PortMetrics] exec cmd:%s timeout, killed", cmd);
    // error is an expected<void>, so it tests false when the command failed. The loop ends there:
    // ports already done keep their samples and the rest get none.
    if (!run.error) {
      core::ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", cmd, run.error.error());
      break;
    }
    // Output that is not a number counts as 0 and reports the port as not in use.
    const int64_t count = ri::ParseInt(ri::Trim(run.output)).value_or(0);
    out.push_back(sample::NewMetricValue("sys.host.port.alive", kGauge,
                                         {core::Sprintf("port=%d", port)}, count != 0 ? 1 : 0));
  }
  return out;
}

CollectorResult ProcessCollectors::SocketStatSummaryMetrics() {
  auto ss = host::SocketStatSummary(clock_);
  if (!ss) {
    core::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", ss.error());
    return std::nullopt;
  }
  auto count = [&](std::string_view state) {
    auto it = ss->find(state);
    // A state absent from the summary has no sockets, so it is reported as 0 and not left out.
    return it == ss->end() ? 0.0 : it->second;
  };
  return std::vector<sample::MetricValue>{
      sample::NewMetricValue("sys.host.tcp.establish.count", kGauge, {}, count("ESTAB")),
      sample::NewMetricValue("sys.host.tcp.timewait.count", kGauge, {}, count("TIME-WAIT")),
      sample::NewMetricValue("sys.host.tcp.closewait.count", kGauge, {}, count("CLOSE-WAIT")),
  };
}

std::expected<std::vector<host::TopUsage>, std::string> ProcessCollectors::TopFive() {
  // The tick's shared table against the one before it; a short wait for a second table only
  // when no earlier one spans a usable window. The command only where /proc cannot be walked.
  auto tables = tables_.GetWithPrevious();
  if (!tables) return host::Top(clock_);
  host::ProcTableSource::Table before = std::move(tables->previous);
  host::ProcTableSource::Table after = std::move(tables->last);
  // Tables one second apart are used as they stand. With 100 ms between them the figures would
  // rest on too short a span, and with 10 s they would describe the past, so both cases start over
  // from the newest table and take another after it.
  if (!before || after->taken - before->taken < kTopWindow ||
      after->taken - before->taken > kTopWindowMax) {
    before = std::move(after);
    if (!clock_.SleepUntil({}, before->taken + kTopWindow)) return host::Top(clock_);
    auto later = tables_.Get(before->taken + kTopWindow);
    if (!later) return host::Top(clock_);
    after = *std::move(later);
  }
  // An unreadable meminfo does not stop the list; a total of 0 is passed on instead.
  auto mem = host::MemInfo(fs_);
  return host::TopFromTables(*before, *after, fs_, tables_.users(), mem ? mem->mem_total : 0);
}

CollectorResult ProcessCollectors::Top() {
  auto top = TopFive();
  if (!top) {
    core::ERROR("[funcs][Top] get top5 info failed:", top.error());
    return std::nullopt;
  }
  if (top->empty()) return std::nullopt;
  std::vector<sample::MetricValue> out;
  out.reserve(top->size() * 3);
  for (const host::TopUsage& t : *top) {
    const std::string tag = core::Sprintf("pid=%d,process=%s,user=%s", t.pid, t.process, t.user);
    out.push_back(Sample("sys.host.topprocess.cpu.usage", tag, t.cpu));
    out.push_back(Sample("sys.host.topprocess.memory.usage", tag, t.mem));
    out.push_back(Sample("sys.host.topprocess.open.file", tag, t.file));
  }
  return out;
}

// ---- sampler ----

double ProcessCollectors::GetPidCpuPercent(int32_t pid, std::stop_token stop) {
  auto h = host::ProcHandle::Open(fs_, pid);
  if (!h) {
    core::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %s \n", h.error().text);
    return 0;
  }
  auto pct = host::CpuPercentOver(*h, clock_, 1s, stop);
  if (!pct) {
    core::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %s \n", pct.error().text);
    return 0;
  }
  return *pct;
}

// Looks in the shared table first and opens the process itself when the table failed or does not
// list the pid, as with one started after the table was taken.
std::expected<int32_t, std::string> ProcessCollectors::GetMemUsage(int32_t pid) {
  if (auto table = tables_.Get()) {
    if (const host::PidStat* st = (*table)->Find(pid)) {
      // Shifting by 20 bits turns bytes into whole MiB, rounded down: 157,286,400 bytes give 150,
      // one byte less gives 149.
      return static_cast<int32_t>(host::RssBytes(*st) >> 20);
    }
  }
  auto h = host::ProcHandle::Open(fs_, pid);
  if (!h) return std::unexpected(std::move(h.error().text));
  auto st = h->Stat();
  if (!st) return std::unexpected(std::move(st.error().text));
  return static_cast<int32_t>(host::RssBytes(*st) >> 20);
}

// The window is local, so a stop during the wait drops the first reading and returns an empty
// list, even for pids whose answer was already known.
std::vector<std::pair<int32_t, double>> ProcessCollectors::CpuPercentsOverASecond(
    const std::vector<int32_t>& pids, host::ProcTableSource::Table first, std::stop_token stop) {
  CpuWindow window = StartCpuWindow(pids, std::move(first));
  if (!WaitCpuWindow(window, stop)) return {};
  return FinishCpuWindow(window);
}

bool ProcessCollectors::WaitCpuWindow(const CpuWindow& window, std::stop_token stop) {
  // A window without pids to read again is ready at once, and its until may then be unset.
  return !window.Waits() || clock_.SleepUntil(stop, window.until);
}

// Builds a table of the given pids alone, with those that could not be read simply missing.
// Callers find the gaps by looking each pid up.
host::ProcTable ProcessCollectors::ReadEach(const std::vector<int32_t>& pids, bool log_failures) {
  host::ProcTable table;
  for (int32_t pid : pids) {
    if (!log_failures) {
      // The caller reports a pid missing from the table as not found or ended.
      if (auto st = host::ProcHandle::Listed(fs_, pid).Stat())
        table.procs.push_back(*std::move(st));
      continue;
    }
    auto h = host::ProcHandle::Open(fs_, pid);
    if (!h) {
      core::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %s \n", h.error().text);
      continue;
    }
    auto st = h->Stat();
    if (!st) {
      core::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %s \n", st.error().text);
      continue;
    }
    table.procs.push_back(*std::move(st));
  }
  // Stamped after the last read. FinishCpuWindow uses this time as the end of its window.
  table.taken = clock_.SteadyNow();
  std::ranges::sort(table.procs, {}, &host::PidStat::pid);
  return table;
}

// Sorts the pids into those in the first table, which wait for a second reading, and those missing
// from it, which get 0 at once. An empty list gives a window that does not wait and has no first
// table.
ProcessCollectors::CpuWindow ProcessCollectors::StartCpuWindow(std::vector<int32_t> pids,
                                                               host::ProcTableSource::Table first) {
  CpuWindow window;
  if (pids.empty()) return window;
  if (!first) {
    if (auto now = tables_.Get()) {
      first = *std::move(now);
    } else {
      window.read_each = true;
      first = std::make_shared<const host::ProcTable>(ReadEach(pids, true));
    }
  }
  for (int32_t pid : pids) {
    if (first->Find(pid)) {
      window.pids.push_back(pid);
      continue;
    }
    // With read_each set, ReadEach has already logged why the pid is missing, and a second line
    // would repeat it.
    if (!window.read_each) {
      core::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %s \n",
                   core::Sprintf("process %d not found", pid));
    }
    window.known.emplace_back(pid, 0);
  }
  // With no pid in the first table, nothing Waits a second.
  window.until = first->taken + 1s;
  window.first = std::move(first);
  return window;
}

ProcessCollectors::CpuWindow ProcessCollectors::StartCpuWindowOfPids(std::vector<int32_t> pids) {
  // The reading must come before pids is moved away in the call below. For a list that is not
  // empty, passing a table also keeps StartCpuWindow from asking the shared source for one.
  auto first = std::make_shared<const host::ProcTable>(ReadEach(pids, false));
  return StartCpuWindow(std::move(pids), std::move(first));
}

// To be called once the window is due. It uses the window up: the known answers are moved out
// first, the measured ones follow, so the order of the pids asked for is not kept.
std::vector<std::pair<int32_t, double>> ProcessCollectors::FinishCpuWindow(CpuWindow& window) {
  std::vector<std::pair<int32_t, double>> out = std::move(window.known);
  if (!window.Waits()) return out;
  const host::ProcTableSource::Table& first = window.first;
  // The second reading needs only these pids: their stat files, not another walk of /proc.
  const host::ProcTable second = ReadEach(window.pids, window.read_each);
  // The real span is used, not the nominal second, so a timer that fires late, say after 1.3 s,
  // does not inflate the percentages.
  const double seconds = std::chrono::duration<double>(second.taken - first->taken).count();
  for (int32_t pid : window.pids) {
    const host::PidStat* before = first->Find(pid);
    const host::PidStat* after = second.Find(pid);
    // A different start time under the same pid means that the process ended and its number went
    // to another, whose CPU time must not be set against the old reading. before cannot be null,
    // because window.pids holds only pids found in the first table.
    if (after == nullptr || after->starttime != before->starttime) {
      // Read one by one, a pid that could not be read was logged by the reading.
      if (!window.read_each || after != nullptr) {
        core::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %s \n",
                     core::Sprintf("process %d ended", pid));
      }
      out.emplace_back(pid, 0);
    } else {
      out.emplace_back(pid, host::CpuPercentBetween(before, *after, seconds));
    }
  }
  window.pids.clear();
  return out;
}

void ProcessCollectors::UpdateCommonProcessStat(std::stop_token stop) {
  CpuWindow window = StartCommonProcessStat(stop);
  // A stop during the wait skips the store, so the CPU table keeps its earlier values.
  if (WaitCpuWindow(window, stop)) FinishCommonProcessStat(window);
}

void ProcessCollectors::FinishCommonProcessStat(CpuWindow& window) {
  for (const auto& [pid, percent] : FinishCpuWindow(window)) {
    cpu_table_.AddProcessStat(pid, percent);
  }
}

// Finds the pids to measure and takes their first reading. An empty window, returned when nothing
// is watched, there is no listing or a stop came, goes through the wait and the finish without
// effect.
ProcessCollectors::CpuWindow ProcessCollectors::StartCommonProcessStat(std::stop_token stop) {
  const auto watched = watch_.MonitorProcesses();
  // Nothing watched, nothing to measure: no lines are built.
  if (!watched || watched->empty()) return {};
  // The lines are built from the table; ps runs only where /proc cannot be walked.
  host::ProcTableSource::Table table;
  std::expected<std::string, std::string> ps = std::unexpected(std::string());
  if (auto got = tables_.Get()) {
    // The table is kept because it also serves as the first reading: pids are matched and first
    // measured on the same snapshot. After the ps fallback it stays null and StartCpuWindow finds
    // a reading itself.
    table = *std::move(got);
    ps = host::PsAuxText(*table, fs_, tables_.users(), host::PsContextOf(fs_, clock_.UnixNow()));
  } else {
    ps = cmd_out_("ps aux");
  }
  if (!ps) return {};
  std::vector<int32_t> pids;
  for (const auto& entry : *watched) {
    ri::ForEachLine(*ps, [&](std::string_view line) {
      // The name may occur anywhere in the line, the user column included, so this can measure
      // more processes than MatchesWatched accepts. The return leaves this one line; the check
      // after the loop ends the whole step on a stop.
      if (stop.stop_requested() || line.find(entry.process_name) == std::string_view::npos) return;
      std::string_view f[4];
      if (ri::SplitFields(line, f) < 4) return;
      // The second field of a "ps aux" line is the pid.
      auto pid = ri::ParseInt(f[1]);
      if (!pid || *pid < 0 || *pid > INT32_MAX) {
        LogRepeat("ProcessMetrics parse pid", core::Level::kError,
                  core::Sprintf("[funcs][ProcessMetrics] parse pid failed: parsing \"%s\": invalid "
                                "syntax",
                                f[1]));
        return;
      }
      pids.push_back(static_cast<int32_t>(*pid));
    });
    if (stop.stop_requested()) return {};
  }
  // One common second for every match, not one second each in turn.
  std::sort(pids.begin(), pids.end());
  // One process can match several watched names. unique drops only neighbours that are equal,
  // hence the sort before it.
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return StartCpuWindow(std::move(pids), std::move(table));
}

// Null when the name has no stored history. The caller shares the live record with the collector
// and does not get a copy.
std::shared_ptr<ProcHistoryWithName> ProcessCollectors::StoredRecord(const std::string& name) {
  return process_data_map_.Get(name, clock_.SteadyNow()).value_or(nullptr);
}

}  // namespace collect
