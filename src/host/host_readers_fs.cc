// Mounted file systems: the filtered mount list and the space of each.
#include <set>
#include <unordered_map>
#include <utility>

#include "core/file.h"
#include "core/log.h"
#include "host/host_fs.h"
#include "host/host_readers.h"
#include "host/host_readers_internal.h"
#include "host/statfs_guard.h"

namespace host {

namespace ri = readers_internal;

MountList ParseMounts(std::string_view text, const core::CollectorConfig& cfg) {
  MountList list;
  // Position in list of each /dev device, which is listed once.
  std::unordered_map<std::string_view, size_t> dev_index;
  // Other devices are listed per mount point, but only once each: stacked mounts of the same
  // device on the same point (/dev/shm twice on some hosts) would double every sample.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  const ri::PatternList device_white(cfg.fs_device_whitelist);
  const ri::PatternList point_white(cfg.fs_mountpoint_whitelist);
  const ri::PatternList type_white(cfg.fs_type_whitelist);
  const ri::PatternList device_black(cfg.fs_device_blacklist);
  const ri::PatternList point_black(cfg.fs_mountpoint_blacklist);
  const ri::PatternList type_black(cfg.fs_type_blacklist);
  ri::ForEachLine(text, [&](std::string_view line) {
    std::string_view f[4];
    if (ri::SplitFields(line, f) < 4) return;
    const std::string_view device = f[0], mount_point = f[1], fs_type = f[2], options = f[3];

    if (!device_white.Check(device, true) && !point_white.Check(mount_point, true) &&
        !type_white.Check(fs_type, true)) {
      return;
    }
    if (!device_black.Check(device, false) || !point_black.Check(mount_point, false) ||
        !type_black.Check(fs_type, false)) {
      return;
    }

    // Only a leading "ro," counts; an options field of just "ro" does not.
    std::string read_only = options.starts_with("ro,") ? "1" : "0";
    if (device.starts_with("/dev")) {
      auto [it, inserted] = dev_index.try_emplace(device, list.size());
      if (!inserted) {
        // A device mounted twice (bind mounts, /boot and /) is reported
        // under its shortest mount point; the first flag stays.
        MountEntry& listed = list[it->second];
        if (mount_point.size() < listed.mount_point.size()) {
          listed.mount_point = std::string(mount_point);
        }
        return;
      }
    } else if (!seen.emplace(device, mount_point).second) {
      return;
    }
    list.push_back(MountEntry{std::string(device), std::string(mount_point), std::move(read_only)});
  });
  return list;
}

std::string MountPath(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // "\ooo" up to \377: one byte.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::expected<MountList, std::string> ListMountPoint(const HostFs& fs,
                                                     const core::CollectorConfig& cfg) {
  std::string text;
  auto read = core::ReadWholeFile(fs.Mounts(), &text);
  if (!read) return std::unexpected(std::move(read.error().text));
  return ParseMounts(text, cfg);
}

DeviceUsage DeviceUsageFrom(std::string_view device, std::string_view mount_point,
                            std::string_view read_only, const FsStat& st) {
  DeviceUsage u;
  u.mount_device = std::string(device);
  u.mount_point = std::string(mount_point);

  const uint64_t used_blocks = st.blocks - st.bfree;
  u.blocks_all = st.blocks * st.frsize;
  u.blocks_used = used_blocks * st.frsize;
  u.blocks_free = st.bavail * st.frsize;
  if (st.blocks != 0) {
    u.blocks_used_percent =
        static_cast<double>(used_blocks) * 100 / static_cast<double>(used_blocks + st.bavail);
  } else {
    u.blocks_used_percent = 100;
  }
  u.blocks_free_percent = 100 - u.blocks_used_percent;

  u.inodes_all = st.files;
  u.inodes_free = st.ffree;
  u.inodes_used = st.files - st.ffree;
  if (st.files != 0) {
    u.inodes_used_percent =
        static_cast<double>(u.inodes_used) * 100 / static_cast<double>(st.files);
  } else {
    u.inodes_used_percent = 100;
  }
  u.inodes_free_percent = 100 - u.inodes_used_percent;

  u.read_only = ri::ParseFloat(read_only).value_or(0);
  return u;
}

std::expected<DeviceUsage, std::string> BuildDeviceUsage(const HostFs& fs,
                                                         const std::string& device,
                                                         const std::string& mount_point,
                                                         const std::string& read_only) {
  auto st = SystemStatfs(fs.Root(mount_point));
  if (!st) return std::unexpected(std::move(st.error()));
  return DeviceUsageFrom(device, mount_point, read_only, *st);
}

}  // namespace host
