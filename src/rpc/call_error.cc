/*
 * Turns a gRPC status into one line of text by looking up its numeric code in a table of names.
 */
#include "rpc/call_error.h"

#include <iterator>

namespace rpc {

std::string CallErrorText(const grpc::Status& status) {
  // Indexed by the numeric value of the gRPC status code, so the entries must keep the order of
  // that enum, from 0 to 16.
  static constexpr const char* kCodes[] = {"OK",
                                           "CANCELLED",
                                           "UNKNOWN",
                                           "INVALID_ARGUMENT",
                                           "DEADLINE_EXCEEDED",
                                           "NOT_FOUND",
                                           "ALREADY_EXISTS",
                                           "PERMISSION_DENIED",
                                           "RESOURCE_EXHAUSTED",
                                           "FAILED_PRECONDITION",
                                           "ABORTED",
                                           "OUT_OF_RANGE",
                                           "UNIMPLEMENTED",
                                           "INTERNAL",
                                           "UNAVAILABLE",
                                           "DATA_LOSS",
                                           "UNAUTHENTICATED"};
  const int code = static_cast<int>(status.error_code());
  // Both bounds are checked before indexing: 14 gives "UNAVAILABLE", while 17 or -1 prints as
  // digits.
  const std::string name =
      code >= 0 && code < static_cast<int>(std::size(kCodes)) ? kCodes[code] : std::to_string(code);
  // An OK status gets no special case and also reads as an "rpc error", with code = OK.
  return "rpc error: code = " + name + " desc = " + status.error_message();
}

}  // namespace rpc
