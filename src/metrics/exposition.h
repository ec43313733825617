// The metrics registry and its text exposition (format version 0.0.4), with
// the process's own statistics and the statistics of the exposition route.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "host/self_proc.h"

namespace metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Something that appends whole metric families to an exposition. Write is
// called concurrently from any number of exposition requests.
class Collector {
 public:
  virtual ~Collector() = default;
  // Families are written in ascending order of this key (the family name, or
  // the common prefix of a group of families written together).
  virtual std::string_view SortKey() const = 0;
  virtual void Write(std::string& out) const = 0;
};

// How many series the gauge families of one registry removed as stale and refused past their
// bound; read by the statistics.
struct SeriesCounters {
  std::atomic<int64_t> expired{0};
  std::atomic<int64_t> dropped{0};
};

// Collectors known to one exposition, written in ascending order of their keys whatever the
// order of registration. Collectors are not owned; one destroyed before the registry must be
// unregistered first (gauge families do it themselves).
class Registry {
 public:
  // Returns false (and registers nothing) when the key is already taken.
  bool Register(const Collector& collector);
  // Removes this collector (not another one of the same key); waits for renderings under way.
  void Unregister(const Collector& collector);
  bool IsRegistered(std::string_view sort_key) const;
  // Appends the whole exposition to out.
  void Render(std::string& out) const;

  SeriesCounters& series() { return series_; }
  const SeriesCounters& series() const { return series_; }

 private:
  SeriesCounters series_;
  mutable core::SharedMutex mu_;                                   // guards collectors_
  std::vector<const Collector*> collectors_ ABSL_GUARDED_BY(mu_);  // ascending by SortKey
  // Size of the last rendering, so the next one allocates its buffer once.
  mutable std::atomic<size_t> size_hint_{4096};
};

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes and
// process_start_time_seconds of the calling process, read through self at each Write.
class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(host::SelfProc self);
  std::string_view SortKey() const override { return "process_"; }
  void Write(std::string& out) const override;

 private:
  const host::SelfProc self_;
  double start_time_seconds_ = 0;  // fixed for the life of the process
};

// One counter without labels whose value is an atomic count kept elsewhere, read at each
// Write. The count must outlive the collector.
class CounterView final : public Collector {
 public:
  // name must end in "_total".
  CounterView(std::string name, std::string help, const std::atomic<int64_t>& count)
      : name_(std::move(name)), help_(std::move(help)), count_(count) {}
  std::string_view SortKey() const override { return name_; }
  void Write(std::string& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::atomic<int64_t>& count_;
};

struct ExpositionReply {
  int status = 200;
  std::string body;
  std::string_view content_type = kExpositionContentType;
  std::string_view content_encoding;  // "gzip" or empty
};

// Serves a registry and counts its own requests as
// promhttp_metric_handler_requests_total{code} and
// promhttp_metric_handler_requests_in_flight (registered into the same
// registry by the constructor). Thread-safe.
class ExpositionHandler final : public Collector {
 public:
  explicit ExpositionHandler(Registry& registry);
  ExpositionHandler(const ExpositionHandler&) = delete;
  ExpositionHandler& operator=(const ExpositionHandler&) = delete;

  // One request. The request being served is counted in flight while the body
  // is rendered and in the totals only after it.
  [[nodiscard]] ExpositionReply Serve(bool accept_gzip);

  std::string_view SortKey() const override { return "promhttp_metric_handler_"; }
  void Write(std::string& out) const override;

 private:
  Registry& registry_;
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> requests_200_{0};
  std::atomic<int64_t> requests_500_{0};
  std::atomic<int64_t> requests_503_{0};
};

// True when an Accept-Encoding header value admits gzip (a "gzip" or "x-gzip"
// coding, or "*", whose q value is not zero).
bool AcceptsGzip(std::string_view accept_encoding);

// Compresses text into a gzip member. Returns false on a zlib failure.
bool GzipCompress(std::string_view text, std::string& out);

namespace expfmt {
// Appends "# HELP name help\n# TYPE name type\n" with the help text escaped.
void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type);
// Appends a sample value in the shortest text that reads back exactly
// ("NaN", "+Inf" and "-Inf" for the special values).
void AppendValue(std::string& out, double v);
// Appends a label value with backslash, double quote and newline escaped.
void AppendLabelValue(std::string& out, std::string_view v);
}  // namespace expfmt

}  // namespace metrics
