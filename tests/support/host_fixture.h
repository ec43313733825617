// Host seams for tests: a HostFs over the fixture host tree, and one over a
// temporary tree that a test writes itself. Tests never set HOST_PROC,
// HOST_SYS, HOST_ETC or HOST_VAR: they hand these to the code under test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/host_fs.h"

namespace support {

// A release whose /proc/diskstats lines have 20 fields (kernels from 5.5 on),
// as the fixture host's have.
inline constexpr std::string_view kFixtureRelease = "5.10.0-28-amd64";

// TELVAR3_SOURCE_DIR/tests/fixtures/rel. TELVAR3_SOURCE_DIR is defined for
// test programs only.
inline std::string FixturePath(std::string_view rel) {
  return std::string(TELVAR3_SOURCE_DIR) + "/tests/fixtures/" + std::string(rel);
}

// tests/fixtures/host (proc, sys and etc) with the given kernel release.
inline host::HostFs FixtureHost(std::string release = std::string(kFixtureRelease)) {
  return host::HostFs::UnderRoot(FixturePath("host"), std::move(release));
}

// A host tree of the test's own in a fresh temporary directory (proc, sys,
// etc and var under it, each made when first written), removed with the
// object.
class TempHost {
 public:
  explicit TempHost(std::string release = std::string(kFixtureRelease))
      : root_(MakeTempDir()), fs_(host::HostFs::UnderRoot(root_, std::move(release))) {}
  ~TempHost() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHost(const TempHost&) = delete;
  TempHost& operator=(const TempHost&) = delete;

  const host::HostFs& fs() const { return fs_; }
  const std::string& root() const { return root_; }

  // Writes text to root()/rel, making the directories on the way; the path.
  std::string Write(std::string_view rel, std::string_view text) const {
    const std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  void Mkdir(std::string_view rel) const {
    std::filesystem::create_directories(std::filesystem::path(root_) / rel);
  }
  void Remove(std::string_view rel) const {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root_) / rel, ec);
  }

 private:
  static std::string MakeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "telvar3-host-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::string();
    return tmpl;
  }

  const std::string root_;
  const host::HostFs fs_;
};

}  // namespace support
