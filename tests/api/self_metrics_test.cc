/*
 * Fills the agent's counters by hand, renders them once as Prometheus exposition text and compares
 * that text with the expected sample lines. The renderer gets the counters as pointers and the
 * queue length and spool directories as callbacks, so everything is set up before the single
 * write. The finished text is searched line by line, its help and type headers are counted against
 * each other, and promtool judges it last where it is installed. A separate case measures a spool
 * directory that does not exist.
 */
#include "api/self_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/pipeline.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// promtool's findings for an exposition text; empty when it is clean.
std::string Promtool(const std::string& text, const fs::path& dir) {
  const fs::path file = dir / "self.prom";
  support::WriteWhole(file, text);
  // The shell feeds the file to promtool's standard input, and 2>&1 folds its error stream into
  // the pipe so that messages from both streams are returned.
  FILE* pipe = ::popen(("promtool check metrics < " + file.string() + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int rc = ::pclose(pipe);
  // A failing exit or a death by signal always gives a non-empty string, even when promtool
  // printed nothing, so comparing the result with "" also catches a failed run.
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0 ? out : "status " + std::to_string(rc) + ": " + out;
}

TEST(SelfMetricsTest, CountersQueueSpoolAndGroupsWithHelpAndPromtoolClean) {
  support::TempRoot root;
  upload::TransferStats transfer;
  collect::SchedulerCounters builtin;
  control::PluginStats plugins;
  transfer.batch_samples_sent = 120;
  transfer.batch_samples_spooled = 30;
  transfer.samples_dropped = 2;
  transfer.samples_resent = 25;
  builtin.built_in_process_num = 150;
  plugins.AddProcessNum(7);
  builtin.groups.Record("df", 1500, 12, 1'700'000'000);
  // With zero samples the last-samples timestamp stays 0 below, while df, with 12 samples, shows
  // its own time; df's 1500 comes out as 1.5 seconds.
  builtin.groups.Record("klog", 3, 0, 1'700'000'005);  // a tick without samples
  const fs::path regular = root.path() / "resend";
  support::WriteWhole(regular / "1700000000", std::string(100, 'x'));
  support::WriteWhole(regular / "1700000060", std::string(50, 'x'));
  fs::create_directories(regular / "gray");  // a directory is no spool file
  SelfMetrics metrics(SelfMetricsSources{
      .transfer = &transfer,
      .builtin = &builtin,
      .plugins = &plugins,
      .queued = [] { return size_t{42}; },
      .spool_dirs =
          [&] {
            // The gray directory lies inside the regular one yet is its own route: regular is 100
            // + 50 = 150 bytes in 2 files, gray is 0.
            return std::vector<std::pair<std::string, std::string>>{
                {"regular", regular.string()}, {"gray", (regular / "gray").string()}};
          },
  });
  std::string text;
  metrics.Write(text);
  // The newline closing each string pins the whole value; without it, an expected 2 would also
  // match 25.
  for (const char* line : {
           "telvar3_agent_samples_collected_total{source=\"builtin\"} 150\n",
           "telvar3_agent_samples_collected_total{source=\"plugin\"} 7\n",
           "# TYPE telvar3_agent_samples_sent_total counter\ntelvar3_agent_samples_sent_total "
           "120\n",
           "telvar3_agent_samples_spooled_total 30\n",
           "telvar3_agent_samples_dropped_total 2\n",
           "telvar3_agent_samples_resent_total 25\n",
           "# TYPE telvar3_agent_queue_samples gauge\ntelvar3_agent_queue_samples 42\n",
           "telvar3_agent_spool_bytes{route=\"regular\"} 150\n",
           "telvar3_agent_spool_bytes{route=\"gray\"} 0\n",
           "telvar3_agent_spool_files{route=\"regular\"} 2\n",
           "telvar3_agent_group_duration_seconds{group=\"df\"} 1.5\n",
           "telvar3_agent_group_last_samples_timestamp_seconds{group=\"df\"} 1700000000\n",
           "telvar3_agent_group_last_samples_timestamp_seconds{group=\"klog\"} 0\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Every family says what it is.
  size_t types = 0, helps = 0;
  for (size_t at = text.find("# TYPE "); at != std::string::npos; at = text.find("# TYPE ", at + 1))
    ++types;
  for (size_t at = text.find("# HELP "); at != std::string::npos; at = text.find("# HELP ", at + 1))
    ++helps;
  EXPECT_EQ(helps, types);
  // The skip leaves the test at once, so it has to follow the checks that need no external tool.
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  EXPECT_EQ(Promtool(text, root.path()), "");
}

TEST(SelfMetricsTest, MissingSpoolDirectoryCountsAsEmpty) {
  const SpoolUsage usage = SpoolDirUsage("/nonexistent/telvar3/spool");
  EXPECT_EQ(usage.files, 0);
  EXPECT_EQ(usage.bytes, 0);
}

}  // namespace
}  // namespace api
