// The text that a failed call is logged and reported with.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

namespace rpc {

// "rpc error: code = UNAVAILABLE desc = ..."; a code outside the library's list prints as its
// number.
std::string CallErrorText(const grpc::Status& status);

}  // namespace rpc
