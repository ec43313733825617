// The resend spool: batches the transfer service did not take are appended to
// files named after their creation time (Unix seconds) in a spool directory,
// one JSON sample per line; a refill task per directory reads ready files back
// in chunks of 1000, sends them, and deletes each file once all of it is
// delivered. Files older than resend.retentiontime are deleted unsent.
//
// Delivery is at least once: a file given up part-way is read again from its
// first line by a later pass.
//
// Space: each directory holds at most resend.maxsize MiB of spool files (plus one batch) and
// leaves resend.minfree MiB free on its file system; past either, the oldest files are deleted
// unsent, the current file last. Stores check before writing; the refill's scans re-count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/config_store.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "upload/file_ops.h"
#include "upload/send_retry.h"
#include "upload/sender.h"
#include "upload/stats.h"

namespace upload {

// `FileOperate`: true while a batch is being appended to the file.
using FileOperate = bool;

struct FileStateLock {
  core::Mutex mu;  // guards is_writing
  FileOperate is_writing ABSL_GUARDED_BY(mu) = false;
  std::string file_name;
};

// `FileStateMap`: bare file name -> FileStateLock, each entry living one hour
// from its last change; expired entries are swept every ten hours. An absent
// or expired entry reads as "not being written". Safe for concurrent use.
class FileStateMap {
 public:
  static constexpr int64_t kLifetime = 3600;
  static constexpr int64_t kSweepEvery = 36000;

  explicit FileStateMap(core::Clock& clock) : clock_(clock) {}

  // Sets the flag and renews the entry's lifetime.
  void ModifyFileState(const std::string& name, FileOperate writing);
  FileOperate GetFileState(const std::string& name);
  size_t Size();

 private:
  struct Entry {
    std::shared_ptr<FileStateLock> lock;
    int64_t expires = 0;
  };
  void SweepLocked(int64_t now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  core::Clock& clock_;
  core::Mutex mu_;  // State below is protected by mu_
  std::unordered_map<std::string, Entry> map_ ABSL_GUARDED_BY(mu_);
  int64_t next_sweep_ ABSL_GUARDED_BY(mu_) = 0;
};

struct SpoolOptions {
  SpoolFs* fs = nullptr;  // defaults to the real file system
  // The refill task's wait before each pass while spool files are ready (and the shortest wait).
  std::chrono::milliseconds refill_period{1000};
  // Failed reads after which a file is given up for the pass.
  int max_failed_reads = 10;
};

// A spool file that the refill may read: its name and the time it carries.
struct ReadyFile {
  int64_t stamp = 0;
  std::string name;
  bool operator==(const ReadyFile&) const = default;
};

// resend.maxsize and resend.minfree in bytes; 0 where the key is 0 or less (no limit).
struct SpaceLimits {
  int64_t max_bytes = 0;
  int64_t min_free = 0;
  bool any() const { return max_bytes > 0 || min_free > 0; }
};
SpaceLimits SpaceLimitsOf(const core::ResenderConfig& resend);

// Both spools (regular and gray) of one process: they share StoreTimeStamp,
// the file states and LatestFileName. Stores run under the batcher's lock, one
// at a time; refill tasks run beside them.
class Spool {
 public:
  static constexpr size_t kChunkSize = 1000;
  static constexpr int64_t kPauseUnit = 33;  // random pauses of 0 to 32 seconds
  static constexpr size_t kBufferSize = 4096;
  // The longest spool line that is parsed; a longer one is skipped as a bad line, so that a
  // file without line feeds cannot make the refill hold it all in memory.
  static constexpr uint64_t kMaxLineBytes = 1 << 20;
  // Skipped entries remembered so that each is logged once; more are skipped unlogged.
  static constexpr size_t kMaxSkippedPaths = 1024;
  // The longest a refill task sleeps when no file is due and no batch is stored: it catches
  // files put into the directory by hand, a wall clock stepped ahead and a changed splittime.
  static constexpr std::chrono::seconds kIdleRecheck{60};

  // Refilled batches leave through sender, which must outlive the spool.
  Spool(core::ConfigStore& config, core::Clock& clock, TransferStats& stats, Sender& sender,
        SpoolOptions options = {});
  // Stops and joins the refill tasks.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // ---- store side ----

  // Appends the batch to the current file of dir. Reports nothing back.
  // REQUIRES: no other store runs at the same time (the batcher's lock).
  void StartToStore(SampleSpan batch, const std::string& dir);
  // The name of the file to store into, or "" on failure.
  std::string GetDataFileName(const std::string& dir, int64_t now);
  void StoreThroughBuff(const std::string& path, SampleSpan batch);

  // ---- refill side ----

  // The ready files of dir (age past resend.splittime, not being written),
  // oldest first; deletes the files past resend.retentiontime. With next_due, also the Unix
  // second at which a file left out becomes ready or expires (now for one being written);
  // nullopt when there is none.
  std::vector<ReadyFile> GetFileNameArr(const std::string& dir, int64_t now,
                                        std::optional<int64_t>* next_due = nullptr);
  // Starts the refill task of dir and returns at once. The task is named after the route
  // of dir ("refill" or "refill-gray"). It passes every refill_period while files are ready;
  // otherwise it sleeps until a store, the next file's due time or kIdleRecheck.
  void StartFillPointTimer(const std::string& dir);
  // One refill pass over dir: the ready files from the newest, stopping at the
  // first that could not be delivered. Returns the Unix second the next pass is due: now
  // when files were ready, the next file's due time, or nullopt for an empty spool.
  std::optional<int64_t> FillPass(std::stop_token stop, const std::string& dir);
  // Sends one file and deletes it; true when every chunk was delivered.
  bool ReadThroughBuff(const std::string& path, std::stop_token stop = {});
  // One chunk with up to three attempts; route "gray" sends with UpdateGray.
  bool SendData(SampleSpan chunk, std::string_view route, std::stop_token stop = {});
  // The route of the spool directory dir: "gray" for resend.datadirgray, "" (the regular
  // service) for any other directory, whatever its name says.
  std::string_view RouteOf(std::string_view dir) const;
  // True when the newest ready file of resend.datadir is not LatestFileName.
  bool CheckLatestFileChange();

