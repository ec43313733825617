// Gauge families: the latest values of readings, served in the text exposition format. Each
// collector declares the families it sets and registers them into the registry it is given;
// only the exposition reads them.
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "metrics/exposition.h"

namespace metrics {

// One value. Set and Value are single relaxed atomic operations, safe from
// any thread.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double delta);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Full name namespace_subsystem_name (empty parts are left out) and help text.
struct GaugeOpts {
  std::string_view name_space;
  std::string_view subsystem;
  std::string_view name;
  std::string_view help;
};

// When a family joins its registry's exposition.
enum class Exposure {
  kAtOnce,  // at construction
  kLater,   // at the first Expose()
};

// A gauge family of one registry, exposed by it under the family's name. With label names its
// children are made on first use by their label values; without, it has one child, shown from
// the start. Children live as long as the family or until Remove, so a returned Gauge& may be
// kept by callers that never remove. At most kMaxSeries children: past that, new label values
// get a gauge that is never exposed. Removed and refused series are counted in the registry's
// series(). The registry must outlive the family, which leaves it when destroyed. Safe for
// concurrent use.
class GaugeVec final : public Collector {
 public:
  // Label values that change at every sync would otherwise grow the family, and the exposition,
  // without end.
  static constexpr size_t kMaxSeries = 10000;

  // A name already registered leaves the family out of the exposition.
  GaugeVec(Registry& registry, const GaugeOpts& opts,
           std::initializer_list<std::string_view> label_names,
           Exposure exposure = Exposure::kAtOnce);
  ~GaugeVec() override;
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  // Registers a family made with Exposure::kLater; later calls cost one atomic load.
  void Expose();

  // One value per label name, in order. A call with the wrong number of
  // values is a programming error: it is logged and gets a child that is
  // never exposed.
  Gauge& WithLabelValues(std::span<const std::string_view> values);
  Gauge& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  // Removes the child of these label values; references to it must no longer be used. False
  // when there is none.
  bool Remove(std::span<const std::string_view> values);
  bool Remove(std::initializer_list<std::string_view> values) {
    return Remove(std::span<const std::string_view>(values.begin(), values.end()));
  }
  // The child of a family without labels (a plain store, no lookup).
  void Set(double v) { single_->Set(v); }
  double Value() const { return single_->Value(); }

  const std::string& name() const { return name_; }
  size_t label_count() const { return label_names_.size(); }

  std::string_view SortKey() const override { return name_; }
  void Write(std::string& out) const override;

 private:
  struct Child {
    Gauge gauge;
    std::string prefix;  // `name{label="value",...} `, rendered once
  };
  // Orders children by their label values, compared value by value, and finds
  // them by a span of views without building a key.
  struct LabelsLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };

  Registry& registry_;
  std::atomic<bool> exposed_{false};
  std::string name_;
  std::string header_;  // HELP and TYPE lines
  std::vector<std::string> label_names_;
  Gauge discard_;  // handed out for calls with a wrong label count
  // The only child when there are no labels; otherwise &discard_, so that a
  // misused Set on a labelled family is harmless and never exposed.
  Gauge* single_ = &discard_;
  SeriesCounters& counters_;

  mutable core::SharedMutex mu_;  // guards children_ (not the values inside)
  std::map<std::vector<std::string>, std::unique_ptr<Child>, LabelsLess> children_
      ABSL_GUARDED_BY(mu_);
};

}  // namespace metrics
