// A small closed-loop HTTP load generator for the API comparison script: C connections, each
// sending one request after another on its own kept-alive libcurl handle for D seconds, then
// one line: requests, requests/s, p50 and p99 latency in microseconds, and failures.
//
// Usage: http_load URL [-m METHOD] [-b BODY_FILE] [-H HEADER]... [-c CONNECTIONS] [-d SECONDS]
//        [-g] (ask for gzip)
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Turns the command line into one Options value that the worker threads only read, and gives each
// worker its own Result, so the request loop needs no lock. main fixes one end time for all
// workers, joins them, and only then merges, sorts and prints what they recorded. Libcurl's global
// setup must come before the first thread and its cleanup after the last.
struct Options {
  std::string url;
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  int connections = 1;
  int seconds = 10;
  bool gzip = false;
};

// Claims the whole chunk as consumed; any smaller return value would make libcurl abort the
// transfer with a write error.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Result {
  std::vector<int64_t> micros;
  int64_t failures = 0;
};

void Worker(const Options& o, std::chrono::steady_clock::time_point end, Result& r) {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& line : o.headers) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, o.url.c_str());
  // "*" matches every host, so proxy settings in the environment cannot reroute the load.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  if (o.gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (o.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    // Libcurl keeps this pointer and does not copy the body, so Options must outlive the worker.
    // The explicit size lets a body with zero bytes go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, o.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
  }
  // The end time is tested only between requests, so one already started runs to completion and
  // still counts.
  while (std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const auto took = std::chrono::steady_clock::now() - start;
    // Without a response the status stays 0. Failed requests add no latency, so the percentiles
    // and the rate cover 2xx answers only.
    if (rc != CURLE_OK || status < 200 || status >= 300) {
      ++r.failures;
      continue;
    }
    r.micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

[[noreturn]] void UsageAndExit() {
  std::fputs(
      "usage: http_load URL [-m METHOD] [-b BODY_FILE] [-H HEADER]... [-c CONNECTIONS] "
      "[-d SECONDS] [-g]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the value after an option and moves i past it, so the main loop does not read it as an
    // option itself.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) UsageAndExit();
      return argv[++i];
    };
    if (a == "-m") {
      o.method = next();
    } else if (a == "-b") {
      std::ifstream in(next(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      o.body = ss.str();
    } else if (a == "-H") {
      o.headers.push_back(next());
    } else if (a == "-c") {
      o.connections = std::max(1, std::atoi(next().c_str()));
    } else if (a == "-d") {
      o.seconds = std::max(1, std::atoi(next().c_str()));
    } else if (a == "-g") {
      o.gzip = true;
    } else if (o.url.empty() && !a.starts_with("-")) {
      o.url = a;
    } else {
      UsageAndExit();
    }
  }
  if (o.url.empty()) UsageAndExit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<Result> results(static_cast<size_t>(o.connections));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  {
    std::vector<std::jthread> threads;
    // The vector has its full size already, so these references stay valid; leaving the block
    // joins the threads.
    for (auto& r : results) threads.emplace_back([&o, end, &r] { Worker(o, end, r); });
  }
  std::vector<int64_t> all;
  int64_t failures = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.micros.begin(), r.micros.end());
    failures += r.failures;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    // With 200 latencies, p50 reads index 100; the min keeps the index inside the array.
    return all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("%zu %.1f %lld %lld %lld\n", all.size(),
              static_cast<double>(all.size()) / o.seconds, static_cast<long long>(pct(0.50)),
              static_cast<long long>(pct(0.99)), static_cast<long long>(failures));
  curl_global_cleanup();
  return 0;
}
