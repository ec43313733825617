// What the live page shows: the latest value and the recent points of every series the server
// received, and the last heartbeat calls, in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace devserver {

struct StoreLimits {
  int64_t window_seconds = 300;  // points older than a series' newest minus this are dropped
  size_t max_points = 300;       // per series: 5 minutes at one sample a second
  size_t max_series = 2000;      // past this the series updated longest ago is forgotten
  size_t max_calls = 50;         // heartbeat call lines kept
  size_t max_text = 256;         // bytes kept of a metric name, tags, endpoint or text value
};

// One sample as received; the texts are cut to StoreLimits::max_text when stored.
struct SampleIn {
  std::string_view metric;
  std::string_view tags;
  std::string_view endpoint;
  std::string_view type;  // "gauge/60s" or empty
  int64_t timestamp = 0;  // the sample's own time, seconds
};

// Thread-safe. Times passed in are wall-clock seconds, so tests choose them.
class SeriesStore {
 public:
  explicit SeriesStore(StoreLimits limits = {});

  // A series is metric + tags + endpoint; samples without a metric name are ignored. A sample
  // older than the series' latest one (a resent batch) adds a point but leaves the latest
  // value. Non-finite values show as the latest value but are not drawn.
  void AddNumber(const SampleIn& sample, double value, int64_t now);
  void AddText(const SampleIn& sample, std::string_view value, int64_t now);
  // One line per heartbeat call, as printed; the oldest goes past max_calls.
  void AddCall(std::string_view line, int64_t now);

  // The page's data, grouped by metric and sorted by metric, tags and endpoint:
  //   {"now": 1700000000, "window": 300, "series": 2, "forgotten": 0,
  //    "metrics": [{"metric": "cpu.idle", "series": [{"tags": "cpu=cpu0", "endpoint": "h",
  //                 "type": "gauge/60s", "time": 1700000000, "received": 1700000001,
  //                 "value": 97.5, "points": [[1699999999, 97], [1700000000, 97.5]]}]}],
  //    "calls": [{"time": 1700000001, "line": "12:00:01 HeartbeatAlive ..."}]}
  // A text series has "text" instead of "value"; a non-finite value is "value": null with
  // "text" "NaN", "+Inf" or "-Inf". Points are in time order; calls oldest first. Bytes that
  // are not UTF-8 become U+FFFD.
  std::string Json(int64_t now) const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // metric, tags, endpoint
  struct Point {
    int64_t t;
    double v;
  };
  struct Series {
    std::string type;
    int64_t time = 0;      // the latest sample's own time
    int64_t received = 0;  // when any sample of it last arrived
    bool has_latest = false;
    bool is_text = false;
    double value = 0;
    std::string text;
    int64_t newest = 0;  // newest point time; points before newest - window are dropped
    std::deque<Point> points;
  };
  struct Call {
    int64_t time;
    std::string line;
  };

  // REQUIRES: mu_ held. The series of a sample, made (and the stalest forgotten) when new.
  Series& Find(const SampleIn& sample);
  // Marks s received now; when sample is not older than its latest value, makes it the latest
  // (time and type; the caller sets the value) and says so.
  bool TakeLatest(Series& s, const SampleIn& sample, int64_t now);
  std::string Cut(std::string_view s) const;
  // The oldest point time kept next to a newest one.
  int64_t Oldest(int64_t newest) const;

  const StoreLimits limits_;
  mutable std::mutex mu_;  // guards everything below
  std::map<Key, Series> series_;
  std::deque<Call> calls_;
  int64_t forgotten_ = 0;
};

}  // namespace devserver
