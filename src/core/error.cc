/*
 * Turns an errno value into the agent's error code and its readable text. The value comes in as an
 * argument, so the string work here cannot disturb what is reported.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace core {

Error::Code CodeOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ESRCH:
      return Error::Code::kNotFound;
    case EEXIST:
      return Error::Code::kExists;
    case EACCES:
    case EPERM:
      return Error::Code::kPermission;
    case ETIMEDOUT:
      return Error::Code::kTimeout;
    case EINVAL:
      return Error::Code::kInvalid;
    // ENOSPC, EISDIR and other values without a case of their own end here.
    default:
      return Error::Code::kIo;
  }
}

std::string ErrnoText(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return text;
}

std::string ErrnoText(std::string_view op, std::string_view object, int err) {
  std::string text(op);
  text += ' ';
  text += object;
  text += ": ";
  text += std::strerror(err);
  return text;
}

Error ErrnoError(std::string_view op, std::string_view object, int err) {
  return Error{CodeOfErrno(err), ErrnoText(op, object, err)};
}

}  // namespace core
