// The live page's store: bounded rings and series count, grouping by metric, and JSON that
// survives whatever texts the samples carry.
#include "series_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "live_page.h"

namespace devserver {
namespace {

using nlohmann::json;

// The arrival clock the tests hand to the store, fixed so that received times can be compared
// exactly. Sample timestamps here are mostly tiny numbers such as 1 or 20, far outside any window
// ending at kNow, so points are only kept because the window is measured from the series' own
// newest sample.
constexpr int64_t kNow = 1700000000;

// The default endpoint puts samples with equal metric and tags into one series; pass another
// endpoint to get a second one.
SampleIn Sample(std::string_view metric, std::string_view tags, int64_t t,
                std::string_view endpoint = "h1") {
  return {.metric = metric, .tags = tags, .endpoint = endpoint, .type = "gauge/1s", .timestamp = t};
}

json Parse(const SeriesStore& store, int64_t now = kNow) {
  return json::parse(store.Json(now));  // throws, failing the test, on anything but JSON
}

// The one series of a store that holds one.
json Only(const json& j) {
  // These are EXPECT_* because ASSERT_* can only be used in a function that returns void.
  EXPECT_EQ(j["metrics"].size(), 1u);
  EXPECT_EQ(j["metrics"][0]["series"].size(), 1u);
  return j["metrics"][0]["series"][0];
}

// A point is an array with its time first. The stored order is kept, so comparing the result also
// checks that points come out sorted by time.
std::vector<int64_t> Times(const json& series) {
  std::vector<int64_t> out;
  for (const auto& p : series["points"]) out.push_back(p[0].get<int64_t>());
  return out;
}

TEST(SeriesStoreTest, RingKeepsTheLastPointsWithinTheWindow) {
  struct Case {
    const char* name;
    StoreLimits limits;
    std::vector<int64_t> times;  // one sample each, in arrival order
    std::vector<int64_t> kept;
  };
  // In "time bound" the newest time is 21 and the window 10, so the cutoff is 11: 15 stays while
  // 0, 5 and 10 go. In "late then count bound" the sample at 30 makes four points for a bound of
  // three, and 16 goes although 20 arrived first.
  const Case cases[] = {
      {"count bound", {.window_seconds = 1000, .max_points = 3}, {1, 2, 3, 4, 5}, {3, 4, 5}},
      {"time bound", {.window_seconds = 10, .max_points = 100}, {0, 5, 10, 15, 21}, {15, 21}},
      // A resent older batch inside the window is drawn; one older than it is not.
      {"late inside", {.window_seconds = 10, .max_points = 100}, {20, 25, 16}, {16, 20, 25}},
      // The count bound drops the oldest point, not the first to arrive.
      {"late then count bound", {.window_seconds = 100, .max_points = 3}, {20, 25, 16, 30},
       {20, 25, 30}},
      {"late outside", {.window_seconds = 10, .max_points = 100}, {20, 25, 3}, {20, 25}},
      // Nothing overflows near the lowest timestamp.
      {"lowest",
       {.window_seconds = 10, .max_points = 100},
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1},
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1}},
  };
  for (const Case& c : cases) {
    // A fresh store for each case, fed under one metric, tag set and endpoint, so that Only()
    // finds exactly one series.
    SeriesStore store(c.limits);
    for (int64_t t : c.times) store.AddNumber(Sample("m", "", t), static_cast<double>(t), kNow);
    EXPECT_EQ(Times(Only(Parse(store))), c.kept) << c.name;
  }
}

// Value and time follow the sample timestamp, while "received" follows arrival: the batch at 90
// moves "received" to kNow + 1 but leaves 1.5 and 100 in place, and still adds its point.
TEST(SeriesStoreTest, LatestValueIsTheNewestSampleNotTheLastArrived) {
  SeriesStore store;
  store.AddNumber(Sample("m", "", 100), 1.5, kNow);
  store.AddNumber(Sample("m", "", 90), 7, kNow + 1);  // a resent batch
  // Rendering at kNow + 2 keeps the clock given to Json() distinct from both arrival times, so
  // "received" cannot match by accident.
  json s = Only(Parse(store, kNow + 2));
  EXPECT_EQ(s["value"], 1.5);
  EXPECT_EQ(s["time"], 100);
  EXPECT_EQ(s["received"], kNow + 1);
  EXPECT_EQ(s["type"], "gauge/1s");
  EXPECT_EQ(s["points"].size(), 2u);
}

