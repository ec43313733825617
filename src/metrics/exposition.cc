/*
 * Renders metrics as exposition text and compresses it with gzip on request. A scrape enters at
 * ExpositionHandler::Serve, which has the Registry run its collectors in key order, all appending
 * to one string through the expfmt helpers. The handler is itself a collector in the registry it
 * serves, so its own counts go out by the same path. The registry's lock guards the list of
 * collectors, while the counts are relaxed atomics, each read on its own. AcceptsGzip makes the
 * choice that Serve takes as a flag.
 */
#include "metrics/exposition.h"

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "core/mutex.h"

namespace metrics {

namespace expfmt {

void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  // A raw newline would end the HELP line and leave the rest of the text to be parsed as a line of
  // its own. Double quotes stay as they are here, unlike in label values.
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Room for the longest result: a double needs at most 24 characters, as in
  // -1.7976931348623157e+308, so the conversions below cannot run out of space.
  char buf[32];
  // Whole numbers (counts, bytes) are common; below 2^53 they print exactly,
  // faster and more readably as integers ("1000000" rather than "1e+06").
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v))) {
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, res.ptr);
    return;
  }
  // Fractions, magnitudes from 2^53 up and negative zero arrive here; as an integer, negative zero
  // would lose its sign.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendLabelValue(std::string& out, std::string_view v) {
  // An unescaped quote would close the value early: a"b has to go out as a\"b.
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace expfmt

// ---- Registry ----

bool Registry::Register(const Collector& collector) {
  // Held from the search to the insertion, so two threads cannot both find the same key free.
  core::WriterMutexLock lock(mu_);
  auto key = collector.SortKey();
  auto it =
      std::lower_bound(collectors_.begin(), collectors_.end(), key,
                       [](const Collector* c, std::string_view k) { return c->SortKey() < k; });
  // The search stops at the first key not below the new one, so a duplicate can only stand here.
  // With "a" and "c" present, "b" stops at "c" and is inserted before it.
  if (it != collectors_.end() && (*it)->SortKey() == key) return false;
  collectors_.insert(it, &collector);
  return true;
}

void Registry::Unregister(const Collector& collector) {
  core::WriterMutexLock lock(mu_);
  // Compares addresses, not keys; a collector that was never registered leaves the list unchanged.
  std::erase(collectors_, &collector);
}

// The answer may be out of date once the lock is released; to claim a key, rely on the result of
// Register instead.
bool Registry::IsRegistered(std::string_view sort_key) const {
  core::ReaderMutexLock lock(mu_);
  return std::any_of(collectors_.begin(), collectors_.end(),
                     [&](const Collector* c) { return c->SortKey() == sort_key; });
}

void Registry::Render(std::string& out) const {
  // A wrong hint costs only a reallocation or some spare room. After a rendering of 4096 bytes, an
  // empty out gets room for 5120.
  out.reserve(out.size() + size_hint_.load(std::memory_order_relaxed) + 1024);
  size_t start = out.size();
  {
    // Shared, so scrapes render in parallel, and held across every Write, so no collector can be
    // unregistered in the middle of one. A Write must therefore not register or unregister
    // anything: it would wait for itself.
    core::ReaderMutexLock lock(mu_);
    for (const Collector* c : collectors_) c->Write(out);
  }
  size_hint_.store(out.size() - start, std::memory_order_relaxed);
}

// ---- Process statistics ----

namespace {

// The boot time plus field 22 of self/stat (the start in clock ticks after boot); 0 when
// either cannot be read.
double ReadStartTimeSeconds(const host::SelfProc& self) {
  auto stat = self.Stat();
  if (!stat) return 0;
  auto boot = self.BootTime();
  if (!boot) return 0;
  // Dividing as doubles keeps the part of a second: 250 ticks at 100 per second add 2.5.
  return static_cast<double>(*boot) +
         static_cast<double>(stat->start_ticks) / static_cast<double>(host::ClockTicks());
}

void AppendPlain(std::string& out, std::string_view name, std::string_view help,
                 std::string_view type, double v) {
  expfmt::AppendHeader(out, name, help, type);
  out += name;
  out += ' ';
  expfmt::AppendValue(out, v);
  out += '\n';
}

}  // namespace

// The start time is read through self_, as self has been moved from by then; this relies on self_
// being declared first.
ProcessCollector::ProcessCollector(host::SelfProc self)
    : self_(std::move(self)), start_time_seconds_(ReadStartTimeSeconds(self_)) {}

void ProcessCollector::Write(std::string& out) const {
  // A statistic that cannot be read is left out rather than shown as 0.
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    // Seconds and microseconds are summed apart, with no carry needed: 1.7 s user and 2.6 s system
    // give 3 + 1300000 / 1e6 = 4.3.
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    AppendPlain(out, "process_cpu_seconds_total",
                "Total user and system CPU time spent in seconds.", "counter", cpu);
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    AppendPlain(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge",
                static_cast<double>(rl.rlim_cur));
  }
  if (int64_t fds = self_.CountOpenFds(); fds >= 0) {
    AppendPlain(out, "process_open_fds", "Number of open file descriptors.", "gauge",
                static_cast<double>(fds));
  }
  // One read serves both memory families, so they describe the same moment; they stand apart below
  // because the families are written in name order.
  const auto statm = self_.Statm();
  const bool have_statm = statm.has_value();
  const double page = static_cast<double>(host::PageSize());
  if (have_statm) {
    AppendPlain(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                static_cast<double>(statm->resident_pages) * page);
  }
  // Zero means the start could not be read at construction; it is not tried again.
  if (start_time_seconds_ > 0) {
    AppendPlain(out, "process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.", "gauge",
                start_time_seconds_);
  }
  if (have_statm) {
    AppendPlain(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
                static_cast<double>(statm->size_pages) * page);
  }
}

