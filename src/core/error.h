// The agent's one error type: a code for callers that branch on the kind of failure, and the text
// that is logged or returned.
#pragma once

#include <string>
#include <string_view>

namespace core {

struct Error {
  enum class Code {
    kIo,           // a read, write or other call failed
    kNotFound,     // the file, directory or process is not there (ENOENT, ESRCH)
    kPermission,   // EACCES, EPERM
    kTimeout,      // ETIMEDOUT
    kInvalid,      // the input or the value is refused
    kUnavailable,  // a peer or a service cannot be reached now
    kNotRegular,   // the path is there but is not a regular file
    kEnd,          // the clean end of input after the last line: ends a read loop
    kStopped,      // a stop was asked for before the work was done
  };
  Code code = Code::kIo;
  std::string text;
};

// The code of a failed call's errno.
[[nodiscard]] Error::Code CodeOfErrno(int err);
// "what: reason", the text of a failed call as every log line and answer shows it; what names the
// call and, in the three-argument form, its object: "open /proc/stat: No such file or directory".
[[nodiscard]] std::string ErrnoText(std::string_view what, int err);
[[nodiscard]] std::string ErrnoText(std::string_view op, std::string_view object, int err);
// The error of a failed call: ErrnoText's text, CodeOfErrno's code.
[[nodiscard]] Error ErrnoError(std::string_view op, std::string_view object, int err);

}  // namespace core