// JSON has no spelling for NaN or the infinities, so "value" is null and "text" carries the
// reading. The finite sample at time 1 comes first so that the expected {1} shows two things: the
// later point was left out and the earlier one survived.
TEST(SeriesStoreTest, NonFiniteValuesShowButAreNotDrawn) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{std::nan(""), "NaN"},
                        {std::numeric_limits<double>::infinity(), "+Inf"},
                        {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (const Case& c : cases) {
    SeriesStore store;
    store.AddNumber(Sample("m", "", 1), 4, kNow);
    store.AddNumber(Sample("m", "", 2), c.value, kNow);
    json s = Only(Parse(store));
    EXPECT_TRUE(s["value"].is_null()) << c.text;
    EXPECT_EQ(s["text"], c.text);
    EXPECT_EQ(Times(s), std::vector<int64_t>{1}) << c.text;
  }
}

TEST(SeriesStoreTest, SeriesAreGroupedByMetricAndSorted) {
  SeriesStore store;
  // A series is metric + tags + endpoint: two hosts never share one line.
  store.AddNumber(Sample("sys.host.cpu.usage", "cpu=cpu1", 1), 1, kNow);
  store.AddNumber(Sample("load.1min", "", 1), 0.5, kNow);
  store.AddNumber(Sample("sys.host.cpu.usage", "cpu=cpu0", 1), 2, kNow);
  store.AddNumber(Sample("sys.host.cpu.usage", "cpu=cpu0", 1, "h0"), 3, kNow);
  // Same metric, tags and endpoint as the sample with value 2, only newer, so it updates that
  // series instead of adding one.
  store.AddNumber(Sample("sys.host.cpu.usage", "cpu=cpu0", 2), 4, kNow);
  store.AddText(Sample("plugin.status", "", 1), "all good", kNow);
  store.AddNumber(Sample("", "nameless", 1), 1, kNow);  // ignored

  json j = Parse(store);
  // Seven samples went in; one repeats an existing series and one has no metric, which leaves
  // five.
  EXPECT_EQ(j["series"], 5);
  std::vector<std::string> layout;
  for (const auto& group : j["metrics"]) {
    for (const auto& s : group["series"]) {
      // Flattening in output order lets one comparison check the sort by metric, then tags, then
      // endpoint. Empty tags leave two bars together, as in "load.1min||h1".
      layout.push_back(group["metric"].get<std::string>() + "|" + s["tags"].get<std::string>() +
                       "|" + s["endpoint"].get<std::string>());
    }
  }
  EXPECT_EQ(layout, (std::vector<std::string>{
                        "load.1min||h1", "plugin.status||h1", "sys.host.cpu.usage|cpu=cpu0|h0",
                        "sys.host.cpu.usage|cpu=cpu0|h1", "sys.host.cpu.usage|cpu=cpu1|h1"}));
  ASSERT_EQ(j["metrics"].size(), 3u);
  EXPECT_EQ(j["metrics"][2]["series"][1]["value"], 4);
  EXPECT_EQ(j["metrics"][1]["series"][0]["text"], "all good");
  // A text series has no "value" key at all, unlike a non-finite number, whose key is present and
  // null.
  EXPECT_FALSE(j["metrics"][1]["series"][0].contains("value"));
}

