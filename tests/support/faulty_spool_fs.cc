/*
 * Passes spool file operations to a wrapped file layer and injects failures on the way. Switches
 * for path operations are checked before the base is called, so a refused operation leaves the
 * real files untouched. Files opened through it come back wrapped in an Appender or Reader, which
 * hold a reference to this object and consult its atomic counters on each append or read. A test
 * can therefore change the faults of a file that is already open, and the object must outlive the
 * files it handed out.
 */
#include "support/faulty_spool_fs.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace support {
class FaultySpoolFs::Appender final : public upload::AppendFile {
 public:
  Appender(FaultySpoolFs& fs, std::unique_ptr<upload::AppendFile> base, std::string path)
      : fs_(fs), base_(std::move(base)), path_(std::move(path)) {}

  int64_t Size() const override { return base_->Size(); }

  std::expected<void, core::Error> Append(std::string_view data) override {
    // Takes what fits from the space left, like a file system that fills up
    // in the middle of a write.
    int64_t left = fs_.space_left.load();
    // A negative value means unlimited and skips the loop. Otherwise the bytes are reserved
    // atomically, so concurrent appenders can't spend the same space twice; a failed exchange
    // reloads left and take is worked out again. With 10 left and 25 bytes to write, 10 reach the
    // file, space_left becomes 0 and the caller gets ENOSPC.
    while (left >= 0) {
      int64_t take = std::min<int64_t>(left, static_cast<int64_t>(data.size()));
      if (fs_.space_left.compare_exchange_weak(left, left - take)) {
        if (take < static_cast<int64_t>(data.size())) {
          // The result is dropped because the caller gets ENOSPC either way.
          if (take > 0) (void)base_->Append(data.substr(0, static_cast<size_t>(take)));
          return std::unexpected(core::ErrnoError("write", path_, ENOSPC));
        }
        break;
      }
    }
    auto wrote = base_->Append(data);
    if (wrote && fs_.free_bytes.load() >= 0) fs_.free_bytes -= static_cast<int64_t>(data.size());
    return wrote;
  }

  std::expected<void, core::Error> Truncate(int64_t size) override {
    // Read before truncating, since the refund is the difference: cutting 100 bytes to 60 returns
    // 40 to space_left.
    int64_t before = base_->Size();
    auto r = base_->Truncate(size);
    if (r && fs_.space_left.load() >= 0 && before > size) fs_.space_left += before - size;
    return r;
  }

  std::expected<char, core::Error> LastByte() override { return base_->LastByte(); }

 private:
  FaultySpoolFs& fs_;
  std::unique_ptr<upload::AppendFile> base_;
  std::string path_;
};

class FaultySpoolFs::Reader final : public upload::ReadFile {
 public:
  Reader(FaultySpoolFs& fs, std::unique_ptr<upload::ReadFile> base, std::string path)
      : fs_(fs), base_(std::move(base)), path_(std::move(path)) {}

  std::expected<size_t, core::Error> Read(char* buf, size_t n) override {
    ++fs_.reads;
    int64_t failing = fs_.failing_reads.load();
    // A positive count is used up one per read, while a negative one is never decremented and so
    // fails every read. If other threads take the last failures first, the reloaded value is 0 and
    // this read goes to the base.
    while (failing != 0) {
      if (failing < 0) return std::unexpected(core::ErrnoError("read", path_, EIO));
      if (fs_.failing_reads.compare_exchange_weak(failing, failing - 1)) {
        return std::unexpected(core::ErrnoError("read", path_, EIO));
      }
    }
    return base_->Read(buf, n);
  }

 private:
  FaultySpoolFs& fs_;
  std::unique_ptr<upload::ReadFile> base_;
  std::string path_;
};

std::expected<void, core::Error> FaultySpoolFs::MkdirAll(const std::string& dir) {
  if (fail_mkdir) return std::unexpected(core::ErrnoError("mkdir", dir, EACCES));
  return base_.MkdirAll(dir);
}

bool FaultySpoolFs::Exists(const std::string& path) { return base_.Exists(path); }
upload::EntryKind FaultySpoolFs::KindOf(const std::string& path) { return base_.KindOf(path); }
upload::EntryInfo FaultySpoolFs::Info(const std::string& path) { return base_.Info(path); }

std::expected<int64_t, core::Error> FaultySpoolFs::FreeBytes(const std::string& dir) {
  if (fail_statfs) return std::unexpected(core::ErrnoError("statfs", dir, EIO));
  // Zero is a real answer, a full disk; only negative values defer to the base.
  if (const int64_t free = free_bytes.load(); free >= 0) return free;
  return base_.FreeBytes(dir);
}

std::expected<std::vector<std::string>, core::Error> FaultySpoolFs::List(const std::string& dir) {
  if (fail_list) return std::unexpected(core::ErrnoError("open", dir, EACCES));
  return base_.List(dir);
}

std::expected<void, core::Error> FaultySpoolFs::Create(const std::string& path) {
  if (fail_open_write) return std::unexpected(core::ErrnoError("open", path, EACCES));
  return base_.Create(path);
}

std::expected<std::unique_ptr<upload::AppendFile>, core::Error> FaultySpoolFs::OpenAppend(
    const std::string& path) {
  // Checked only on opening, so appenders already open keep writing.
  if (fail_open_write) return std::unexpected(core::ErrnoError("open", path, EACCES));
  auto f = base_.OpenAppend(path);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::make_unique<Appender>(*this, std::move(*f), path);
}

std::expected<std::unique_ptr<upload::ReadFile>, core::Error> FaultySpoolFs::OpenRead(
    const std::string& path) {
  if (fail_open_read) return std::unexpected(core::ErrnoError("open", path, EACCES));
  auto f = base_.OpenRead(path);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::make_unique<Reader>(*this, std::move(*f), path);
}

std::expected<void, core::Error> FaultySpoolFs::Remove(const std::string& path) {
  if (fail_remove) return std::unexpected(core::ErrnoError("remove", path, EACCES));
  // The size must be fetched first, as it can't be looked up once the file is gone.
  const upload::EntryInfo info = base_.Info(path);
  auto removed = base_.Remove(path);
  if (removed && info.size > 0 && free_bytes.load() >= 0) free_bytes += info.size;
  return removed;
}

}  // namespace support
