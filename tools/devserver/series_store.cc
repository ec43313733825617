/*
 * Keeps the samples received lately in bounded memory and renders them as one JSON string. A
 * number or a text takes the lock, finds or makes its series by a cut key, and replaces the latest
 * value unless it is older; a finite number also joins a time-ordered deque trimmed by count and
 * age. The private helpers take no lock, so the public methods lock mu_ once before using them.
 * Rendering copies under the same lock and serialises after releasing it.
 */
#include "series_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace devserver {

SeriesStore::SeriesStore(StoreLimits limits) : limits_(limits) {}

// With max_text 5, the six bytes of "abcdé" are cut inside the last character, so end steps back
// from 5 to 4 and the result is "abcd…". The ellipsis comes on top of max_text.
std::string SeriesStore::Cut(std::string_view s) const {
  if (s.size() <= limits_.max_text) return std::string(s);
  // Back to the start of a UTF-8 sequence, so the cut leaves no broken character behind.
  size_t end = limits_.max_text;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "\u2026";
}

int64_t SeriesStore::Oldest(int64_t newest) const {
  // Timestamps come off the wire: saturate instead of overflowing near the int64 minimum.
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  return newest < lowest + limits_.window_seconds ? lowest : newest - limits_.window_seconds;
}

SeriesStore::Series& SeriesStore::Find(const SampleIn& sample) {
  // The key is built from the cut texts, so long names that agree up to the cut and are both cut
  // share one series.
  Key key{Cut(sample.metric), Cut(sample.tags), Cut(sample.endpoint)};
  if (auto it = series_.find(key); it != series_.end()) return it->second;
  if (series_.size() >= limits_.max_series && !series_.empty()) {
    // A linear scan, only when full: a series that stopped coming makes room for a new one.
    auto stalest = series_.begin();
    for (auto it = series_.begin(); it != series_.end(); ++it) {
      // On a tie the first in key order goes.
      if (it->second.received < stalest->second.received) stalest = it;
    }
    series_.erase(stalest);
    ++forgotten_;
  }
  return series_[std::move(key)];
}

bool SeriesStore::TakeLatest(Series& s, const SampleIn& sample, int64_t now) {
  // Set even for an old sample, so a series that only gets resent data still counts as fresh when
  // room is needed.
  s.received = now;
  // An equal timestamp passes, so the later arrival wins. has_latest lets the first sample in
  // whatever its time, even below the initial 0.
  if (s.has_latest && sample.timestamp < s.time) return false;
  s.has_latest = true;
  s.time = sample.timestamp;
  s.type = Cut(sample.type);
  return true;
}

void SeriesStore::AddNumber(const SampleIn& sample, double value, int64_t now) {
  // Find adds a series to an empty map whatever the limit, so a limit of 0 has to be caught here.
  if (sample.metric.empty() || limits_.max_series == 0) return;
  std::lock_guard lock(mu_);
  Series& s = Find(sample);
  if (TakeLatest(s, sample, now)) {
    s.is_text = false;
    s.value = value;
    s.text.clear();
  }
  if (!std::isfinite(value) || limits_.max_points == 0) return;
  // With newest 1000 and a window of 300, a sample at 699 is dropped and one at 700 is kept.
  if (!s.points.empty() && sample.timestamp < Oldest(s.newest)) return;
  s.newest = s.points.empty() ? sample.timestamp : std::max(s.newest, sample.timestamp);
  // In time order, so that the count bound drops the oldest point, not the first to arrive: a
  // resent batch lands among the points of its time.
  const auto at = std::upper_bound(s.points.begin(), s.points.end(), sample.timestamp,
                                   [](int64_t t, const Point& p) { return t < p.t; });
  // With max_points 3 and points at 10, 20 and 30, a sample at 15 goes in second and the loop
  // below drops 10; a sample at 5 would be dropped itself.
  s.points.insert(at, {sample.timestamp, value});
  while (!s.points.empty() &&
         (s.points.size() > limits_.max_points || s.points.front().t < Oldest(s.newest))) {
    s.points.pop_front();
  }
}

void SeriesStore::AddText(const SampleIn& sample, std::string_view value, int64_t now) {
  if (sample.metric.empty() || limits_.max_series == 0) return;
  std::lock_guard lock(mu_);
  Series& s = Find(sample);
  if (TakeLatest(s, sample, now)) {
    // Number points already held stay; is_text only decides which latest value Json shows.
    s.is_text = true;
    s.text = Cut(value);
  }
}

void SeriesStore::AddCall(std::string_view line, int64_t now) {
  if (limits_.max_calls == 0) return;
  std::lock_guard lock(mu_);
  calls_.push_back({now, Cut(line)});
  while (calls_.size() > limits_.max_calls) calls_.pop_front();
}

std::string SeriesStore::Json(int64_t now) const {
  using nlohmann::json;
  json metrics = json::array();
  json calls = json::array();
  int64_t count = 0;
  int64_t forgotten = 0;
  {
    std::lock_guard lock(mu_);
    count = static_cast<int64_t>(series_.size());
    forgotten = forgotten_;
    const std::string* current = nullptr;
    for (const auto& [key, s] : series_) {
      const auto& [metric, tags, endpoint] = key;
      // The map sorts by metric first, so equal metrics are adjacent and a change of name starts a
      // new group. The pointer into the key stays valid while the lock is held.
      if (current == nullptr || *current != metric) {
        metrics.push_back({{"metric", metric}, {"series", json::array()}});
        current = &metric;
      }
      json one = {{"tags", tags},   {"endpoint", endpoint},   {"type", s.type},
                  {"time", s.time}, {"received", s.received}, {"points", json::array()}};
      if (s.is_text) {
        one["text"] = s.text;
      } else if (std::isfinite(s.value)) {
        one["value"] = s.value;
      } else {
        one["value"] = nullptr;
        // NaN is tested first because it compares false with 0 and would otherwise come out as
        // "-Inf".
        one["text"] = std::isnan(s.value) ? "NaN" : (s.value > 0 ? "+Inf" : "-Inf");
      }
      json& points = one["points"];
      for (const Point& p : s.points) {
        if (p.t >= Oldest(s.newest)) points.push_back({p.t, p.v});
      }
      metrics.back()["series"].push_back(std::move(one));
    }
    for (const Call& c : calls_) calls.push_back({{"time", c.time}, {"line", c.line}});
  }
  json out = {{"now", now},
              {"window", limits_.window_seconds},
              {"series", count},
              {"forgotten", forgotten},
              {"metrics", std::move(metrics)},
              {"calls", std::move(calls)}};
  // Cut does not check its bytes, and the default error handler would throw on invalid UTF-8.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace devserver
