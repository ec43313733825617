/*
 * Implements the spool's file layer on POSIX calls. Create, OpenAppend and OpenRead all go through
 * OpenRegular, which opens and checks a path and returns the descriptor with its stat data. The
 * append file starts from that size and then tracks it itself, so Append, Truncate and LastByte
 * depend on each other through size_. Failures come back as core::Error, except in the lstat and
 * stat queries, which fold them into a missing result.
 */
#include "upload/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/unique_fd.h"

namespace upload {

using core::UniqueFd;
namespace {

// Whatever matches no test, such as a block or character device, becomes kDevice. kMissing never
// comes from here; callers set it when lstat fails.
EntryKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kRegular;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  if (S_ISFIFO(mode)) return EntryKind::kFifo;
  if (S_ISSOCK(mode)) return EntryKind::kSocket;
  return EntryKind::kDevice;
}

// Opens path as a regular file only. O_NONBLOCK keeps the open of a FIFO from waiting for a
// writer; O_NOFOLLOW refuses a link (ELOOP), so nothing outside the spool is read or written.
std::expected<std::pair<UniqueFd, struct stat>, core::Error> OpenRegular(const std::string& path,
                                                                         int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
  if (fd < 0) {
    // Saved at once, since building the error may run calls that overwrite errno.
    const int err = errno;
    core::Error e = core::ErrnoError("open", path, err);
    if (err == ELOOP) e.code = core::Error::Code::kNotRegular;
    return std::unexpected(std::move(e));
  }
  // Owned before the checks below, so each early return closes the descriptor.
  UniqueFd owned(fd);
  struct stat st;
  // Asks the open descriptor, not the path, so the file checked is the file opened even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(core::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(core::Error{core::Error::Code::kNotRegular,
                                       "open " + path + ": not a regular file (" +
                                           std::string(EntryKindName(KindOfMode(st.st_mode))) +
                                           ")"});
  }
  return std::pair<UniqueFd, struct stat>(std::move(owned), st);
}

// size_ is never read again from the disk, so it is right only while nobody else changes the
// file's length.
class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(UniqueFd fd, std::string path, int64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}

  int64_t Size() const override { return size_; }

  // Loops because write may take only part of the data. At size 100, if 4 of 10 bytes land before
  // the disk fills, the call fails with Size() at 104; a caller that noted 100 beforehand can undo
  // it with Truncate(100).
  std::expected<void, core::Error> Append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(core::ErrnoError("write", path_, errno));
      }
      size_ += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  std::expected<void, core::Error> Truncate(int64_t size) override {
    // No seek is needed afterwards: the descriptor is opened with O_APPEND, so the next write goes
    // to the new end. size_ changes only on success.
    if (::ftruncate(fd_.get(), size) != 0)
      return std::unexpected(core::ErrnoError("truncate", path_, errno));
    size_ = size;
    return {};
  }

  std::expected<char, core::Error> LastByte() override {
    if (size_ == 0) return std::unexpected(core::Error{core::Error::Code::kIo, "empty file"});
    char c;
    ssize_t n;
    do {
      // Offsets start at 0, so a file of 100 bytes is read at 99. pread leaves the file position
      // alone.
      n = ::pread(fd_.get(), &c, 1, size_ - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(core::ErrnoError("read", path_, errno));
    // The file became shorter than size_ after it was opened.
    if (n == 0) return std::unexpected(core::Error{core::Error::Code::kIo, "empty file"});
    return c;
  }

 private:
  UniqueFd fd_;
  std::string path_;
  int64_t size_;
};

class PosixReadFile final : public ReadFile {
 public:
  PosixReadFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // May return fewer than n bytes before the end, so callers loop until 0. The descriptor keeps
  // the position between calls; an interrupted read is retried.
  std::expected<size_t, core::Error> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return std::unexpected(core::ErrnoError("read", path_, errno));
    }
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

class Posix final : public SpoolFs {
 public:
  std::expected<void, core::Error> MkdirAll(const std::string& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Only ec decides: create_directories also returns false when the directory already exists,
    // which is a success here.
    if (ec)
      return std::unexpected(
          core::Error{core::Error::Code::kIo, "mkdir " + dir + ": " + ec.message()});
    return {};
  }

  // stat follows links, so a link to a missing target gives false here but kSymlink from KindOf.
  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  EntryKind KindOf(const std::string& path) override {
    struct stat st;
    // Any lstat failure reads as missing, a denied search permission included.
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::kMissing;
    return KindOfMode(st.st_mode);
  }

  EntryInfo Info(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return EntryInfo{};
    const EntryKind kind = KindOfMode(st.st_mode);
    // Other kinds report size 0, because their st_size does not count spool data.
    return EntryInfo{kind, kind == EntryKind::kRegular ? static_cast<int64_t>(st.st_size) : 0};
  }

  std::expected<int64_t, core::Error> FreeBytes(const std::string& dir) override {
    struct statvfs st;
    int rc;
    do {
      rc = ::statvfs(dir.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(core::ErrnoError("statfs", dir, errno));
    // Blocks are counted in units of f_frsize: 1000 available blocks of 4096 bytes give 4096000.
    // Both factors are widened before multiplying.
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }

  std::expected<std::vector<std::string>, core::Error> List(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(core::ErrnoError("open", dir, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    // Taken before closedir, which may change errno. After an error the names read so far are
    // dropped.
    int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(core::ErrnoError("readdirent", dir, err));
    return names;
  }

  std::expected<void, core::Error> Create(const std::string& path) override {
    // Without O_EXCL or O_TRUNC an existing file passes with its content intact. The descriptor
    // closes when opened goes out of scope.
    auto opened = OpenRegular(path, O_WRONLY | O_CREAT);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return {};
  }

  std::expected<std::unique_ptr<AppendFile>, core::Error> OpenAppend(
      const std::string& path) override {
    // Read access too: the last byte is looked at before appending.
    auto opened = OpenRegular(path, O_RDWR | O_APPEND | O_CREAT);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const int64_t size = opened->second.st_size;
    return std::make_unique<PosixAppendFile>(std::move(opened->first), path, size);
  }

  std::expected<std::unique_ptr<ReadFile>, core::Error> OpenRead(const std::string& path) override {
    auto opened = OpenRegular(path, O_RDONLY);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::make_unique<PosixReadFile>(std::move(opened->first), path);
  }

  std::expected<void, core::Error> Remove(const std::string& path) override {
    // Removes a link itself, not its target. A path that is already gone is an error.
    if (::unlink(path.c_str()) != 0)
      return std::unexpected(core::ErrnoError("remove", path, errno));
    return {};
  }
};

}  // namespace

std::string_view EntryKindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::kMissing:
      return "missing";
    case EntryKind::kRegular:
      return "regular file";
    case EntryKind::kDirectory:
      return "directory";
    case EntryKind::kSymlink:
      return "symbolic link";
    case EntryKind::kFifo:
      return "fifo";
    case EntryKind::kDevice:
      return "device";
    case EntryKind::kSocket:
      return "socket";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

SpoolFs& PosixSpoolFs() {
  // Built on the first call; the language makes that initialization thread-safe.
  static Posix fs;
  return fs;
}

}  // namespace upload
