// Readable one-line text of a request for the log: the Protocol Buffers text
// format, with the transfer token left out so that it never reaches a log.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace rpc {

// The message in the text format on one line, without its top-level field
// named "Token" (any other message prints whole). Texts keep their UTF-8.
// Example: SessionId: "5f0c..." Ip: "10.0.0.1" MetricValues { Metric: "m" Value: 1.5 }
// Costly for big batches: call it only when the line will be written.
std::string RequestText(const google::protobuf::Message& msg);

}  // namespace rpc
