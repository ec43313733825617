// What the version route reports about this build.
#pragma once

#include <string_view>

namespace api {

// The 40-hexadecimal-digit source revision the build was configured from; all zeros when the
// sources were not a git checkout.
std::string_view CommitNo();

}  // namespace api
