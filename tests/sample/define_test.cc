/*
 * Checks the metric catalogue from two sides: the prepared JSON text, both parsed and searched as
 * raw bytes, and the list of families behind it. The counts in the two views depend on each other,
 * so a metric added to or dropped from a family changes more than one test.
 */
#include "sample/define.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace sample::define {
namespace {

TEST(CatalogueTest, OverviewJsonShape) {
  const std::string& text = MetricOverviewJson();
  auto doc = nlohmann::ordered_json::parse(text);  // keeps the written key order
  std::vector<std::string> families;
  for (const auto& [k, v] : doc.items()) families.push_back(k);
  EXPECT_EQ(families, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory",
                                                "net", "process", "self_monitor", "socket"}));
  ASSERT_EQ(doc["cpu"].size(), 14u);
  EXPECT_EQ(doc["disk"].size(), 9u);
  EXPECT_EQ(doc["io"].size(), 8u);
  EXPECT_EQ(doc["load"].size(), 3u);
  EXPECT_EQ(doc["process"].size(), 10u);
  // Families without a list are written as null, not left out. Indexing a non-const document adds
  // a missing key as null, so it is the key list checked above that proves these five are present.
  for (const char* f : {"memory", "net", "socket", "kernel_log", "self_monitor"}) {
    EXPECT_TRUE(doc[f].is_null()) << f;
  }
  EXPECT_EQ(
      doc["cpu"][0].dump(),
      R"({"Name":"sys.host.cpu.usage","NameCHN":"cpu使用率","Annotation":"cpu usage percent"})");
  EXPECT_EQ(doc["process"][9]["Name"], "sys.host.process.count.status.z");
}

TEST(CatalogueTest, OverviewJsonEscapesAndKeepsUtf8) {
  const std::string& text = MetricOverviewJson();
  EXPECT_EQ(text.rfind(R"({"cpu":[{"Name":"sys.host.cpu.usage","NameCHN":"cpu使用率",)", 0), 0u);
  // The greater-than sign has to appear in its escaped form, while Chinese text stays as plain
  // UTF-8.
  EXPECT_NE(text.find(R"j("Annotation":"cpu number(soft_irq \u003e 50)")j"), std::string::npos);
  EXPECT_EQ(text.find('>'), std::string::npos);
  EXPECT_NE(text.find(R"("socket":null})"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("socket":null})"));
  EXPECT_NE(text.find("当前进总程数(Z状态)"), std::string::npos);
}

TEST(CatalogueTest, NamesAreUniqueAndUnlistedEntriesStayOut) {
  std::set<std::string_view> names;
  for (const auto& [family, list] : MetricOverview()) {
    if (!list) continue;
    for (const auto& m : *list) {
      EXPECT_TRUE(names.insert(m.name).second) << m.name;
      EXPECT_FALSE(m.annotation.empty()) << m.name;
    }
  }
  // The five lists hold 14 + 9 + 8 + 3 + 10 = 44 entries; a repeated name would make the set
  // smaller.
  EXPECT_EQ(names.size(), 44u);
  EXPECT_FALSE(names.contains(ProcTotalCount.name));
  EXPECT_FALSE(names.contains(ProcCountUsedPercent.name));
  EXPECT_EQ(DiskIoWait.name, "sys.host.disk.io.await");
}

}  // namespace
}  // namespace sample::define
