// The transfer service's answers as wire bytes: the record the log and the upload route show
// must stay valid JSON whatever the texts hold.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "rpc/proto_text.h"
#include "telvar3.pb.h"
#include "upload/transfer.h"

namespace {

template <typename Resp>
void Take(const std::string& wire) {
  Resp resp;
  if (!resp.ParseFromString(wire)) return;
  (void)rpc::RequestText(resp);
  fuzz::Check(nlohmann::json::accept(upload::ResponseRecordJson(resp)),
              "an answer's record is JSON");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string wire(reinterpret_cast<const char*>(data), size);
  Take<telvar3::TransferResponse>(wire);
  Take<telvar3::TransferStringResponse>(wire);
  return 0;
}
