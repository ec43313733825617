// The -u mode: the executable as a one-shot client of the agent running on this host. It posts
// the -d text to the local API's update route and reports the outcome as one line and an exit
// status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Texts shorter than this are refused without a request.
inline constexpr size_t kMinUploadBytes = 32;

struct OneShotResult {
  std::string line;  // for standard output, without the line end
  int status = 1;    // the process exit status
};

// POSTs data as application/json to http://127.0.0.1:<port>/api/update and waits as
// long as the agent takes. "success" and 0 for an answer 200; "error: <body>" for any other
// answer, "error: <why>" when none came, and "invalid input <data>" for a short text, all 1.
OneShotResult OneShotUpload(int64_t port, std::string_view data);

}  // namespace core