void CounterView::Write(std::string& out) const {
  AppendPlain(out, name_, help_, "counter",
              static_cast<double>(count_.load(std::memory_order_relaxed)));
}

// ---- Exposition route ----

ExpositionHandler::ExpositionHandler(Registry& registry) : registry_(registry) {
  // The counters have their initial values by now, so a rendering on another thread may call Write
  // at once.
  registry_.Register(*this);
}

ExpositionReply ExpositionHandler::Serve(bool accept_gzip) {
  // Raised before the rendering, which calls this object's Write: a lone scrape reports itself as
  // 1 in flight.
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  ExpositionReply reply;
  registry_.Render(reply.body);
  if (accept_gzip) {
    std::string zipped;
    // Compressed into a second string, so that after a failure the plain body is still whole and
    // the encoding stays empty.
    if (GzipCompress(reply.body, zipped)) {
      reply.body.swap(zipped);
      reply.content_encoding = "gzip";
    } else {
      core::ERRORF("[metrics][Exposition] gzip failed, sending plain text\n");
    }
  }
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  requests_200_.fetch_add(1, std::memory_order_relaxed);
  return reply;
}

void ExpositionHandler::Write(std::string& out) const {
  AppendPlain(out, "promhttp_metric_handler_requests_in_flight",
              "Current number of scrapes being served.", "gauge",
              static_cast<double>(in_flight_.load(std::memory_order_relaxed)));
  expfmt::AppendHeader(out, "promhttp_metric_handler_requests_total",
                       "Total number of scrapes by HTTP status code.", "counter");
  // Pointers, because atomics cannot be copied into the table.
  const std::pair<std::string_view, const std::atomic<int64_t>*> codes[] = {
      {"200", &requests_200_}, {"500", &requests_500_}, {"503", &requests_503_}};
  for (const auto& [code, counter] : codes) {
    out += "promhttp_metric_handler_requests_total{code=\"";
    out += code;
    out += "\"} ";
    expfmt::AppendValue(out, static_cast<double>(counter->load(std::memory_order_relaxed)));
    out += '\n';
  }
}

// ---- Content negotiation and compression ----

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Setting bit 0x20 folds ASCII letters to lower case: 'G' (0x47) becomes 'g' (0x67). The size
  // check comes first because std::equal takes no end for b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// The q value of one Accept-Encoding element's parameters; 1 when absent,
// 0 when unreadable (an unreadable weight must not switch on a coding).
double QValue(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    // After the last parameter the rest becomes empty, which ends the loop even when that
    // parameter is skipped.
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    auto eq = p.find('=');
    if (eq == std::string_view::npos || !EqualsNoCase(Trim(p.substr(0, eq)), "q")) continue;
    std::string_view v = Trim(p.substr(eq + 1));
    double q = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), q);
    // The number must fill the whole value: "0.5" gives 0.5, while "0.5x" and an empty value give
    // 0.
    if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return 0;
    return q;
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  // -1 means not named in the header, as distinct from 0, named but refused.
  double gzip_q = -1, star_q = -1;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semi = element.find(';');
    std::string_view coding = Trim(element.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : QValue(element.substr(semi + 1));
    if (EqualsNoCase(coding, "gzip") || EqualsNoCase(coding, "x-gzip")) {
      gzip_q = std::max(gzip_q, q);
    } else if (coding == "*") {
      star_q = std::max(star_q, q);
    }
  }
  // A gzip entry outranks the wildcard: "gzip;q=0, *" is refused, "*;q=0.5" is accepted, and an
  // empty header is refused.
  return gzip_q >= 0 ? gzip_q > 0 : star_q > 0;
}

namespace {

// One deflate state per thread, reset for each body: initialising zlib costs
// about 256 KiB of allocation, which would dominate a small exposition.
struct Deflater {
  z_stream zs{};
  bool ok = false;
  Deflater() {
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // its own.
    ok = deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&zs);
  }
};

}  // namespace

bool GzipCompress(std::string_view text, std::string& out) {
  thread_local Deflater d;
  // When the set-up failed on this thread, every later call on it fails too, and Serve falls back
  // to plain text.
  if (!d.ok || deflateReset(&d.zs) != Z_OK) return false;
  // An upper bound for this input, so a single deflate call can finish the stream.
  out.resize(deflateBound(&d.zs, text.size()));
  d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  d.zs.avail_in = static_cast<uInt>(text.size());
  d.zs.next_out = reinterpret_cast<Bytef*>(out.data());
  d.zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&d.zs, Z_FINISH);
  // Anything but the end of the stream means incomplete output, which is dropped rather than
  // handed on.
  if (rc != Z_STREAM_END) {
    out.clear();
    return false;
  }
  // Cuts the buffer to the bytes written; the reset above set total_out back to zero, so it counts
  // this body alone.
  out.resize(d.zs.total_out);
  return true;
}

}  // namespace metrics
