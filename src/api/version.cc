/*
 * Reports the source revision fixed at compile time, which the build may predefine.
 */
#include "api/version.h"

#ifndef TELVAR3_COMMIT_NO
#define TELVAR3_COMMIT_NO "0000000000000000000000000000000000000000"
#endif

namespace api {

std::string_view CommitNo() { return TELVAR3_COMMIT_NO; }

}  // namespace api
