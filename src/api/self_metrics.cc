/*
 * Writes the agent's own counters and gauges as text exposition. Write appends the families to out
 * in a fixed order, each as a header followed by its samples: AppendOne does both for a family
 * with a single unlabelled value, while labelled families call AppendHeader once and AppendSample
 * per label value. The figures come from the atomics, callbacks and snapshots behind sources_. A
 * source that is not set gives 0 or a header without samples, so the set of families stays the
 * same.
 */
#include "api/self_metrics.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace api {

namespace {

using metrics::expfmt::AppendHeader;
using metrics::expfmt::AppendLabelValue;
using metrics::expfmt::AppendValue;

// With an empty label the line is "name 5"; otherwise it is name{source="builtin"} 5. Only the
// label's value goes through AppendLabelValue; the name and the label are written as they stand.
void AppendSample(std::string& out, std::string_view name, std::string_view label,
                  std::string_view label_value, double value) {
  out += name;
  if (!label.empty()) {
    out += '{';
    out += label;
    out += "=\"";
    AppendLabelValue(out, label_value);
    out += "\"}";
  }
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

void AppendOne(std::string& out, std::string_view name, std::string_view help,
               std::string_view type, double value) {
  AppendHeader(out, name, help, type);
  AppendSample(out, name, "", "", value);
}

// Relaxed loads read each counter by itself, so the figures of one exposition need not belong to
// the same instant.
template <typename T>
double Load(const std::atomic<T>* counter) {
  return counter == nullptr ? 0 : static_cast<double>(counter->load(std::memory_order_relaxed));
}

}  // namespace

SpoolUsage SpoolDirUsage(const std::string& dir) {
  SpoolUsage usage;
  std::error_code ec;
  // A directory that cannot be opened sets ec and the loop never starts, leaving zeros. An error
  // while advancing ends the loop and keeps what was counted so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat does not follow symbolic links, so a link is skipped like a subdirectory rather than
    // counted as its target. A file that vanished after it was listed fails here and is skipped
    // too.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++usage.files;
    usage.bytes += st.st_size;
  }
  return usage;
}

void SelfMetrics::Write(std::string& out) const {
  const upload::TransferStats* t = sources_.transfer;
  const collect::SchedulerCounters* b = sources_.builtin;

  AppendHeader(out, "telvar3_agent_samples_collected_total",
               "Samples the agent collected: by its own collector groups, or decoded from plugin "
               "output.",
               "counter");
  AppendSample(out, "telvar3_agent_samples_collected_total", "source", "builtin",
               b == nullptr ? 0 : Load(&b->built_in_process_num));
  AppendSample(
      out, "telvar3_agent_samples_collected_total", "source", "plugin",
      sources_.plugins == nullptr ? 0 : static_cast<double>(sources_.plugins->PluginProcessNum()));
  AppendOne(out, "telvar3_agent_samples_dropped_total",
            "Samples dropped because the send queue was full.", "counter",
            t == nullptr ? 0 : Load(&t->samples_dropped));
  AppendOne(out, "telvar3_agent_samples_resent_total",
            "Spooled samples that a refill delivered to the transfer service.", "counter",
            t == nullptr ? 0 : Load(&t->samples_resent));
  AppendOne(out, "telvar3_agent_samples_sent_total",
            "Samples the batcher delivered to the transfer service.", "counter",
            t == nullptr ? 0 : Load(&t->batch_samples_sent));
  AppendOne(out, "telvar3_agent_samples_spooled_total",
            "Samples the batcher appended to a spool directory (once per directory).", "counter",
            t == nullptr ? 0 : Load(&t->batch_samples_spooled));

  AppendOne(out, "telvar3_agent_queue_samples",
            "Samples waiting in the send queue and the current batch.", "gauge",
            sources_.queued ? static_cast<double>(sources_.queued()) : 0);

  // Each directory is scanned once, before either spool family is written, so bytes and file
  // counts come from the same scan. Two loops follow because the samples of a family must stay
  // together under its header.
  std::vector<std::pair<std::string, SpoolUsage>> spools;
  if (sources_.spool_dirs) {
    for (const auto& [route, dir] : sources_.spool_dirs()) {
      spools.emplace_back(route, SpoolDirUsage(dir));
    }
  }
  AppendHeader(out, "telvar3_agent_spool_bytes", "Bytes of the spool files of each route.",
               "gauge");
  for (const auto& [route, usage] : spools) {
    AppendSample(out, "telvar3_agent_spool_bytes", "route", route,
                 static_cast<double>(usage.bytes));
  }
  AppendHeader(out, "telvar3_agent_spool_files", "Spool files of each route.", "gauge");
  for (const auto& [route, usage] : spools) {
    AppendSample(out, "telvar3_agent_spool_files", "route", route,
                 static_cast<double>(usage.files));
  }

  // One snapshot serves both group families, so they list the same groups.
  const auto groups =
      b == nullptr ? std::map<std::string, collect::GroupTick>{} : b->groups.Snapshot();
  AppendHeader(out, "telvar3_agent_group_duration_seconds",
               "Time the collectors of each group took at its last tick.", "gauge");
  for (const auto& [name, tick] : groups) {
    // Converted to double before dividing, which keeps the fraction: 1500 ms is written as 1.5 s.
    AppendSample(out, "telvar3_agent_group_duration_seconds", "group", name,
                 static_cast<double>(tick.duration_ms) / 1000);
  }
  AppendHeader(out, "telvar3_agent_group_last_samples_timestamp_seconds",
               "Unix time of the last tick of each group that gave samples (0: none yet).",
               "gauge");
  for (const auto& [name, tick] : groups) {
    AppendSample(out, "telvar3_agent_group_last_samples_timestamp_seconds", "group", name,
                 static_cast<double>(tick.last_samples_unix));
  }
}

}  // namespace api
