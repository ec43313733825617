// One hand-written HTTP exchange with a loopback server, for tests that check the bytes of an
// answer (status line, headers) rather than what a client library makes of them.
#pragma once

#include <string>

namespace support {

// Sends request as it is to 127.0.0.1:port and returns every byte received until the server
// closes (or 5 s pass without a byte); empty when no connection could be made or sent on.
std::string RawHttpExchange(int port, const std::string& request);

// The body of a "200" answer to a GET of target; empty for any other answer or a failure.
std::string RawHttpGetBody(int port, const std::string& target);

}  // namespace support
