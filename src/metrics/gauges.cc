/*
 * Keeps families of gauges and renders them as exposition text. The constructor prepares the name
 * and header, WithLabelValues finds or creates a child whose line prefix is already rendered, and
 * Write joins these with the current values. The lock mu_ guards the map of children, while the
 * values are relaxed atomics, so a gauge may change while Write runs under the shared lock.
 */
#include "metrics/gauges.h"

#include <mutex>

#include "core/log.h"
#include "core/mutex.h"

namespace metrics {

void Gauge::Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }

namespace {

std::string FullName(const GaugeOpts& opts) {
  std::string name;
  for (std::string_view part : {opts.name_space, opts.subsystem, opts.name}) {
    if (part.empty()) continue;
    // The separator waits until name holds something, so parts "agent", "" and "up" give
    // "agent_up".
    if (!name.empty()) name += '_';
    name += part;
  }
  return name;
}

}  // namespace

GaugeVec::GaugeVec(Registry& registry, const GaugeOpts& opts,
                   std::initializer_list<std::string_view> label_names, Exposure exposure)
    : registry_(registry),
      name_(FullName(opts)),
      label_names_(label_names.begin(), label_names.end()),
      counters_(registry.series()) {
  expfmt::AppendHeader(header_, name_, opts.help, "gauge");
  // Takes the normal creation path before Expose, so the family already has its child when it is
  // registered.
  if (label_names_.empty()) single_ = &WithLabelValues({});
  if (exposure == Exposure::kAtOnce) Expose();
}

GaugeVec::~GaugeVec() { registry_.Unregister(*this); }

void GaugeVec::Expose() {
  if (exposed_.load(std::memory_order_acquire)) return;
  (void)registry_.Register(*this);
  // Set whatever Register returned, so a refused registration is not tried again by later calls.
  exposed_.store(true, std::memory_order_release);
}

Gauge& GaugeVec::WithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != label_names_.size()) {
    core::ERRORF("[metrics][WithLabelValues] %s takes %d label values, got %d\n", name_,
                 static_cast<int>(label_names_.size()), static_cast<int>(values.size()));
    return discard_;
  }
  {
    core::ReaderMutexLock lock(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return it->second->gauge;
  }
  core::WriterMutexLock lock(mu_);
  // Looked up again because another thread may have added this child between the release of the
  // shared lock and here.
  auto it = children_.find(values);
  if (it != children_.end()) return it->second->gauge;
  // Reached only by label values without a child, so existing series keep working when the family
  // is full.
  if (children_.size() >= kMaxSeries) {
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    return discard_;
  }
  auto child = std::make_unique<Child>();
  child->prefix = name_;
  if (!values.empty()) {
    child->prefix += '{';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) child->prefix += ',';
      child->prefix += label_names_[i];
      child->prefix += "=\"";
      expfmt::AppendLabelValue(child->prefix, values[i]);
      child->prefix += '"';
    }
    child->prefix += '}';
  }
  child->prefix += ' ';
  // The map takes over the pointer, not the Child itself, so this reference stays valid after the
  // move.
  Gauge& gauge = child->gauge;
  children_.emplace(std::vector<std::string>(values.begin(), values.end()), std::move(child));
  return gauge;
}

bool GaugeVec::Remove(std::span<const std::string_view> values) {
  core::WriterMutexLock lock(mu_);
  auto it = children_.find(values);
  if (it == children_.end()) return false;
  children_.erase(it);
  counters_.expired.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void GaugeVec::Write(std::string& out) const {
  core::ReaderMutexLock lock(mu_);
  // A labelled family that has no children yet is not shown at all.
  if (children_.empty()) return;
  out += header_;
  for (const auto& [labels, child] : children_) {
    out += child->prefix;
    expfmt::AppendValue(out, child->gauge.Value());
    out.push_back('\n');
  }
}

}  // namespace metrics
