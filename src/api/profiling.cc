/*
 * Registers the /debug/pprof routes and answers them from inside the running process. The router
 * calls the handlers long after AddProfilingRoutes has returned, so they hold what they need by
 * capture: the CPU profile a reference to the clock and a copy of the stop token, the command line
 * its own SelfProc. Symbol requests, by query or by body, go through LookUpSymbols and Demangle. A
 * CPU profile checks the period, loads the profiler library, lets it write to a temporary file
 * while the handler sleeps, and answers with the bytes of that file.
 */
#include "api/profiling.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/file.h"
#include "core/unique_fd.h"

namespace api {

namespace {

constexpr int kDefaultProfileSeconds = 30;
// A profile keeps a worker thread for its whole period, so this also bounds how long one request
// can hold it.
constexpr int kMaxProfileSeconds = 300;

HttpResponse NotAvailable(const HttpRequest&) {
  return HttpResponse::Text(501, std::string(kNoProfiler));
}

// Given no buffer, __cxa_demangle allocates the result with malloc, hence the free deleter.
// "_Z3foov" becomes "foo()"; a name that is not a mangled one, such as "main", sets a nonzero
// status and is returned unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "0x4a2b+0x4a3c" -> one "0x4a2b name" line per address that names a symbol.
std::string LookUpSymbols(std::string_view list) {
  std::string out;
  while (!list.empty()) {
    const size_t plus = list.find('+');
    std::string_view word = list.substr(0, plus);
    // The last word has no '+' after it; emptying the list there is what ends the loop.
    list = plus == std::string_view::npos ? std::string_view() : list.substr(plus + 1);
    // from_chars in base 16 takes no "0x" prefix: it would read the 0, stop at the x, and the
    // check below would drop the address.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uint64_t addr = 0;
    const auto r = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    // A word must be hexadecimal to its end and fit 64 bits. An empty or bad one is skipped
    // without failing the rest: "0x10+zz+0x20" still looks up two addresses.
    if (r.ec != std::errc() || r.ptr != word.data() + word.size()) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) {
      continue;
    }
    out += fmt::format("{:#x} {}\n", addr, Demangle(info.dli_sname));
  }
  return out;
}

#ifdef TELVAR3_HAVE_PROFILER
// The CPU profiler is opened when a profile is first asked for: linked in, it and its stack
// walker would stay mapped in every agent for a route that operators call rarely.
struct Profiler {
  int (*start)(const char* path) = nullptr;
  void (*stop)() = nullptr;
};

// The static is set up once, even with concurrent first requests, and a failed load is remembered
// too: later calls return null without trying again. The library is never closed, because the
// stored pointers lead into it.
const Profiler* LoadProfiler() {
  static const Profiler loaded = [] {
    Profiler p;
    void* lib = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return p;
    p.start = reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "ProfilerStart"));
    p.stop = reinterpret_cast<void (*)()>(::dlsym(lib, "ProfilerStop"));
    // Both functions or neither, so that callers need to test only start.
    if (p.start == nullptr || p.stop == nullptr) p = Profiler{};
    return p;
  }();
  return loaded.start != nullptr ? &loaded : nullptr;
}

