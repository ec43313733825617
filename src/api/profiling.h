// The profiling routes: a CPU profile over a period, the command line, symbol lookup, and an
// index. Memory, blocking, lock-contention, thread-creation, stack and trace profiles answer 501
// "profiling is not available on this build".
#pragma once

#include <stop_token>
#include <string>

#include "api/http_server.h"
#include "core/clock.h"
#include "host/self_proc.h"

namespace api {

inline constexpr std::string_view kNoProfiler = "profiling is not available on this build";

// True when the build links the CPU profiler.
bool CpuProfilerAvailable();

// Adds the profiling routes to router. The CPU profile waits through clock and ends early, with
// 503, when stop fires; clock must outlive the router. self gives the command line.
void AddProfilingRoutes(Router& router, core::Clock& clock, std::stop_token stop,
                        host::SelfProc self = host::SelfProc::Real());

}  // namespace api
