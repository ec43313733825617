/*
 * Refuses short input before any request, then posts over loopback and checks for a missing answer
 * first, since status and body exist only once one came.
 */
#include "core/one_shot_upload.h"

#include "core/http_client.h"

namespace core {

OneShotResult OneShotUpload(int64_t port, std::string_view data) {
  if (data.size() < kMinUploadBytes) return {"invalid input " + std::string(data), 1};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  auto answer = HttpPost(url, "application/json", data);
  if (!answer) return {"error: " + answer.error(), 1};
  if (answer->status == 200) return {"success", 0};
  return {"error: " + answer->body, 1};
}

}  // namespace core
