// The heartbeat answers the development server hands out, read from a JSON file:
//
//   {
//     "plugins":       [ {"Id": 1, "ScriptName": "check_a.sh", "ScriptMD5": "...", ...} ],
//     "processes":     [ {"ProcessName": "sshd", "ProcessType": 1} ],
//     "ports":         [ 22, 8080 ],
//     "keyword_rules": [ {"Id": 1, "Name": "Out of memory", "ShortName": "oom"} ]
//   }
//
// Entries carry the fields of MonitorItem, MonitorProcess and
// KernelLogConfResponse.KlogConf; keys match without regard to case. Every
// key is optional; keys starting with "_" are comments. Unknown keys are
// errors, so a misspelt field is not silently dropped.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "telvar3.pb.h"

namespace devserver {

struct HeartbeatAnswers {
  telvar3::MonitorItemsResponse monitor;  // plugins, processes and ports
  telvar3::KernelLogConfResponse rules;   // keyword rules
};

[[nodiscard]] std::expected<HeartbeatAnswers, std::string> ParseAnswers(std::string_view json);

// "2 plugins, 1 processes, 2 ports, 1 keyword rules"
std::string Summary(const HeartbeatAnswers& answers);

// The answers of one file, re-read when the file changes. A change that does
// not parse is reported once and the previous answers stay in use.
// Thread-safe.
class AnswerFile {
 public:
  // An empty path gives empty answers for ever. Reports go to `log`.
  AnswerFile(std::string path, std::FILE* log);

  // The first read; an error here should stop the server.
  [[nodiscard]] std::expected<void, std::string> Load();
  // The current answers, after re-reading the file if it changed.
  std::shared_ptr<const HeartbeatAnswers> Get();

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::expected<Stamp, std::string> StampOf() const;
  std::expected<std::shared_ptr<const HeartbeatAnswers>, std::string> Read() const;

  const std::string path_;
  std::FILE* const log_;

  std::mutex mu_;  // State below is protected by mu_
  std::shared_ptr<const HeartbeatAnswers> current_;
  Stamp stamp_;  // of the file as last looked at, parsed or not
  bool missing_reported_ = false;
};

}  // namespace devserver
