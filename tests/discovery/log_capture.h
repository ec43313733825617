// Transitional: the log capture lives in support/log_capture.h; these names stay until the
// tests that still include this header move to it.
#pragma once

#include "support/log_capture.h"

namespace discovery_test {
using support::HasLogLine;
using support::LogCapture;
}  // namespace discovery_test