// Samples b and c carry the same timestamp, so arrival is what makes b the stalest when d needs
// room.
TEST(SeriesStoreTest, SeriesCountIsBoundedByForgettingTheStalest) {
  SeriesStore store({.max_series = 3});
  store.AddNumber(Sample("a", "", 1), 1, kNow);
  store.AddNumber(Sample("b", "", 1), 1, kNow + 1);
  store.AddNumber(Sample("c", "", 1), 1, kNow + 2);
  store.AddNumber(Sample("a", "", 2), 1, kNow + 3);  // a is fresh again; b is now the stalest
  store.AddNumber(Sample("d", "", 1), 1, kNow + 4);
  json j = Parse(store);
  std::vector<std::string> names;
  for (const auto& g : j["metrics"]) names.push_back(g["metric"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(j["series"], 3);
  // Four series were seen and three are held, so one is counted as forgotten.
  EXPECT_EQ(j["forgotten"], 1);
}

TEST(SeriesStoreTest, CallsKeepTheLastFewOldestFirst) {
  SeriesStore store({.max_calls = 2});
  store.AddCall("12:00:01 HeartbeatAlive one", kNow + 1);
  store.AddCall("12:00:02 MonitorItems two", kNow + 2);
  store.AddCall("12:00:03 ReportVersion three", kNow + 3);
  json calls = Parse(store)["calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["line"], "12:00:02 MonitorItems two");
  // The time is the clock passed to AddCall, not something read out of the line.
  EXPECT_EQ(calls[1]["time"], kNow + 3);
}

TEST(SeriesStoreTest, HostileTextsComeBackExactlyAsValidJson) {
  const std::vector<std::string> texts = {
      R"(quote " backslash \ slash /)",
      "controls \x01\x1f\t\n\r end",
      "<img src=x onerror=alert(1)></script><script>alert(2)</script>",
      "\xe2\x80\xa8 line and paragraph separators \xe2\x80\xa9",
      "ünïcødé ✓",
  };
  // Each text goes through every free-text place: metric, tags, endpoint, text value and call
  // line. The second metric is named "text", so no entry in the list may be exactly that word or
  // the two groups would merge.
  for (const std::string& t : texts) {
    SeriesStore store;
    store.AddNumber(Sample(t, t, 1, t), 1, kNow);
    store.AddText(Sample("text", "", 1), t, kNow);
    store.AddCall(t, kNow);
    const std::string out = store.Json(kNow);
    EXPECT_EQ(out.find('\n'), std::string::npos);  // every control character escaped
    json j = json::parse(out);
    ASSERT_EQ(j["metrics"].size(), 2u);
    // Sorted by metric: "text" may come first.
    const bool text_first = j["metrics"][0]["metric"] == "text";
    const json& numeric = j["metrics"][text_first ? 1 : 0];
    EXPECT_EQ(numeric["metric"], t);
    EXPECT_EQ(numeric["series"][0]["tags"], t);
    EXPECT_EQ(numeric["series"][0]["endpoint"], t);
    EXPECT_EQ(j["metrics"][text_first ? 0 : 1]["series"][0]["text"], t);
    EXPECT_EQ(j["calls"][0]["line"], t);
  }
}

// The limit of 8 bounds the bytes kept from the input, not the length of the output. "abcdef" is 6
// bytes and the check mark needs 3 more, so the cut backs up to 6 and the ellipsis brings the
// result to 9. The broken metric is 5 bytes going in and 9 once both bad bytes are replaced.
TEST(SeriesStoreTest, BrokenUtf8AndLongTextsStayValid) {
  SeriesStore store({.max_text = 8});
  store.AddNumber(Sample("bad\xff\xfe", "", 1), 1, kNow);
  // Cut at 8 bytes would split the three-byte check mark at bytes 7 to 9.
  store.AddText(Sample("long", "", 1), "abcdef\xe2\x9c\x93xyz", kNow);
  json j = Parse(store);
  EXPECT_EQ(j["metrics"][0]["metric"], "bad\xef\xbf\xbd\xef\xbf\xbd");    // U+FFFD each
  EXPECT_EQ(j["metrics"][1]["series"][0]["text"], "abcdef\xe2\x80\xa6");  // then an ellipsis
}

// These are plain substring searches over the whole page, so a banned word fails the test even
// inside a script comment or a string.
TEST(LivePageTest, PageLoadsNothingFromOutsideAndWritesNoMarkupFromData) {
  const std::string page(LivePageHtml());
  EXPECT_EQ(page.find("://"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page.find("outerHTML"), std::string::npos);
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(page.find("document.write"), std::string::npos);
  // The two positive checks keep the bans above from passing on an empty page. The pattern stops
  // before the closing bracket so that fetch may take options.
  EXPECT_NE(page.find("fetch('series.json'"), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
}

}  // namespace
}  // namespace devserver