  // Stops the refill tasks and waits for them.
  void Stop();

  // The running byte total of dir's spool files as the space limits see it; -1 before the
  // first count.
  int64_t SpoolBytes(const std::string& dir);

  int64_t LatestFileName() const { return latest_file_name_.load(); }
  int64_t StoreTimeStamp() const { return store_time_stamp_.load(); }
  FileStateMap& FileStates() { return file_states_; }

 private:
  enum class ReadOutcome { kDelivered, kNotDelivered, kUnreadable };
  ReadOutcome ReadOne(const std::string& path, std::string_view route, std::stop_token stop);
  bool PersistentSend(SampleSpan chunk, std::string_view route, std::stop_token stop);
  bool Pause(std::stop_token stop, std::chrono::milliseconds d);
  std::shared_ptr<const core::GlobalConfig> Cfg() const { return config_.Get(); }
  // True for an entry among the spool files that is no regular file (a directory, a link, a
  // FIFO, a device): it is neither read nor written; logged once per path.
  bool SkipNotRegular(const std::string& path);
  bool SkipNotRegular(const std::string& path, EntryKind kind);

  // A spool file of a directory with its size.
  struct SizedFile {
    int64_t stamp = 0;
    std::string name;
    int64_t size = 0;
  };
  // The running total of one directory's spool files, kept by stores and deletions and set
  // again by every scan.
  struct DirSpace {
    int64_t bytes = 0;
    bool counted = false;
  };
  // Deletes the oldest spool files of dir until the limits hold again, the store's target file
  // name last; yields the name to store into (a new file when the target had to go).
  // REQUIRES: called by stores only (the batcher's lock).
  std::string MakeRoom(const std::string& dir, std::string name, int64_t now);
  // The spool files of dir (numeric names, regular files), oldest first; nothing when dir
  // cannot be listed.
  std::optional<std::vector<SizedFile>> ListSized(const std::string& dir);
  // Deletes the spool file for space, logs it with the reason and counts it; its size is
  // taken off space and given to free. False when it could not be deleted.
  // REQUIRES: space_mu_ held.
  bool RemoveForSpace(std::string_view op, const std::string& dir, const SizedFile& f,
                      const SpaceLimits& limits, DirSpace& space, std::optional<int64_t>& free);
  // Free bytes of dir's file system when resend.minfree is set; nothing otherwise or on error.
  std::optional<int64_t> FreeBytes(std::string_view op, const std::string& dir,
                                   const SpaceLimits& limits);
  void AddBytes(const std::string& dir, int64_t delta);
  // The scan's part: sets dir's total to kept_bytes and, past a limit, deletes the oldest of
  // due_files (taking them out of it).
  void TrimOnScan(const std::string& dir, int64_t kept_bytes, const SpaceLimits& limits,
                  std::vector<SizedFile>& due_files);
  void LogSkippedOnce(const std::string& path, EntryKind kind);
  // A fresh wake source in slot, for the stores from now on to stop.
  std::stop_source ArmWake(std::stop_source& slot);
  // Stops every refill task's wake source: a batch was stored.
  void WakeRefills();
  // The refill's sleep before its next pass; false when stop was requested.
  bool RefillWait(std::stop_token stop, const std::stop_source& woken,
                  std::chrono::nanoseconds wait);

  core::ConfigStore& config_;
  core::Clock& clock_;
  TransferStats& stats_;
  Sender& sender_;
  const SpoolOptions options_;
  SpoolFs& fs_;
  FileStateMap file_states_;
  // Written only by stores, which never overlap; atomic for readers.
  std::atomic<int64_t> store_time_stamp_{0};
  std::atomic<int64_t> latest_file_name_{0};
  core::Mutex skipped_mu_;  // guards skipped_
  std::set<std::string> skipped_ ABSL_GUARDED_BY(skipped_mu_);
  core::Mutex wake_mu_;  // guards refill_wakes_ and the sources they hold
  std::vector<std::shared_ptr<std::stop_source>> refill_wakes_ ABSL_GUARDED_BY(wake_mu_);
  // Taken by stores (under the batcher's lock) and by the refill's scans, never around a send.
  core::Mutex space_mu_;  // guards space_
  std::map<std::string, DirSpace> space_ ABSL_GUARDED_BY(space_mu_);

  // The refill tasks; declared last, so they are stopped before the state above goes.
  core::TaskGroup tasks_;
};

// One spool line into mv, reusing the storage of mv's texts. Accepts what
// sample::ParseMetricValueJson accepts and fails with the same errors.
[[nodiscard]] std::expected<void, core::JsonError> ParseSpoolLine(std::string_view line,
                                                                  Sample& mv);

// Parses a spool file name: a decimal integer with an optional sign.
[[nodiscard]] std::expected<int64_t, std::string> ParseSpoolName(std::string_view name);

}  // namespace upload
