// The command lines of the host's processes tested for a literal as `pgrep -f` tests them, read
// relative to one open /proc directory so that a scan of many pids opens /proc once.
#pragma once

#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace host {

// A /proc directory held open. Reads go to the files at each call. Not copyable; the
// descriptor may be used from several threads.
class ProcDir {
 public:
  // proc_root opened as a directory; is_open() is false when it cannot be.
  explicit ProcDir(const std::string& proc_root);

  bool is_open() const { return fd_.get() >= 0; }
  // Whether pgrep -f would match the process of pid_name: its whole command line (arguments
  // joined by spaces), or its short name when it has none (a kernel thread, a zombie), taken
  // from comm when given and else from its comm file. False when neither can be read.
  bool FullLineHas(std::string_view pid_name, std::string_view literal,
                   const std::string* comm) const;

 private:
  core::UniqueFd fd_;
};

// What `pgrep -f <literal>` prints over every process under proc_root: the ids whose line
// FullLineHas the literal, one per line in the directory's order; empty when proc_root cannot
// be listed.
std::string PgrepFullLikeUnder(std::string_view literal, const std::string& proc_root);

}  // namespace host
