// Scoped changes of process-wide state that host-reading tests need: an
// environment variable (the host roots), the recorded kernel release and the
// collector section of the configuration. Each puts the old value back when
// it goes out of scope. Not thread-safe: tests that use them run alone.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "confine/cgroup.h"
#include "core/config.h"

namespace support {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// HOST_PROC, HOST_SYS and HOST_ETC pointed at root/proc, root/sys, root/etc.
struct ScopedHostRoots {
  explicit ScopedHostRoots(const std::string& root)
      : proc("HOST_PROC", root + "/proc"),
        sys("HOST_SYS", root + "/sys"),
        etc("HOST_ETC", root + "/etc") {}
  ScopedEnv proc, sys, etc;
};

class ScopedRelease {
 public:
  explicit ScopedRelease(std::string release) : old_(host::ReleaseVersion()) {
    host::SetReleaseVersion(std::move(release));
  }
  ~ScopedRelease() { host::SetReleaseVersion(old_); }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;

 private:
  std::string old_;
};

class ScopedCollectorConfig {
 public:
  explicit ScopedCollectorConfig(const core::CollectorConfig& collector) : old_(core::Config()) {
    auto cfg = std::make_shared<core::GlobalConfig>(*old_);
    cfg->collector = collector;
    core::SetConfig(cfg);
  }
  ~ScopedCollectorConfig() { core::SetConfig(old_); }
  ScopedCollectorConfig(const ScopedCollectorConfig&) = delete;
  ScopedCollectorConfig& operator=(const ScopedCollectorConfig&) = delete;

 private:
  std::shared_ptr<const core::GlobalConfig> old_;
};

}  // namespace support