HttpResponse CpuProfile(const HttpRequest& req, core::Clock& clock, std::stop_token stop) {
  int seconds = kDefaultProfileSeconds;
  if (const std::string s = req.QueryValue("seconds"); !s.empty()) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), seconds);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || seconds <= 0 ||
        seconds > kMaxProfileSeconds) {
      return HttpResponse::Text(400, fmt::format("seconds must be 1 to {}", kMaxProfileSeconds));
    }
  }
  const Profiler* profiler = LoadProfiler();
  if (profiler == nullptr) {
    return HttpResponse::Text(501,
                              std::string(kNoProfiler) + ": libprofiler.so.0 cannot be loaded");
  }
  std::string path = fmt::format("/tmp/telvar3-cpu-{}-XXXXXX", ::getpid());
  // mkstemp creates the file and writes the chosen name over the X's in path, so path is the real
  // name from here on.
  if (const core::UniqueFd created(::mkstemp(path.data())); created.get() < 0) {
    return HttpResponse::Text(500, "cannot create the profile file");
  }
  if (profiler->start(path.c_str()) == 0) {
    ::unlink(path.c_str());
    return HttpResponse::Text(500, "a CPU profile is already being taken");
  }
  const bool full = clock.SleepUntil(stop, clock.SteadyNow() + std::chrono::seconds(seconds));
  // Stopped before the file is read, since the profiler writes out its remaining data then, and
  // also when the wait was cut short.
  profiler->stop();
  // The outcome is held in data so that the file is removed before any of the answers below
  // returns.
  auto data = core::ToString(path);
  ::unlink(path.c_str());
  if (!full) return HttpResponse::Text(503, "the agent is stopping");
  if (!data) return HttpResponse::Text(500, "cannot read the profile: " + data.error().text);
  HttpResponse r = HttpResponse::Text(200, std::move(*data));
  r.content_type = "application/octet-stream";
  return r;
}
#endif

}  // namespace

// Tells how the build was configured, not whether the library loads: the profile route can still
// answer 501 when this is true.
bool CpuProfilerAvailable() {
#ifdef TELVAR3_HAVE_PROFILER
  return true;
#else
  return false;
#endif
}

void AddProfilingRoutes(Router& router, core::Clock& clock, std::stop_token stop,
                        host::SelfProc self) {
  // Profiles and symbols show the process's inside: trusted listeners only.
  const RouteOptions local{.local_only = true};
  router.Handle(
      "GET", "/debug/pprof/",
      [](const HttpRequest&) {
        std::string index =
            "profiles of this process:\n"
            "/debug/pprof/cmdline  the command line, arguments separated by NUL\n"
            "/debug/pprof/symbol   symbol names of program addresses (0x..+0x..)\n";
        if (CpuProfilerAvailable()) {
          index +=
              "/debug/pprof/profile  CPU profile (gperftools format), ?seconds=N, default 30\n";
        }
        index += "heap, block, threadcreate, mutex, stacks, trace: not available on this build\n";
        return HttpResponse::Text(200, std::move(index));
      },
      local);
  for (const char* name : {"heap", "block", "threadcreate", "mutex", "stacks", "trace"}) {
    router.Handle("GET", std::string("/debug/pprof/") + name, NotAvailable, local);
  }
#ifdef TELVAR3_HAVE_PROFILER
  router.Handle("GET", "/debug/pprof/profile",
                [&clock, stop](const HttpRequest& req) { return CpuProfile(req, clock, stop); },
                {.local_only = true, .blocking = true});
#else
  (void)clock;
  (void)stop;
  router.Handle("GET", "/debug/pprof/profile", NotAvailable, local);
#endif
  router.Handle(
      "GET", "/debug/pprof/cmdline",
      [self = std::move(self)](const HttpRequest&) {
        auto text = self.Cmdline();
        if (!text) return HttpResponse::Text(500, text.error().text);
        // Each argument ends with a NUL; dropping the last one leaves NULs between arguments only.
        if (!text->empty() && text->back() == '\0') text->pop_back();
        return HttpResponse::Text(200, std::move(*text));
      },
      local);
  router.Handle(
      "GET", "/debug/pprof/symbol",
      [](const HttpRequest& req) {
        if (req.query.empty()) return HttpResponse::Text(200, "num_symbols: 1\n");
        // The raw query is passed on, because its '+' signs separate the addresses.
        return HttpResponse::Text(200, LookUpSymbols(req.query));
      },
      local);
  router.Handle(
      "POST", "/debug/pprof/symbol",
      [](const HttpRequest& req) { return HttpResponse::Text(200, LookUpSymbols(req.body)); },
      // A body of addresses may be megabytes long.
      {.local_only = true, .blocking = true});
}

}  // namespace api
