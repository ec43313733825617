/*
 * Reads a file from offset 0 to its end into a reused buffer, opening it on demand and dropping
 * the descriptor when a read fails.
 */
#include "host/kept_open_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/mutex.h"

namespace host {

KeptOpenFile::~KeptOpenFile() {
  core::MutexLock lock(mu_);
  CloseLocked();
}

void KeptOpenFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::string_view, KeptOpenFile::Error> KeptOpenFile::ReadLocked() {
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      const int err = errno;
      return std::unexpected(Error{core::Sprintf("open %s: %s", path_, std::strerror(err)), err});
    }
  }
  size_t len = 0;
  for (;;) {
    // Keeps at least 4096 bytes free for each read: an empty buffer grows to 4096, then 12288.
    if (buf_.size() - len < 4096) buf_.resize(buf_.size() * 2 + 4096);
    const ssize_t n = ::pread(fd_, buf_.data() + len, buf_.size() - len, static_cast<off_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      CloseLocked();
      return std::unexpected(Error{core::Sprintf("read %s: %s", path_, std::strerror(err)), err});
    }
    // The view points into buf_, so it holds only until the next read, under mu_.
    if (n == 0) return std::string_view(buf_.data(), len);
    len += static_cast<size_t>(n);
  }
}

}  // namespace host
