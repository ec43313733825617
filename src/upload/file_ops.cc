/*
 * Implements SpoolFs with POSIX calls. Posix opens a descriptor and hands it to a PosixAppendFile
 * or PosixReadFile, which owns it from then on and closes it in its destructor. Failures come back
 * as FsError text, while a write, pread or read interrupted by a signal is repeated. An append
 * file tracks its size in memory, starting from fstat at open and moved by Append and Truncate;
 * LastByte takes its offset from that number.
 */
#include "upload/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace upload {
namespace {

// Takes err as an argument so that a caller can save errno before a cleanup call overwrites it.
FsError Errno(std::string_view op, const std::string& path, int err) {
  return FsError{std::string(op) + " " + path + ": " + std::strerror(err)};
}

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, std::string path, int64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  ~PosixAppendFile() override { ::close(fd_); }

  int64_t Size() const override { return size_; }

  std::expected<void, FsError> Append(std::string_view data) override {
    while (!data.empty()) {
      // write may take only part of the data: if 5000 of 8192 bytes go out, the next turn offers
      // the other 3192. Since size_ grows with each part, it still counts the bytes that reached
      // the file when a later part fails.
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Errno("write", path_, errno));
      }
      size_ += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  std::expected<void, FsError> Truncate(int64_t size) override {
    if (::ftruncate(fd_, size) != 0) return std::unexpected(Errno("truncate", path_, errno));
    // Updated only after ftruncate succeeded, so a failed cut leaves the old size standing.
    size_ = size;
    return {};
  }

  std::expected<char, FsError> LastByte() override {
    if (size_ == 0) return std::unexpected(FsError{"empty file"});
    char c;
    ssize_t n;
    do {
      n = ::pread(fd_, &c, 1, size_ - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(Errno("read", path_, errno));
    // Zero bytes means the file now ends before size_, for instance because another process cut
    // it.
    if (n == 0) return std::unexpected(FsError{"empty file"});
    return c;
  }

 private:
  int fd_;
  std::string path_;
  int64_t size_;
};

class PosixReadFile final : public ReadFile {
 public:
  PosixReadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadFile() override { ::close(fd_); }

  std::expected<size_t, FsError> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      // A count below n is a normal result, so the caller must go by the count.
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return std::unexpected(Errno("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

class Posix final : public SpoolFs {
 public:
  std::expected<void, FsError> MkdirAll(const std::string& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(FsError{"mkdir " + dir + ": " + ec.message()});
    return {};
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    // Every stat failure counts as absent, including a dangling link or a parent that may not be
    // searched.
    return ::stat(path.c_str(), &st) == 0;
  }

  bool IsDirectory(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::expected<std::vector<std::string>, FsError> List(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(Errno("open", dir, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    // Saved first because closedir may change errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(Errno("readdirent", dir, err));
    return names;
  }

  std::expected<void, FsError> Create(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(Errno("open", path, errno));
    ::close(fd);
    return {};
  }

  std::expected<std::unique_ptr<AppendFile>, FsError> OpenAppend(const std::string& path) override {
    // Read access too: the last byte is looked at before appending.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(Errno("open", path, errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(Errno("stat", path, err));
    }
    return std::make_unique<PosixAppendFile>(fd, path, st.st_size);
  }

  std::expected<std::unique_ptr<ReadFile>, FsError> OpenRead(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Errno("open", path, errno));
    return std::make_unique<PosixReadFile>(fd, path);
  }

  std::expected<void, FsError> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(Errno("remove", path, errno));
    return {};
  }
};

}  // namespace

SpoolFs& PosixSpoolFs() {
  // Built on the first call, which the language makes thread-safe.
  static Posix fs;
  return fs;
}

}  // namespace upload
