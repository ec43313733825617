// The agent's one error type: a code for callers that branch on the kind of failure, and the text
// that is logged or returned.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace core {

struct Error {
  enum class Code {
    kIo,           // a read, write or other call failed
    kNotFound,     // the file, directory or process is not there (ENOENT, ESRCH)
    kExists,       // what was to be made is already there (EEXIST)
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

// An Error prints as its text, in log lines, formats and test messages: a line reads the same
// whatever the code.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text; }

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const core::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
